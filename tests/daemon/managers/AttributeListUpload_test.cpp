// A backup set holding a Time Machine store: after the backup, the extended
// attributes of its machine and snapshot folders are saved into ".idxlist"
// lists that one auxiliary engine run uploads beside the server copy of the
// store. Made through the daemon's manager factory, so the wiring is real.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "daemon/operations/Backup.h"
#include "daemon/managers/CoreOperationManagerFactory.h"
#include "daemon/managers/TarselEnumerateBackupManager.h"
#include "foundation/protocol/OperationTypes.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/managers/ManagersEndToEnd.h"
#include "tests/support/RealTestSpawner.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::ManagersWorld;

TEST(AttributeListUpload, ATimeMachineStoreInTheSetSendsItsListsToTheServer) {
  ManagersWorld w;
  const std::string store = w.kovra.sourceRoot() + "/disk/Backups.backupdb";
  w.kovra.addSourceFile("/disk/Backups.backupdb/studio/2026-12-01-101010/Users/a.txt", "alpha");
  w.kovra.addSourceFile("/disk/Backups.backupdb/laptop/2026-12-02-111111/b.txt", "beta");
  const std::string snapshot = store + "/studio/2026-12-01-101010";
  for (const auto& [path, value] : {std::pair{store + "/studio", std::string("machine")},
                                    std::pair{snapshot, std::string("\x01\x02snap")}}) {
    if (::setxattr(path.c_str(), "user.tarsel.test", value.data(), value.size(), 0) != 0)
      GTEST_SKIP() << "the test file system refuses user extended attributes: " << std::strerror(errno);
  }
  const std::string setFile = fillPlaceholders(MVLocalizedString("BackupsetPath"), {w.home(), "alice"});
  fs::create_directories(fs::path(setFile).parent_path());
  ASSERT_TRUE(writePlistFile(setFile, Value::makeArray({Value(store)})).isOk());
  w.data->setOperationType(OnlineBackup);
  w.data->setOperationDetailedType(OnlineBackupOp);
  w.data->setDestinationForEngine("annasmac");

  CoreOperationManagerFactoryOptions options;
  options.spawner = &test::realSpawner();
  options.enumeration.enumerationSettings = EnumerationSettings{0, 0, 50, true};
  CoreOperationManagerInputs in;
  in.kind = CoreOperationManager::Kind::EnumerateBackup;
  in.userObject = w.user;
  in.profile = "anna";
  in.operationData = w.data;
  auto services = w.services();
  services.attributeBackupManager = nullptr;  // the factory makes the daemon's own
  std::shared_ptr<CoreOperationManager> made = coreOperationManagerFactory(w.registry, *w.clock, options)(in, services);
  auto manager = std::dynamic_pointer_cast<TarselEnumerateBackupManager>(made);
  ASSERT_TRUE(manager);
  w.hookUp(*manager);
  ASSERT_TRUE(w.run(*manager, test::request()));
  EXPECT_EQ(*w.counting.status, 0);
  // The uploads end with the operation's manager.
  manager.reset();
  made.reset();

  const std::string serverStore = w.kovra.serverRoot() + "/alice/home/annasmac" + store;
  EXPECT_EQ(ManagersWorld::contentOf(serverStore + "/studio/2026-12-01-101010/Users/a.txt"), "alpha");
  for (const std::string machine : {"studio", "laptop"}) {
    SCOPED_TRACE(machine);
    const std::string list = serverStore + "/.__" + machine + ".idxlist";
    ASSERT_TRUE(fs::exists(list));
    auto parsed = readPlistFile(list);
    ASSERT_TRUE(parsed.isOk());
    const Value& lists = parsed.value();
    ASSERT_NE(lists.get(machine), nullptr);
    if (machine == "studio") {
      const Value* own = lists.get("studio")->get("user.tarsel.test");
      ASSERT_NE(own, nullptr);
      ASSERT_TRUE(own->isData());
      EXPECT_EQ(std::string(own->data().begin(), own->data().end()), "machine");
      const Value* snap = lists.get("2026-12-01-101010");
      ASSERT_NE(snap, nullptr);
      ASSERT_NE(snap->get("user.tarsel.test"), nullptr);
    }
  }
  // One auxiliary engine run carried both lists, without thumbnails or backup log.
  std::size_t listRuns = 0;
  for (const auto& run : w.kovra.invocations()) {
    const auto opts = test::optionsOf(run);
    // Run as the profile's user, the upload reads its list as a descriptor
    // and its files from the folder lent to that user for the run.
    const bool lent = std::any_of(opts.begin(), opts.end(), [](const std::string& o) {
      return o.rfind("--temp=" + Backup::lentFoldersParent() + "/", 0) == 0;
    });
    if (!lent && test::listOf(run).find("/source.txt") == std::string::npos) continue;
    ++listRuns;
    EXPECT_EQ(std::find(opts.begin(), opts.end(), "--thumbnail"), opts.end());
    EXPECT_EQ(std::find(opts.begin(), opts.end(), "--backup-log"), opts.end());
  }
  EXPECT_EQ(listRuns, 1u);
}

}  // namespace
}  // namespace tarsel
