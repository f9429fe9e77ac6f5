// Thumbnails: the image-tool decisions as tables, real JPEG thumbnails made by
// ImageMagick (checked with identify), the upload list of a batch, the five
// attempts on virtual time, and batches of the account's manager that reach
// the stand-in engine's server with "--thumbnail".

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "daemon/core/services/AccountKindService.h"
#include "daemon/managers/thumbnails_wifi/ThumbnailBackupManager.h"
#include "daemon/managers/thumbnails_wifi/ThumbnailCommands.h"
#include "daemon/managers/thumbnails_wifi/ThumbnailGenerator.h"
#include "daemon/managers/thumbnails_wifi/ThumbnailOperationManager.h"
#include "tests/support/RealTestSpawner.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/users/ClientUser.h"
#include "foundation/values/Plist.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Kovra.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConvert = "/usr/bin/convert";
constexpr const char* kIdentify = "/usr/bin/identify";

// Leaves runAs unset, so the image tools run as nobody unless a test sets it. The spawner is only
// pointed to, not owned.
ThumbnailGenerator::Tools tools() {
  ThumbnailGenerator::Tools t;
  t.convert = kConvert;
  t.identify = kIdentify;
  t.setpriv = "/usr/bin/setpriv";
  t.spawner = &test::realSpawner();
  return t;
}

// Runs a program to its end and returns its standard output.
std::string run(const std::string& program, const std::vector<std::string>& args, const std::string& out) {
  SpawnRequest r;
  r.executable = program;
  r.arguments = args;
  // describe passes the same scratch file again and again; truncating it keeps the tail of a
  // longer earlier answer out of the next one.
  r.stdoutSpec = StdioSpec::file(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto child = test::realSpawner().spawn(r);
  if (!child.isOk()) return "";
  // The output is complete only once the child has ended, so the file is read after this wait. The
  // exit status is dropped: a failed tool shows up only as text that differs from the expected
  // one.
  child.value()->waitForExit();
  std::ifstream in(out);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A real image of that size (the fixture tool is ImageMagick itself).
void makeImage(const std::string& path, int w, int h) {
  // convert does not create missing folders. It takes the output format from the file's extension,
  // which is how one call yields the PNG, JPEG and GIF sources.
  fs::create_directories(fs::path(path).parent_path());
  (void)run(kConvert, {"-size", std::to_string(w) + "x" + std::to_string(h), "gradient:red-blue", path}, "/dev/null");
}

// "JPEG 1280x640" of a file, as identify sees it.
std::string describe(const std::string& path, const std::string& scratch) {
  return run(kIdentify, {"-format", "%m %wx%h", path}, scratch);
}

bool imageMagickPresent() { return fs::exists(kConvert) && fs::exists(kIdentify); }

// ===== Decisions =============================================================

std::vector<std::vector<std::string>> argvOf(const std::vector<ThumbnailStep>& steps) {
  // Keeps the arguments alone, so the tables below say nothing about the other contents of a step.
  std::vector<std::vector<std::string>> out;
  for (const auto& s : steps) out.push_back(s.arguments);
  return out;
}

TEST(ThumbnailDecisions, StepsFollowTheCropAndScaleRules) {
  // The step arguments append the image name and suffix directly to this folder, so the closing
  // slash is required.
  const std::string m = "/b/Users/a/";
  struct Case {
    const char* name;
    double w, h;
    std::vector<std::vector<std::string>> steps;
  };
  const std::string q62 = "62", q80 = "80";
  // A "-Z" appears only where the image exceeds the target: 2000 x 2000 is scaled for all three
  // sizes, while 100 x 50 fits 1280 x 960 and 135 x 135 and is just converted. For 40 x 40 it is
  // first cropped to its shorter side, 50 x 50, and the second step then scales the cropped file
  // in place, so those two steps cannot change order.
  const std::vector<Case> cases = {
      {"square 2000 x 2000: no crop, all scaled",
       2000,
       2000,
       {{"-s", "format", "jpeg", "formatOptions", q62, "-Z", "1280.000000x960.000000", "/u/p.png", "--out", m + "p.png_THINT"},
        {"-s", "format", "jpeg", "formatOptions", q62, "-Z", "135.000000x135.000000", "/u/p.png", "--out", m + "p.png_THSML"},
        {"-s", "format", "jpeg", "formatOptions", q80, "-Z", "40.000000x40.000000", "/u/p.png", "--out", m + "p.png_THTIN"}}},
      {"100 x 50: only the tiny one is cropped",
       100,
       50,
       {{"-s", "format", "jpeg", "formatOptions", q62, "/u/p.png", "--out", m + "p.png_THINT"},
        {"-s", "format", "jpeg", "formatOptions", q62, "/u/p.png", "--out", m + "p.png_THSML"},
        {"-c", "50.000000", "50.000000", "/u/p.png", "--out", m + "p.png_THTIN"},
        {"-s", "format", "jpeg", "formatOptions", q80, "-Z", "40.000000x40.000000", m + "p.png_THTIN", "--out",
         m + "p.png_THTIN"}}},
      {"unreadable size 0 x 0: full size",
       0,
       0,
       {{"-s", "format", "jpeg", "formatOptions", q62, "/u/p.png", "--out", m + "p.png_THINT"},
        {"-s", "format", "jpeg", "formatOptions", q62, "/u/p.png", "--out", m + "p.png_THSML"},
        {"-s", "format", "jpeg", "formatOptions", q80, "/u/p.png", "--out", m + "p.png_THTIN"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The size is passed in and the steps are only planned, so neither the image nor the folder
    // has to exist.
    EXPECT_EQ(argvOf(thumbnailSteps("/u/p.png", c.w, c.h, m)), c.steps);
  }
}

TEST(ThumbnailDecisions, ImageMagickGetsTheStepOnItsStreamsWithExplicitCoders) {
  struct Case {
    ThumbnailStep step;
    std::vector<std::string> expected;
  };
  // 3000 x 2000 exceeds the intermediate size and gets a "-resize"; the 10 x 10 image below is
  // under the small size and gets none. Both write JPEG whatever the source format is.
  const auto scale = scaleStep("/u/a.JPG", "jpeg", 3000, 2000, kIntermediateSize, "62", "/o");
  const auto full = scaleStep("/u/a.tif", "tiff", 10, 10, kSmallSize, "62", "/o");
  // The crop goes to the shorter side, 200 x 200, and not to the 135 passed in; shrinking is left
  // to a later scale step. The output stays PNG, the format of the source.
  const auto crop = *cropStep("/u/a.png", "png", 300, 200, 135, "/o");
  for (const Case& c : {Case{scale, {"jpeg:-", "-quality", "62", "-resize", "1280x960", "jpeg:-"}},
                        Case{full, {"tiff:-", "-quality", "62", "jpeg:-"}},
                        Case{crop, {"png:-", "-gravity", "center", "-crop", "200x200+0+0", "+repage", "png:-"}}}) {
    // The explicit limits lead, then the step.
    std::vector<std::string> expected = imageToolLimits();
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(imageMagickCommand(c.step).arguments, expected);
  }
  const std::vector<std::string> limits{"-limit", "memory", "256MiB", "-limit", "map",  "512MiB", "-limit",
                                        "disk",   "1GiB",   "-limit", "width",  "16KP", "-limit", "height",
                                        "16KP",   "-limit", "area",   "128MP",  "-limit", "time", "120"};
  // The loop above takes its limits from imageToolLimits() itself and would accept any values.
  // This written-out list is what fixes them.
  EXPECT_EQ(imageToolLimits(), limits);
  struct Ext {
    const char* path;
    std::optional<std::string> coder;
  };
  // Case is ignored, and jfif and dib map to the coder of their family. A path without an
  // extension, or with one outside the supported set, has no coder and so must not count as a
  // supported image either.
  for (const Ext& e : {Ext{"/a/b.PNG", "png"}, Ext{"/a/b.jfif", "jpeg"}, Ext{"/a/b.dib", "bmp"},
                       Ext{"/a/b.svg", std::nullopt}, Ext{"/a/b", std::nullopt}, Ext{"/a/b.msl", std::nullopt}}) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(imageCoderForPath(e.path), e.coder);
    EXPECT_EQ(isSupportedThumbnailImage(e.path), e.coder.has_value());
  }
}

// ===== Generation with ImageMagick ============================================

TEST(ThumbnailGeneration, RealJpegThumbnailsAtTheThreeSizes) {
  if (!imageMagickPresent()) GTEST_SKIP() << "ImageMagick is not installed (scripts/install-deps.sh)";
  test::TempRoot root;
  const std::string batch = root.at("thumbs/Thumbs_1");
  fs::create_directories(batch);
  struct Case {
    std::string image;
    int w, h;
    std::string intermediate, small, tiny;
  };
  // 2000 x 1000 fitted into 1280 x 960 keeps its ratio: the factor 0.64 gives 1280 x 640. Its
  // small one is cropped to 1000 x 1000 first, hence 135 x 135. Images are never enlarged, so 100
  // x 50 keeps its size twice and only the tiny one becomes square. The second name also covers a
  // space and an upper-case extension.
  const std::vector<Case> cases = {
      {root.at("pics/wide.png"), 2000, 1000, "JPEG 1280x640", "JPEG 135x135", "JPEG 40x40"},
      {root.at("pics/Photo 1.JPG"), 100, 50, "JPEG 100x50", "JPEG 100x50", "JPEG 40x40"},
      {root.at("pics/square.gif"), 300, 300, "JPEG 300x300", "JPEG 135x135", "JPEG 40x40"},
  };
  ThumbnailGenerator g(batch, tools());
  for (const auto& c : cases) {
    makeImage(c.image, c.w, c.h);
    g.saveSourceFilesList(c.image);
  }
  g.saveSourceFilesList(root.at("pics/notes.txt"));  // not an image: never listed
  // generateThumbnailsSync works from the list file, so it has to be written after the last image
  // is added and before the generation starts.
  g.writeSourceFilesList();
  ASSERT_TRUE(fs::exists(g.listFilePath()));
  EXPECT_TRUE(g.generateThumbnailsSync());
  EXPECT_FALSE(fs::exists(g.listFilePath()));
  const std::string scratch = root.at("identify.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    // A thumbnail lies under the batch folder at the full path of its image: /x/a.png gives batch
    // + "/x/a.png_THINT".
    const std::string mirror = batch + c.image;
    EXPECT_EQ(describe(mirror + "_THINT", scratch), c.intermediate);
    EXPECT_EQ(describe(mirror + "_THSML", scratch), c.small);
    EXPECT_EQ(describe(mirror + "_THTIN", scratch), c.tiny);
  }
  // The batch holds the thumbnails and nothing else.
  EXPECT_EQ(ThumbnailBackupManager::uploadEntries(batch).size(), cases.size() * 3);
}

TEST(ThumbnailGeneration, AGoneImageEndsTheBatchAndALinkIsNeverRead) {
  if (!imageMagickPresent()) GTEST_SKIP() << "ImageMagick is not installed (scripts/install-deps.sh)";
  test::TempRoot root;
  const std::string batch = root.at("thumbs/Thumbs_2");
  fs::create_directories(batch);
  makeImage(root.at("pics/a.png"), 60, 60);
  fs::create_directories(root.at("secret"));
  std::ofstream(root.at("secret/key.png")) << "not for the image tool";
  // The link carries a .png name, so a check of the extension alone would let it through.
  fs::create_symlink(root.at("secret/key.png"), root.at("pics/link.png"));
  ThumbnailGenerator g(batch, tools());
  // The missing image comes last, so that the link and the good image stand before the entry that
  // ends the batch.
  for (const auto& p : {root.at("pics/link.png"), root.at("pics/a.png"), root.at("pics/gone.png")})
    g.saveSourceFilesList(p);
  g.writeSourceFilesList();
  // A failed run still removes its list file, just as a successful one does.
  EXPECT_FALSE(g.generateThumbnailsSync());
  EXPECT_FALSE(fs::exists(g.listFilePath()));
  EXPECT_FALSE(fs::exists(batch + root.at("pics/link.png") + "_THINT"));
}

// The tools run with the profile user's rights when that user is known, else
// nobody's, and read only the image the daemon opened: a folder of the user's
// that is a link to root's files gives them nothing. The stand-in tool prints
// the uid it ran with and the bytes it read, which pixelSize takes as the
// width and the height.
TEST(ThumbnailGeneration, TheToolRunsAsTheProfileUserOnTheImageTheDaemonOpened) {
  // Only root may start a child under another uid.
  if (::getuid() != 0) GTEST_SKIP() << "needs root";
  test::TempRoot root;
  // The script is started as uid 4242 or as nobody, and both need search permission on every
  // folder above it.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string tool = root.at("bin/identify");
  fs::create_directories(root.at("bin"));
  std::ofstream(tool) << "#!/bin/sh\necho \"$(id -u) $(wc -c)\"\n";
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  const std::string batch = root.at("thumbs/Thumbs_3");
  fs::create_directories(batch);
  const std::string pics = root.at("home/alice/pics");
  fs::create_directories(pics);
  // Five bytes and no line feed, so wc -c reports 5 and alice's row expects 4242 and 5.
  std::ofstream(pics + "/a.png") << "12345";
  fs::create_directories(root.at("secret"));
  // Only root may enter this folder. The test process is root and could open the key through the
  // link, so the file permissions alone would not stop the read.
  ASSERT_EQ(::chmod(root.at("secret").c_str(), 0700), 0);
  std::ofstream(root.at("secret/key.png")) << "root only";
  const std::string linked = root.at("home/alice/linked");
  fs::create_directory_symlink(root.at("secret"), linked);
  // lchown changes the link itself; chown would follow it and hand the secret folder to uid 4242.
  ASSERT_EQ(::lchown(linked.c_str(), 4242, 4242), 0);

  const struct passwd* nobody = ::getpwnam("nobody");
  const double nobodyUid = nobody ? nobody->pw_uid : 65534;
  const ChildCredentials alice{4242, 4242, {}};
  struct Case {
    std::optional<ChildCredentials> runAs;
    std::string image;
    std::pair<double, double> expected;
  };
  // In the last row the image lies behind the linked folder. Following the link would give 4242
  // and 9, the length of "root only"; 0 x 0 means that no size was obtained.
  for (const Case& c : {Case{alice, pics + "/a.png", {4242, 5}}, Case{std::nullopt, pics + "/a.png", {nobodyUid, 5}},
                        Case{alice, linked + "/key.png", {0, 0}}}) {
    SCOPED_TRACE(c.image + (c.runAs ? " as 4242" : " as nobody"));
    ThumbnailGenerator::Tools t = tools();
    t.identify = tool;
    t.runAs = c.runAs;
    ThumbnailGenerator g(batch, t);
    EXPECT_EQ(g.pixelSize(c.image), c.expected);
  }
}

// ===== Upload of a batch =======================================================

TEST(ThumbnailUpload, TheListNamesTheThumbnailsOnlyAndFailedAttemptsWaitFiveSeconds) {
  test::TempRoot root;
  const std::string batch = root.at("Thumbs_3");
  // Two entries are thumbnails. The last one has a thumbnail's suffix too, but lies in the
  // temporary folder and must be left out.
  for (const auto& rel : {"/Users/a/p.png_THINT", "/Users/a/p.png_THSML", "/thumbnail_progress", "/error.rtf",
                          "/x/y.chk", "/vexlo_temp/t_THINT"}) {
    fs::create_directories(fs::path(batch + rel).parent_path());
    std::ofstream(batch + rel) << "x";
  }
  EXPECT_EQ(ThumbnailBackupManager::uploadEntries(batch),
            (std::vector<std::string>{"/Users/a/p.png_THINT", "/Users/a/p.png_THSML"}));

  struct Case {
    const char* name;
    std::int32_t accountType;
    std::vector<std::int32_t> answers;
    bool success;
    std::string nick, serverPath;
  };
  // The account type decides where the destination goes: type 0 puts it into the server path and
  // leaves the nickname empty, type 1 uses it without its slash as the nickname and uploads to the
  // root.
  for (const Case& c : {Case{"storage account, third attempt", 0, {-1, -1, 0}, true, "", "/annasmac"},
                        Case{"de-duplicating account, never", 1, {-1, -1, -1, -1, -1}, false, "annasmac", "/"}}) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<VirtualClock>(VirtualClock::defaultStart());
    // Records each attempt and answers from the case's list.
    struct ScriptedUpload final : ThumbnailUploadService {
      explicit ScriptedUpload(const std::vector<std::int32_t>& a) : answers(a) {}
      std::int32_t upload(const ThumbnailBackupManager::UploadRun& r) override {
        runs.push_back(r);
        // The run is stored first, so attempt n reads answer n - 1. A row therefore needs one
        // answer for every attempt it expects.
        return answers[runs.size() - 1];
      }
      // Refers to the row's own vector, which outlives the service within one pass of the loop.
      const std::vector<std::int32_t>& answers;
      std::vector<ThumbnailBackupManager::UploadRun> runs;
    };
    auto upload = std::make_shared<ScriptedUpload>(c.answers);
    const auto& runs = upload->runs;
    ThumbnailBackupManager::Account a;
    a.userName = "alice";
    a.accountType = c.accountType;
    ThumbnailBackupManager m(a, {upload, clock.get()});
    const auto before = clock->now();
    // The pauses between attempts are on the clock: time moves from one's end to the next.
    EXPECT_EQ(test::driven(*clock, [&] { return m.backupFolder(batch, "/annasmac"); }), c.success);
    // An answer of 0 ends the attempts at the third; without one, the fifth is the last.
    EXPECT_EQ(runs.size(), c.answers.size());
    // 5 s after every failed attempt, the fifth too.
    const auto failures = std::count(c.answers.begin(), c.answers.end(), -1);
    // Two failures make 10 s and five make 25 s. Exact equality also rules out a pause after the
    // successful attempt.
    EXPECT_EQ(clock->now() - before, std::chrono::seconds(5 * failures));
    EXPECT_EQ(runs[0].nickName, c.nick);
    EXPECT_EQ(runs[0].settings.serverPath, c.serverPath);
    EXPECT_EQ(runs[0].settings.backupSetPath, batch + "//");
    // The file was created with the others above, so this shows that backupFolder leaves it in
    // place whether the upload succeeds or not.
    EXPECT_TRUE(fs::exists(batch + "/thumbnail_progress"));
  }
}

// ===== The account's manager ===================================================

class ThumbnailBatches : public ::testing::Test {
 protected:
  ThumbnailBatches() : kovra(root.at("world")) {
    fs::create_directories(root.at("world"));
    kovra.exportToProcess();
    user.setUserName("alice");
    user.setEncodedPwd("EncodedPasswordSecret");
    user.setVexloServerIP("backup.example");
    user.setPort("--port=443");
    user.setISDefaultKey(false);
    user.setPrivateKey("plain-key");
    user.setEncodedPvtKey("encoded-key");
  }

  // Every account is a storage-service account (type 0).
  class StorageAccountKinds final : public AccountKindService {
   public:
    // With type 0 the destination becomes part of the server path, which is why the files are
    // looked up under "annasmac" on the server.
    std::int32_t typeOfUser(const std::string&) const override { return 0; }
    bool isDedupServer(const std::string&) const override { return false; }
    std::string daemonAccount() const override { return ""; }
  };
  // Records the accounts whose job finished.
  class RecordedJobs final : public ThumbnailJobService {
   public:
    explicit RecordedJobs(ThumbnailBatches& t) : t_(t) {}
    void thumbnailJobFinishedForUser(const std::string& u) override {
      std::lock_guard<std::mutex> g(t_.mu);
      t_.finished.push_back(u);
    }

   private:
    // The recorder borrows the fixture, so the manager that holds it must not outlive the test
    // body.
    ThumbnailBatches& t_;
  };
  // A Backup run of the stand-in engine; each list is recorded.
  class RecordedUploads final : public ThumbnailUploadService {
   public:
    explicit RecordedUploads(ThumbnailBatches& t) : t_(t) {}
    std::int32_t upload(const ThumbnailBackupManager::UploadRun& r) override {
      auto run = r;
      run.settings.executablePath = test::kovraPath();
      {
        // The list is read before the engine runs, and the lock ends with this block so that it is
        // not held during the run.
        std::lock_guard<std::mutex> g(t_.mu);
        t_.lists.push_back(ManagersListOf(r.listPath));
      }
      return ThumbnailBackupManager::backupUpload(tarsel::test::realClock(), tarsel::test::realSpawner())->upload(run);
    }

   private:
    ThumbnailBatches& t_;
  };

  ThumbnailOperationManager::Services services() {
    ThumbnailOperationManager::Services s;
    s.tools = tools();
    s.clock = &tarsel::test::realClock();
    s.accountKinds = std::make_shared<StorageAccountKinds>();
    s.jobs = std::make_shared<RecordedJobs>(*this);
    s.upload = std::make_shared<RecordedUploads>(*this);
    return s;
  }
  static std::vector<std::string> ManagersListOf(const std::string& path) {
    // A list that cannot be opened yields no lines, which the size checks then report.
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::vector<std::string> images(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(root.at("home/anna/Pictures/img-" + std::to_string(i) + ".png"));
      // Widths run from 64 to 91, so the two larger thumbnails keep the full size, while the tiny
      // one still passes through both the crop to 48 x 48 and the scaling.
      makeImage(out.back(), 64 + i, 48);
    }
    return out;
  }

  // Declared before kovra, whose initialiser calls root.at: members are constructed in this order
  // and destroyed in reverse.
  test::TempRoot root;
  test::KovraWorld kovra;
  ClientUser user;
  // Guards finished and lists, which the recorders fill while the manager works.
  std::mutex mu;
  std::vector<std::string> finished;
  // One inner vector per upload, in the order of the uploads.
  std::vector<std::vector<std::string>> lists;
};

TEST_F(ThumbnailBatches, TwentyFiveImagesMakeABatchThatReachesTheServerWithTheThumbnailOption) {
  if (!imageMagickPresent()) GTEST_SKIP() << "ImageMagick is not installed (scripts/install-deps.sh)";
  // Twenty-five images fill one batch and three are left for the residual one.
  const auto paths = images(28);
  ThumbnailOperationManager m(user, services());
  m.setMDestinationPath("annasmac");
  for (int i = 0; i < 24; ++i) m.addToCraeteThumbnail(paths[i]);
  m.addToCraeteThumbnail(paths[3]);  // twice in a batch counts once
  // Had the repeated path been counted, it would have been the 25th entry and the batch would have
  // been queued here.
  EXPECT_EQ(m.ctrlCount(), 0u);
  m.addToCraeteThumbnail(paths[24]);  // the 25th distinct image queues the batch
  m.waitForIdle();
  {
    // This lock must be released before the next batch: a recorder would block on it while
    // waitForIdle waits for that same batch.
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(lists.size(), 1u);
    // Twenty-five images with three thumbnails each. A full batch does not finish the job, so no
    // account is reported yet.
    EXPECT_EQ(lists[0].size(), 75u);
    EXPECT_TRUE(finished.empty());
  }
  // The residual batch: three images, nine thumbnails, one list of nine lines.
  for (int i = 25; i < 28; ++i) m.addToCraeteThumbnail(paths[i]);
  m.creatAndUploadResidualThumbnail();
  m.waitForIdle();
  // Declared after the manager, so it is released before the manager is destroyed.
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].size(), 9u) << testing::PrintToString(lists[1]);
  EXPECT_EQ(finished, (std::vector<std::string>{"alice"}));
  for (const auto& p : paths)
    for (const char* suffix : {"_THINT", "_THSML", "_THTIN"})
      EXPECT_TRUE(fs::exists(kovra.serverFile("alice", "annasmac" + p + suffix))) << p << suffix;
  // Each batch was one engine run with "--thumbnail" and without "--backup-log".
  const auto runs = kovra.invocations();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& r : runs) {
    const auto o = test::optionsOf(r);
    EXPECT_NE(std::find(o.begin(), o.end(), "--thumbnail"), o.end());
    EXPECT_EQ(std::find(o.begin(), o.end(), "--backup-log"), o.end());
  }
  // Uploaded batches are gone; the key file is private.
  EXPECT_TRUE(fs::is_empty(m.thumbFolder()));
  // Masking with perms::all leaves the nine permission bits, so a set-gid or sticky bit does not
  // disturb the comparison.
  EXPECT_EQ(fs::status(m.thumbFolder()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(m.thumbFolder(), root.at("var/lib/tarsel/users/alice/Thumbs"));
  EXPECT_EQ(fs::status(root.at("var/lib/tarsel/alice/MVKey.txt")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// No image was added, so there is nothing to upload: the residual call produces no list and
// reports no finished account, and waitForIdle must still return. No image tool is started, hence
// no skip.
TEST_F(ThumbnailBatches, AnEmptyResidualBatchEndsTheJobWithTheNextBatchOnly) {
  ThumbnailOperationManager m(user, services());
  m.creatAndUploadResidualThumbnail();
  m.waitForIdle();
  std::lock_guard<std::mutex> g(mu);
  EXPECT_TRUE(finished.empty());
  EXPECT_TRUE(lists.empty());
}

}  // namespace
}  // namespace tarsel
