// The images of an online backup get thumbnails: the operation hands each
// uploaded image to the account's thumbnail manager and the residual batch
// at its end; ImageMagick makes the JPEGs and the stand-in engine's server
// receives them with "--thumbnail".

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "daemon/core/services/AccountKindService.h"
#include "daemon/managers/TarselEnumerateBackupManager.h"
#include "daemon/managers/thumbnails_wifi/ThumbnailOperationManager.h"
#include "foundation/protocol/OperationTypes.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "tests/support/RealTestSpawner.h"
#include "foundation/users/ClientUser.h"
#include "tests/daemon/managers/ManagersEndToEnd.h"

namespace tarsel {
namespace {

// Every account is a storage-service account (type 0).
class StorageAccountKinds final : public AccountKindService {
 public:
  std::int32_t typeOfUser(const std::string&) const override { return 0; }
  bool isDedupServer(const std::string&) const override { return false; }
  std::string daemonAccount() const override { return ""; }
};

// Nobody hears of the job's end.
class UnheardJobs final : public ThumbnailJobService {
 public:
  // Left empty because the test waits on the manager itself with waitForIdle() instead of on this
  // callback.
  void thumbnailJobFinishedForUser(const std::string&) override {}
};

namespace fs = std::filesystem;
using test::ManagersWorld;

// Parent folders are made first because convert does not create them. It picks the output format
// from the extension of the path, so one helper makes both the JPEG and the PNG.
void makeImage(const std::string& path, int w, int h) {
  fs::create_directories(fs::path(path).parent_path());
  SpawnRequest r;
  r.executable = "/usr/bin/convert";
  r.arguments = {"-size", std::to_string(w) + "x" + std::to_string(h), "gradient:green-yellow", path};
  auto child = test::realSpawner().spawn(r);
  // Waiting here means the image is fully written before the backup walks the folder. Neither a
  // failed spawn nor the exit status is reported, so a missing image shows up only in the
  // thumbnail checks.
  if (child.isOk()) child.value()->waitForExit();
}

TEST(BackupThumbnails, TheImagesOfAnOnlineBackupReachTheServerAsThumbnails) {
  if (!fs::exists("/usr/bin/convert") || !fs::exists("/usr/bin/identify"))
    GTEST_SKIP() << "ImageMagick is not installed (scripts/install-deps.sh)";
  ManagersWorld w;
  const std::string sample = w.kovra.sourceRoot() + "/photos";
  makeImage(sample + "/beach.jpg", 1600, 1200);
  makeImage(sample + "/icon.png", 32, 32);
  // The counterexample: it is in the same folder as the images, but must get no thumbnail.
  w.kovra.addSourceFile("/photos/notes.txt", "not an image");
  for (const auto& e : fs::recursive_directory_iterator(w.kovra.sourceRoot())) ::chmod(e.path().c_str(), 0755);
  const std::string setFile = fillPlaceholders(MVLocalizedString("BackupsetPath"), {w.home(), "alice"});
  fs::create_directories(fs::path(setFile).parent_path());
  // The set has one entry, the photos folder, so the files are found by walking it.
  ASSERT_TRUE(writePlistFile(setFile, Value::makeArray({Value(sample)})).isOk());
  w.data->setOperationType(OnlineBackup);
  w.data->setOperationDetailedType(OnlineBackupOp);
  w.data->setDestinationForEngine("annasmac");
  w.user->setIsVexloUser(true);  // a storage-service account: its images get thumbnails

  // Declared outside the factory so the test can still reach the manager after the backup has run.
  std::shared_ptr<ThumbnailOperationManager> thumbnails;
  auto services = w.services();
  auto objects = w.objects();
  services.objects = objects;
  objects->makeThumbnails = [&](const ClientUser& user) {
    ThumbnailOperationManager::Services s;
    // A borrowed pointer: the world is declared before the manager, so it is destroyed after it.
    s.clock = w.clock.get();
    s.tools.convert = "/usr/bin/convert";
    s.tools.identify = "/usr/bin/identify";
    s.tools.setpriv = "/usr/bin/setpriv";
    s.tools.spawner = &test::realSpawner();
    s.accountKinds = std::make_shared<StorageAccountKinds>();
    s.jobs = std::make_shared<UnheardJobs>();
    thumbnails = std::make_shared<ThumbnailOperationManager>(user, s);
    return std::static_pointer_cast<TarselThumbnailManaging>(thumbnails);
  };
  EnumerationManagerOptions options;
  options.enumerationSettings = EnumerationSettings{0, 0, 50, true};
  TarselEnumerateBackupManager m(services, options);
  w.hookUp(m);
  ASSERT_TRUE(w.run(m, test::request()));
  EXPECT_EQ(*w.counting.status, 0);
  // Still null if the backup never asked for a thumbnail manager.
  ASSERT_TRUE(thumbnails);
  // Thumbnail work may outlast the backup run, so the checks below have to wait for it.
  thumbnails->waitForIdle();

  // The image's absolute path follows the destination name, and the suffix comes after the
  // extension: .../annasmac + .../photos/icon.png + _THINT.
  const std::string server = w.kovra.serverRoot() + "/alice/home/annasmac";
  for (const std::string& image : {sample + "/beach.jpg", sample + "/icon.png"})
    for (const char* suffix : {"_THINT", "_THSML", "_THTIN"})
      EXPECT_TRUE(fs::exists(server + image + suffix)) << image << suffix;
  EXPECT_FALSE(fs::exists(server + sample + "/notes.txt_THINT"));
  // On failure, lists what the server did receive; ADD_FAILURE does not stop the loop.
  if (::testing::Test::HasFailure())
    for (const auto& e : fs::recursive_directory_iterator(w.kovra.serverRoot())) ADD_FAILURE() << e.path();
  std::size_t thumbnailRuns = 0;
  for (const auto& run : w.kovra.invocations()) {
    const auto o = test::optionsOf(run);
    if (std::find(o.begin(), o.end(), "--thumbnail") != o.end()) ++thumbnailRuns;
  }
  // Two images with three suffixes each make six thumbnails, yet they travel in a single engine
  // run.
  EXPECT_EQ(thumbnailRuns, 1u);
}

}  // namespace
}  // namespace tarsel
