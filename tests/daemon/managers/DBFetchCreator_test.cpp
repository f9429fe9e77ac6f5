// The database-fetch creator on a real backup database: pages become four
// byte-balanced lists of at most 1000 entries with indexes running on, the
// link flow's LINK_CONSIDERED marks, links to content the account's server
// database already holds, a stop that writes nothing, and a link list that
// cannot be written leaves its records waiting.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "daemon/database/dedup/DedupBatchAccess.h"
#include "daemon/database/dedup/FileCountAccess.h"
#include "daemon/database/server/TSServerDatabaseController.h"
#include "daemon/managers/db_fetch/TarselDBFetchBackupProcessFileCreator.h"
#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/support/ExpectRefused.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// Runs the list creator over rows of a real backup database and checks three results against each
// other: the callbacks kept by the recording delegate, the list files on disk and the
// LINK_CONSIDERED column of mvfile. The fixture holds the shared state, so the order of calls
// matters: database() opens db_, addFiles() fills it, and creator() reads both db_ and account_
// while building its sources. A server database assigned to account_ after creator() would not
// reach that creator. The tests look at the results as soon as startProcessFileCreation() returns.
class FetchDelegate final : public TarselDBFetchCreatorDelegate {
 public:
  std::shared_ptr<TarselOperationDataModel> operationData() const override { return data; }
  void didCreateFileWithIndex(std::int64_t index, const std::optional<CreatorStatistics>&,
                              const std::string&) override {
    // Indexes are kept in the order they are reported, so comparing the whole vector also catches
    // a repeated, skipped or reordered list.
    lists.push_back(index);
  }
  void didCompleteFileListCreationWithDetails(const ListCreationEnd&) override { ++completions; }
  void didFailToWriteFileList(const std::string&, const std::string&) override { ++writeFailures; }
  void updateOperationExtraDataWithKey(const std::string&) override {}
  void didCreateLinkFileWithIndex(std::int64_t index, const std::optional<CreatorStatistics>&,
                                  const std::string&) override {
    linkLists.push_back(index);
  }
  void showProgressUIForRecords(const std::vector<MasterRecord>& records, const CreatorStatistics&) override {
    shownInSync += records.size();
  }
  void updateSyncFilesCount(const MasterRecord&) override { ++syncCounted; }
  void updateFileCountAndShowPercentage(const CreatorStatistics&) override {}
  bool allEnginesLaunchedAnWaiting() override { return true; }
  void didCompleteLinkFileCration() override { ++linkCompletions; }
  void didCompleteErrorFilesCration() override {}
  bool shouldExitBackup() override { return exit; }
  bool allConsideredFilesAccountedFor() override { return false; }

  std::shared_ptr<TarselOperationDataModel> data = std::make_shared<TarselOperationDataModel>();
  std::vector<std::int64_t> lists, linkLists;
  int completions = 0, writeFailures = 0, linkCompletions = 0;
  std::size_t shownInSync = 0, syncCounted = 0;
  // False lets a run go through; the stop test sets it before the start, so the very first
  // question already gets a yes.
  std::atomic<bool> exit{false};
};

// A run whose only source is the account's downloaded server database.
class AccountDatabaseOnly final : public DBFetchSourcesService {
 public:
  explicit AccountDatabaseOnly(std::shared_ptr<TSServerDatabaseController> account) : account_(std::move(account)) {}
  std::shared_ptr<RegistryEnumeration> enumeration() override { return nullptr; }
  // An empty optional is not the same answer as false: there is no enumeration here that could be
  // running or finished.
  std::optional<bool> enumerationRunning() override { return std::nullopt; }
  std::optional<CreatorStatistics> enumerationTotals() override { return std::nullopt; }
  std::shared_ptr<TSServerDatabaseController> accountDatabase() override { return account_; }
  std::shared_ptr<TSServerDatabaseController> repoDatabase() override { return nullptr; }
  std::shared_ptr<TSServerDatabaseUpdater> updater() override { return nullptr; }

 private:
  std::shared_ptr<TSServerDatabaseController> account_;
};

class DBFetchCreator : public DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    // The trailing slash is needed, since the tests append names such as "File_0" straight to
    // work_.
    work_ = root_.at("/var/lib/tarsel/users/alice/Operation/Backup/");
    fs::create_directories(work_);
  }

  std::shared_ptr<DataBaseController> database(int accountType) {
    // Kept in the fixture because addFiles(), creator() and the row queries all go through db_; it
    // is null until a test calls this.
    db_ = start(accountType);
    return db_;
  }
  // `n` considered, pending files of distinct content (or `sameContent`), 10 bytes each.
  void addFiles(int n, const std::string& folder = "/Users/a/", bool sameContent = false) {
    // Without sameContent the checksum depends on the number alone, so two such calls for
    // different folders would both produce "sum0" and count as the same content. A test that needs
    // distinct content across folders has to vary one of the calls.
    std::vector<ChecksumRecord> records;
    for (int i = 0; i < n; ++i) {
      ChecksumRecord r;
      r.fileName = folder + "f" + std::to_string(i) + ".txt";
      r.checksum = sameContent ? "shared" : "sum" + std::to_string(i);
      r.lmd = "03-01-2024 09:15:00";
      r.fileSize = 10;
      r.fileSeekId = "fs" + std::to_string(i);
      r.folderSeekId = "ds";
      // The folder is part of this id, so f0.txt in /Users/a/ and f0.txt in /Users/b/ stay apart
      // ("/Users/a/#0" and "/Users/b/#0") although their fileSeekId is the same.
      r.fullPathSeekId = folder + "#" + std::to_string(i);
      r.considered = 1;
      records.push_back(r);
    }
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with a
    // database that lacks the rows.
    ASSERT_TRUE(db_->insertChecksumConsideredAndBackupstatusInMvfile(records, "anna", "Online", false, false));
  }
  std::unique_ptr<TarselDBFetchBackupProcessFileCreator> creator(int accountType, const std::string& linkFolder = "") {
    TarselDBFetchBackupProcessFileCreator::Sources s;
    s.batches = DedupBatchAccess::of(db_);
    s.counts = FileCountAccess::of(db_);
    s.clock = &clock_;
    s.accountType = accountType;
    s.serverType = 1;
    // An empty argument selects the usual link folder under the test's root; only the test with
    // the unwritable folder passes its own.
    s.linkFolder = linkFolder.empty() ? root_.at("/var/lib/tarsel/users/alice/Operation/Link") : linkFolder;
    // Without account_ the run sources keep their default, and the creator has no stored files to
    // link to. Tests that want links must therefore fill account_ first.
    if (account_) s.run = std::make_shared<AccountDatabaseOnly>(account_);
    auto c = std::make_unique<TarselDBFetchBackupProcessFileCreator>(
        TarselOperationProcessesFilesCreator::Services{&accounts_, nullptr}, s);
    c->setFetchDelegate(&delegate_);
    c->setUserName("alice");
    c->setProfileName("anna");
    c->setPathForOperationFolder(work_);
    // Fixed at 1 whatever the test added, 4001 rows included, so it is no measure of the rows in
    // the database.
    c->setNonSyncFileCount(1);
    return c;
  }
  std::vector<std::string> linesOf(const std::string& path) const {
    // A file that is missing or cannot be opened yields no lines instead of an error, so the
    // callers' size checks are what report it. They come before any indexing into the result.
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

  std::string work_;
  std::shared_ptr<DataBaseController> db_;
  std::shared_ptr<TSServerDatabaseController> account_;
  FetchDelegate delegate_;
};

class DBFetchCreatorTypes : public DBFetchCreator, public ::testing::WithParamInterface<int> {};

// Accounts of type 1 (link flow) and 2 (plain de-duplicating lists).
TEST_P(DBFetchCreatorTypes, PagesBecomeFourBalancedListsOfAThousandWithIndexesRunningOn) {
  {
    const int accountType = GetParam();
    database(accountType);
    // One more than four full lists: 4 x 1000 = 4000 records of 10 bytes each balance to 10000
    // bytes a list, and the record left over has to open a fifth list.
    addFiles(4001);
    auto c = creator(accountType);
    c->startProcessFileCreation();
    EXPECT_EQ(delegate_.completions, 1);
    // The fifth list takes index 4; numbering that began again at 0 would collide with the File_0
    // already written.
    EXPECT_EQ(delegate_.lists, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(linesOf(work_ + "File_" + std::to_string(i)).size(), 1000u) << i;
    const auto last = linesOf(work_ + "File_4");
    ASSERT_EQ(last.size(), 1u);
    // rfind with position 0 tests only the start of the line, so it acts as a "starts with". Which
    // of the 4001 files comes last is left open.
    EXPECT_EQ(last[0].rfind("/Users/a/f", 0), 0u) << last[0];
    EXPECT_EQ(c->totalFilesWriteIntoInputFile(), 4001u);
    // The marks belong to the link flow, so they are checked for account type 1 only.
    if (accountType == 1) {
      // Every record handed to an upload list is marked -1.
      EXPECT_EQ(rows(db_->dbPath(), "SELECT COUNT(*) FROM mvfile WHERE LINK_CONSIDERED = -1"),
                std::vector<std::string>{"4001"});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AccountTypes, DBFetchCreatorTypes, ::testing::Values(1, 2));

// Four rows with two contents: three copies of "shared", which the server database holds, and one
// file with "sum0", which it does not.
TEST_F(DBFetchCreator, ContentTheAccountAlreadyHoldsIsLinkedNotUploaded) {
  database(1);
  addFiles(3, "/Users/a/", /*sameContent=*/true);
  addFiles(1, "/Users/b/");
  account_ = std::make_shared<TSServerDatabaseController>("alice", "anna", clock_.inner());
  ASSERT_TRUE(account_->initializeAccountServerDatabase());
  ServerFileRecord stored;
  stored.filePath = "/Users/old/kept.txt";
  stored.checksum = "shared";
  stored.fullPathSeekId = "old#1";
  // An unusual version, so that the "$6" in the link lines can only come from this stored record.
  stored.version = 6;
  ASSERT_TRUE(account_->addFilesToServerDBWithFilePathDetails({stored}, "anna", "Online", ServerDatabaseType::Account));

  auto c = creator(1);
  c->startProcessFileCreation();
  EXPECT_EQ(delegate_.completions, 1);
  // The three copies are linked to the stored file; only the other content goes up.
  EXPECT_EQ(delegate_.lists, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(linesOf(work_ + "File_0").size(), 1u);
  ASSERT_EQ(delegate_.linkLists, (std::vector<std::int64_t>{0}));
  const auto links = linesOf(c->linkOperationPath() + "/File_0");
  ASSERT_EQ(links.size(), 3u);
  for (const auto& l : links) {
    EXPECT_EQ(l.rfind("/Users/a/f", 0), 0u) << l;
    // After the separator come the stored path, its version 6, then NA and 0, the ending of a
    // target found in the account's database rather than in a repository.
    EXPECT_NE(l.find(std::string(dedup_lines::kLinkSeparator) + "/Users/old/kept.txt$6$NA$0"), std::string::npos) << l;
  }
  // Three linked rows here and one uploaded row below make up all four, so none is left at 0.
  EXPECT_EQ(rows(db_->dbPath(), "SELECT COUNT(*) FROM mvfile WHERE LINK_CONSIDERED = 1"), std::vector<std::string>{"3"});
  EXPECT_EQ(rows(db_->dbPath(), "SELECT COUNT(*) FROM mvfile WHERE LINK_CONSIDERED = -1"), std::vector<std::string>{"1"});
  // The link folder is the daemon's own.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link standing in for the folder would be judged by
  // its own mode, not by its target's.
  ASSERT_EQ(::lstat(c->linkOperationPath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: everything for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// account_ stays unset, so no stored copy is known and the content itself has to be uploaded
// before anything can link to it.
TEST_F(DBFetchCreator, NewContentGoesUpOnceAndItsOtherCopiesWaitUnmarked) {
  database(1);
  addFiles(3, "/Users/a/", /*sameContent=*/true);
  auto c = creator(1);
  c->startProcessFileCreation();
  EXPECT_EQ(delegate_.completions, 1);
  ASSERT_EQ(delegate_.lists, (std::vector<std::int64_t>{0}));
  const auto uploads = linesOf(work_ + "File_0");
  ASSERT_EQ(uploads.size(), 1u);
  // Path and checksum are joined by ":" and the next field starts at "$", so this pins both the
  // chosen copy, f0.txt, and its content.
  EXPECT_EQ(uploads[0].rfind("/Users/a/f0.txt:shared$", 0), 0u) << uploads[0];
  EXPECT_TRUE(delegate_.linkLists.empty());
  // The first copy is handed to the upload (-1); the others wait (0) for the
  // pass after the uploads, and the content is registered as pending.
  EXPECT_EQ(rows(db_->dbPath(), "SELECT NAME || '=' || LINK_CONSIDERED FROM mvfile ORDER BY NAME"),
            (std::vector<std::string>{"'f0.txt'=-1", "'f1.txt'=0", "'f2.txt'=0"}));
  // Three files share one checksum, and the checksum table gets a single row for it, not one per
  // file.
  EXPECT_EQ(rows(db_->dbPath(), "SELECT HASH_VALUE || '|' || BACKUP_STATUS FROM mvchecksum"),
            std::vector<std::string>{"shared|1"});
}

TEST_F(DBFetchCreator, ALinkListThatCannotBeWrittenLeavesItsRecordsWaiting) {
  database(1);
  addFiles(2, "/Users/a/", /*sameContent=*/true);
  account_ = std::make_shared<TSServerDatabaseController>("alice", "anna", clock_.inner());
  ASSERT_TRUE(account_->initializeAccountServerDatabase());
  ServerFileRecord stored;
  stored.filePath = "/Users/old/kept.txt";
  stored.checksum = "shared";
  stored.fullPathSeekId = "old#1";
  stored.version = 2;
  ASSERT_TRUE(account_->addFilesToServerDBWithFilePathDetails({stored}, "anna", "Online", ServerDatabaseType::Account));
  // The link folder's parent is a plain file: no link list can be written.
  const std::string blocker = root_.at("/var/lib/tarsel/users/alice/blocker");
  // The temporary stream closes at the end of this statement, so the file exists before the
  // creator runs. A plain file in the path makes creating a folder below it fail even for root,
  // which removed permissions would not.
  std::ofstream(blocker) << "x";
  auto c = creator(1, blocker + "/Link");
  c->startProcessFileCreation();
  EXPECT_TRUE(delegate_.linkLists.empty());
  // Both rows match the stored file, yet neither is marked 1: the mark must not claim a link that
  // no list carries.
  EXPECT_EQ(rows(db_->dbPath(), "SELECT COUNT(*) FROM mvfile WHERE LINK_CONSIDERED = 0"), std::vector<std::string>{"2"});
}

TEST_F(DBFetchCreator, AStopBeforeTheFirstPageWritesNothingAndReportsNoEnd) {
  database(1);
  addFiles(10);
  auto c = creator(1);
  // Set before the start, so the creator meets the stop before it has taken any page.
  delegate_.exit = true;
  c->startProcessFileCreation();
  EXPECT_TRUE(delegate_.lists.empty());
  // A stopped run is not a completed one: no completion is reported, and all ten rows keep their
  // 0.
  EXPECT_EQ(delegate_.completions, 0);
  EXPECT_EQ(rows(db_->dbPath(), "SELECT COUNT(*) FROM mvfile WHERE LINK_CONSIDERED = 0"), std::vector<std::string>{"10"});
}

// The batches and the counts of the backup database are required: a creator
// made without either refuses at once, naming what is missing.
TEST_F(DBFetchCreator, MadeWithoutItsBackupDatabaseAreasTheCreatorIsRefusedAndNamed) {
  database(1);
  const std::string message =
      "TarselDBFetchBackupProcessFileCreator: made without its backup database (Sources.batches, Sources.counts)";
  // Round 0 gives neither area, round 1 only the batches, round 2 only the counts. One area alone
  // is not enough, and the message is the same each time, naming both.
  for (int which = 0; which < 3; ++which) {
    TarselDBFetchBackupProcessFileCreator::Sources s;
    s.clock = &clock_;
    if (which == 1) s.batches = DedupBatchAccess::of(db_);
    if (which == 2) s.counts = FileCountAccess::of(db_);
    SCOPED_TRACE(which);
    // The creator is built inside the lambda because the refusal comes from its constructor and
    // has to happen while expectRefused is watching.
    expectRefused(
        [&] {
          TarselDBFetchBackupProcessFileCreator c(TarselOperationProcessesFilesCreator::Services{&accounts_, nullptr},
                                                  s);
        },
        message);
  }
}

}  // namespace
}  // namespace tarsel::test
