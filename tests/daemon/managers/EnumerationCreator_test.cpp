// The enumeration list creator over real folders: how found files are spread
// over the lists (four-list rotation on local drives, two-list byte balance
// elsewhere), the batch and list sizes, the FAT and Wi-Fi size boundaries
// (sparse files), paths with line breaks, and the exclusion flag.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "daemon/managers/TarselEnumerationBackupProcessesFilesCreator.h"
#include "foundation/protocol/OperationTypes.h"
#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "foundation/engine/TransferEngine.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/values/Plist.h"
#include "platform/FakeAccounts.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

// Drives the list creator over real files in a temporary root and checks which path lands in which
// list. The recording manager is the creator's delegate: it supplies the operation data and, when
// told of a new list, reads that list back from disk, so the tests judge what was really written.
// The fixture prepares a local-drive backup; a test changes the data and then calls run(), which
// builds a new creator each time. The recorded lists, flags and counters live in the manager and
// add up over several runs unless a test clears them.
class RecordingManager : public TarselOperationProcessesFilesCreatorProtocol {
 public:
  std::shared_ptr<TarselOperationDataModel> operationData() const override { return data; }
  void didCreateFileWithIndex(std::int64_t index, const std::optional<CreatorStatistics>&,
                              const std::string& name) override {
    std::ifstream in(TransferEngine::inputListPath(folder, name, index));
    std::vector<std::string> lines;
    // One path per line: a path with a line break would show up here as two entries.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    lists.push_back({name + "_" + std::to_string(index), lines});
  }
  void didCompleteFileListCreationWithDetails(const ListCreationEnd&) override { ++completions; }
  void didFailToWriteFileList(const std::string&, const std::string&) override { ++failures; }
  void updateOperationExtraDataWithKey(const std::string& key) override { ++flags[key]; }
  void encounteredLessThan3MBForTarselWifiDevice() override { ++smallFileNotices; }

  std::shared_ptr<TarselOperationDataModel> data = std::make_shared<TarselOperationDataModel>();
  std::string folder;
  // In order of arrival, which the batch test relies on. Tests that look up lists by name copy
  // them into a map first.
  std::vector<std::pair<std::string, std::vector<std::string>>> lists;
  // How often each key was raised, so a flag sent twice can be told from one sent once.
  std::map<std::string, int> flags;
  int completions = 0, failures = 0, smallFileNotices = 0;
};

class EnumerationCreator : public ::testing::Test {
 protected:
  EnumerationCreator() {
    root.addUser("anna", 1000);
    accounts.add("anna", 1000, root.at("home/anna"));
    // The creator is given this same string, and the recording manager looks for the lists in it,
    // so both must agree, trailing slash included.
    manager.folder = root.at("work/Operation/Backup/");
    fs::create_directories(manager.folder);
    manager.data->setOperationType(LocalBackup);
    manager.data->setOperationDetailedType(LocalBackupOp);
    manager.data->setLocalBackupDriveFileSystem(1);
    manager.data->setOperationNameForTrace("LocalBackup");
  }

  // Creates the file with its parent folders and returns the absolute path, the form in which the
  // lists hold it. Size 0 leaves the file empty.
  std::string file(const std::string& rel, std::uint64_t size) {
    const std::string p = root.at("set/" + rel);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p).close();
    if (size) fs::resize_file(p, size);  // sparse: no data written
    return p;
  }

  // `set`: the backup-set entries in order (the walk of a folder follows the directory's order).
  void run(bool webdav = false, std::vector<std::string> set = {}) {
    TarselEnumerationBackupProcessesFilesCreator::Options options;
    options.settings = EnumerationSettings{0, 0, 50, true};
    options.webdavTransferAvailable = webdav;
    options.clock = &tarsel::test::realClock();
    TarselEnumerationBackupProcessesFilesCreator creator({&accounts, &mounts}, options);
    // The delegate, names and folder are set before the exclusions are initialised and the walk
    // starts, because exclusions are stored per account in the profile's home folder.
    creator.setDelegate(&manager);
    creator.setUserName("alice");
    creator.setProfileName("anna");
    creator.setPathForOperationFolder(manager.folder);
    // Without explicit entries the whole "set" folder is the backup set.
    creator.setOperationSet(set.empty() ? std::vector<std::string>{root.at("set")} : set);
    creator.initializeExcludeController();
    creator.startProcessFileCreation();
    // The creator ends with this function, so its count is kept for the test. The walk has
    // finished by now: tests check completions straight after run().
    considered = creator.totalFilesConsidered();
  }

  test::TempRoot root;
  FakeAccounts accounts;
  FakeMountTable mounts;
  RecordingManager manager;
  std::uint64_t considered = 0;
};

TEST_F(EnumerationCreator, LocalDriveRotatesOverFourListsAndLineBreakPathsTakeNoTurn) {
  std::vector<std::string> p;
  for (const char* n : {"a", "b", "c", "d", "e"}) p.push_back(file(n, 1));
  const std::string odd = file("x\nnewline", 1);
  // The files are passed one by one to fix their order, with the line-break path in the middle. If
  // it took a turn, c would move to the fourth list and d to the first.
  run(false, {p[0], p[1], odd, p[2], p[3], p[4]});
  ASSERT_EQ(manager.completions, 1);
  // a->1 b->2 c->3 d->4 e->1; the line-break name between b and c takes no turn.
  std::map<std::string, std::vector<std::string>> byName(manager.lists.begin(), manager.lists.end());
  ASSERT_EQ(byName.size(), 4u);
  EXPECT_EQ(byName["File_0"], (std::vector<std::string>{p[0], p[4]}));
  EXPECT_EQ(byName["File_1"], (std::vector<std::string>{p[1]}));
  EXPECT_EQ(byName["File_3"], (std::vector<std::string>{p[3]}));
  EXPECT_EQ(considered, 6u);  // the line-break path is counted
  // The path with the line break cannot stand in a list that holds one path per line, so it is
  // stored in a plist of the account instead.
  auto stored = readPlistFile(fillPlaceholders(MVLocalizedString("FilePathForNewineFilesList"), {"alice"}));
  ASSERT_TRUE(stored.isOk());
  ASSERT_TRUE(stored.value().get("LocalNewlineFilesList"));
  EXPECT_EQ(stored.value().get("LocalNewlineFilesList")->array().at(0).string(), odd);
}

TEST_F(EnumerationCreator, TwoListBalanceByBytesGivesATieToTheFirstList) {
  // This type of operation uses two lists, where the fixture's local backup uses four.
  manager.data->setOperationType(OnlineBackup);
  manager.data->setOperationDetailedType(OnlineBackupNetworkDriveOp);
  const auto a = file("1", 10), b = file("2", 5), c = file("3", 5), d = file("4", 1);
  // Each file goes to the list with fewer bytes so far. 10 goes to the first (0:0 is a tie), 5 to
  // the second (10:0), 5 to the second again (10:5), and 1 to the first, because 10:10 is a tie.
  run(false, {a, b, c, d});
  std::map<std::string, std::vector<std::string>> byName(manager.lists.begin(), manager.lists.end());
  EXPECT_EQ(byName["File_0"], (std::vector<std::string>{a, d}));
  EXPECT_EQ(byName["File_1"], (std::vector<std::string>{b, c}));
}

TEST_F(EnumerationCreator, ABatchGoesOutDuringTheWalkInListsOfAThousand) {
  for (int i = 0; i < 4001; ++i) file("many/f" + std::to_string(100000 + i), 0);
  run();
  // 4001 files make four full lists of 1000 and a fifth with the one left over. The numbering runs
  // on across batches, so the last is File_4.
  ASSERT_EQ(manager.lists.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(manager.lists[static_cast<std::size_t>(i)].second.size(), 1000u) << i;
  EXPECT_EQ(manager.lists[4].second.size(), 1u);
  EXPECT_EQ(manager.lists[4].first, "File_4");
}

TEST_F(EnumerationCreator, SizeBoundariesOfFatAndOfTheWifiDevice) {
  struct Case {
    const char* name;
    std::int32_t fileSystem;  // 0 FAT
    std::int32_t detailed;
    std::uint64_t size;
    const char* family;       // "" = skipped
  };
  // The sizes sit on either side of two limits. 4294967295 is 2^32 - 1, the largest file FAT can
  // hold, and one byte more is skipped there but accepted on another file system. 3145728 is 3
  // MiB, and only a size below it goes to the Wi-Fi family.
  const Case cases[] = {
      {"fat-largest", 0, LocalBackupOp, 4294967295ULL, "File"},
      {"fat-too-large", 0, LocalBackupOp, 4294967296ULL, ""},
      {"other-fs-large", 1, LocalBackupOp, 4294967296ULL, "File"},
      {"wifi-small", 1, LocalBackupWifiOp, 3145727, "Wifi_File"},
      {"wifi-large", 1, LocalBackupWifiOp, 3145728, "File"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's file must go, or the next run would find two files.
    fs::remove_all(root.at("set"));
    manager.lists.clear();
    manager.data->setLocalBackupDriveFileSystem(c.fileSystem);
    manager.data->setOperationDetailedType(OperationDetailedType(c.detailed));
    manager.data->setLocalBackupDriveType(0);
    const std::string p = file(c.name, c.size);
    // The transfer is available in every case, so the detailed type and the size alone decide the
    // family.
    run(true);
    // An empty family means that the file must be left out, so no list may exist at all.
    if (*c.family == 0) {
      EXPECT_TRUE(manager.lists.empty());
      continue;
    }
    ASSERT_EQ(manager.lists.size(), 1u);
    EXPECT_EQ(manager.lists[0].first, std::string(c.family) + "_0");
    EXPECT_EQ(manager.lists[0].second, std::vector<std::string>{p});
  }
  // The counter is never reset between cases: of all five, only "wifi-small" may raise the notice.
  EXPECT_EQ(manager.smallFileNotices, 1);
}

TEST_F(EnumerationCreator, ExcludedItemsRaiseTheFlagOnceAndAnEmptySetCompletesAtOnce) {
  file("keep.txt", 1);
  file("skip-a.tmpx", 1);
  file("skip-b.tmpx", 1);
  // Exclusions are kept under the account name, and the extension is written without its dot.
  Value settings = Value::makeDictionary(
      {{"alice", Value::makeDictionary({{"Partial File Exclusion", Value::makeDictionary({{"tmpx", Value(1)}})}})}});
  const std::string path = fillPlaceholders(MVLocalizedString("ApplicationUserDefault"), {root.at("home/anna")});
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(writePlistFile(path, settings).isOk());
  run();
  // Two files are skipped, but the manager is told only once per run.
  EXPECT_EQ(manager.flags["EDExcludeDuringEnumeration"], 1);
  ASSERT_EQ(manager.lists.size(), 1u);
  EXPECT_EQ(manager.lists[0].second.size(), 1u);

  fs::remove_all(root.at("set"));
  fs::create_directories(root.at("set"));
  manager.lists.clear();
  run();
  EXPECT_TRUE(manager.lists.empty());
  // The counter includes the first run. An empty set writes no list, yet its end must still be
  // reported, or the operation would wait forever.
  EXPECT_EQ(manager.completions, 2);
}

}  // namespace
}  // namespace tarsel
