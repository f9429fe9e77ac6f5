// The files the local-database services share: the update queue, the detail
// plists, the cancel-check file, the quota record, and the path-form members
// that read the account's files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "daemon/core/local_storage/LocalDatabaseUpdateQueue.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "daemon/local_database/ldb/LDBPathForms.h"
#include "daemon/local_database/ldb/LDBQuota.h"
#include "daemon/local_database/ldb/LDBSharedState.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MervoExtension.h"
#include "tests/daemon/local_database/LocalDatabaseWorld.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

// Drives the shared state, the quota record and the path forms against plists and SQLite files
// under the temporary root, then reads the results back through the same classes or straight from
// disk. Each test gets a state object of its own. current_ is the account name the seams hand to
// the code under test, while setLdbUserName picks the detail plist that the keyed getter and
// setter work on. LDBQuota's static readers and writers need no state object; its update after a
// backup and the path forms are built over one.
class SharedFiles : public test::LocalDatabaseWorld {
 protected:
  std::string queue() const { return root_.at("var/lib/tarsel/LDBPollFlag.plist"); }
  // The base constructor has filled services_ before this initializer runs, so the state starts
  // with working seams.
  LDBSharedState state_{services_};
};

TEST_F(SharedFiles, QueueKeepsTheFirstEntryAndRemovalKeepsIt) {
  // The seam returns current_ at the time of the call, so changing it between notifications
  // switches the account that queues.
  current_ = "a@x.com";
  state_.notifyDaemonWithOpCode("bckp", Value::makeArray({Value("/home/ann/Docs")}));
  state_.notifyDaemonWithOpCode("dscn", Value::makeArray({Value("/other")}));
  current_ = "b@x.com";
  state_.notifyDaemonWithOpCode("delt", Value::makeArray({Value("/x")}));
  EXPECT_EQ(state_.queuedUsers(), (std::vector<std::string>{"a@x.com", "b@x.com"}));
  // The file keeps one list of waiting users but only the first operation's entry: a's later
  // "dscn" does not replace "bckp", and b is listed without an entry of its own.
  auto entry = LocalDatabaseUpdateQueue::entryFor(queue(), "a@x.com");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->stringFor("OpCode"), "bckp");
  EXPECT_FALSE(LocalDatabaseUpdateQueue::entryFor(queue(), "b@x.com"));
  // Removal takes the name off the user list only; the entry stays readable under the same
  // account.
  state_.removeUser("a@x.com");
  EXPECT_EQ(state_.queuedUsers(), std::vector<std::string>{"b@x.com"});
  EXPECT_TRUE(LocalDatabaseUpdateQueue::entryFor(queue(), "a@x.com"));
  struct stat st {};
  ASSERT_EQ(::stat(queue().c_str(), &st), 0);
  // Other users may read the queue, but only its owner may write it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Removing from a missing file creates it.
  fs::remove(queue());
  state_.removeUser("z@x.com");
  EXPECT_TRUE(fs::exists(queue()));
}

TEST_F(SharedFiles, DetailPlistIsRootsAndSettersNeedAnExistingFile) {
  state_.setLdbUserName("a@x.com");
  // With no plist on disk the setter is dropped without creating one, so the read below finds
  // nothing.
  state_.setLDBDetail(Value(true), "IsScheduleBackupRun");
  EXPECT_FALSE(state_.ldbDetailForKey("IsScheduleBackupRun"));
  const std::string path = root_.at("var/lib/tarsel/users/a@x.com/LDB/LDBDetails.plist");
  EXPECT_FALSE(fs::exists(path));
  // Merging does create the plist, and from here on the same setter call takes effect.
  state_.mergeDetails("a@x.com", Value::makeDictionary({{"Password", Value("scrambled")}}));
  state_.setLDBDetail(Value(true), "IsScheduleBackupRun");
  EXPECT_TRUE(state_.ldbDetailForKey("IsScheduleBackupRun")->asBool());
  // Setting no value removes the key, so the getter returns nothing rather than false.
  state_.setLDBDetail(std::nullopt, "IsScheduleBackupRun");
  EXPECT_FALSE(state_.ldbDetailForKey("IsScheduleBackupRun"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The plist can hold a Password entry, so its mode admits the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Names from messages are one path component.
  state_.mergeDetails("../evil", Value::makeDictionary({{"x", Value(1)}}));
  EXPECT_FALSE(fs::exists(root_.at("var/lib/tarsel/users/evil")));
}

TEST_F(SharedFiles, CancelCheckFileAndAutosyncSetting) {
  // The signal is the file's content: stopping writes "3", and starting again leaves it reading as
  // empty.
  state_.stopRSyncOperation();
  EXPECT_EQ(root_.readFile("run/tarsel/RSyncCancel"), "3");
  state_.startRSyncOperation();
  EXPECT_EQ(root_.readFile("run/tarsel/RSyncCancel"), "");
  EXPECT_FALSE(state_.isAutosyncEnabledForUser("a@x.com"));
  fs::create_directories(home() + "/.local/share/tarsel");
  ASSERT_TRUE(writePlistFile(home() + "/.local/share/tarsel/appDefaultSettings.plist",
                             Value::makeDictionary({{"a@x.com", Value::makeDictionary({{"AutomaticSync", Value(true)}})}})));
  EXPECT_TRUE(state_.isAutosyncEnabledForUser("a@x.com"));
  EXPECT_FALSE(state_.isAutosyncEnabledForUser("b@x.com"));
}

TEST_F(SharedFiles, QuotaReadersAndWriters) {
  // No file: 0 of 0 for both readers.
  EXPECT_EQ(LDBQuota::getQuotaDetails("q@x.com", 5120).realFor("TOTALQUOTASIZE"), 0.0);
  fs::create_directories(fs::path(AccountFiles::quotaRecordPath("q@x.com")).parent_path());
  // The record holds a used size below zero and no total, so the reads below show both the default
  // and the lower bound.
  ASSERT_TRUE(writePlistFile(AccountFiles::quotaRecordPath("q@x.com"),
                             Value::makeDictionary({{"USEDQUOTASIZE", Value(MervoExtension::encryptedString("-3"))}})));
  const Value manager = LDBQuota::getQuotaDetails("q@x.com", 5120);
  // The missing total is taken from the second argument: 5120 here, and 0 for the reader that
  // passes 0. The stored -3 is read as 0.
  EXPECT_EQ(manager.realFor("TOTALQUOTASIZE"), 5120.0);
  EXPECT_EQ(manager.realFor("USEDQUOTASIZE"), 0.0);
  EXPECT_EQ(LDBQuota::getQuotaDetails("q@x.com", 0).realFor("TOTALQUOTASIZE"), 0.0);
  // The manager writes nothing for a total of 0; the daemon writes in any case.
  LDBQuota::updateQuotaDetails(Value::makeDictionary({{"TOTALQUOTASIZE", Value(0.0)}, {"USEDQUOTASIZE", Value(2.0)}}),
                               "q@x.com", true);
  // Still 0, not 2: the last argument, true, selects the manager's rule, and its total of 0 left
  // the record as it was.
  EXPECT_EQ(LDBQuota::getQuotaDetails("q@x.com", 0).realFor("USEDQUOTASIZE"), 0.0);
  LDBQuota::updateQuotaDetails(Value::makeDictionary({{"TOTALQUOTASIZE", Value(10.0)}, {"USEDQUOTASIZE", Value(-1.0)}}),
                               "q@x.com", false);
  auto record = AccountFiles::readDictionary(AccountFiles::quotaRecordPath("q@x.com"));
  // The used size is raised from -1 to 0 before it is stored. Both numbers are kept as encrypted
  // text with six decimals.
  EXPECT_EQ(MervoExtension::decryptedString(record->stringFor("USEDQUOTASIZE")), "0.000000");
  EXPECT_EQ(MervoExtension::decryptedString(record->stringFor("TOTALQUOTASIZE")), "10.000000");
}

// The used space after a backup is read from the account's database in
// place. A merge folder an older build left behind (a whole copy of the
// database, made for this sum) is stale: it is removed, never read.
TEST_F(SharedFiles, QuotaAfterABackupReadsTheDatabaseInPlaceNotALeftOverCopy) {
  const std::string ldb = root_.at("var/lib/tarsel/users/q@x.com/LDB/");
  const std::string stale = root_.at("var/lib/tarsel/users/q@x.com/LDBTemp/");
  // The two databases differ in size, so the resulting sum tells which of them was read.
  for (const auto& [folder, megabytes] : {std::pair{ldb, 2}, std::pair{stale, 7}}) {
    fs::create_directories(folder);
    DatabaseHandle db(folder + "q@x.com.mv", *clock_);
    ASSERT_TRUE(db.openWithOutKey());
    ASSERT_TRUE(db.executeUpdate("CREATE TABLE FILE_TABLE (FILEPATH TEXT, FILE_SIZE INTEGER)"));
    // FILE_SIZE is in bytes: 2 * 1048576 = 2097152 in the account's own database, which the quota
    // record shows as 2.0.
    ASSERT_TRUE(db.executeUpdate("INSERT INTO FILE_TABLE VALUES ('\\\\STUDIO\\a', ?)",
                                 {SqlValue(static_cast<std::int64_t>(megabytes) * 1048576)}));
  }
  LDBQuota::updateQuotaDetails(Value::makeDictionary({{"TOTALQUOTASIZE", Value(10.0)}, {"USEDQUOTASIZE", Value(0.0)}}),
                               "q@x.com", false);
  LDBQuota(state_).updateQuotaAfterBackupUsingLDB("q@x.com");
  // Reading the left-over copy would give 7, and adding both would give 9.
  EXPECT_EQ(LDBQuota::getQuotaDetails("q@x.com", 0).realFor("USEDQUOTASIZE"), 2.0);
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(SharedFiles, PathFormMembersReadTheAccountsFiles) {
  LDBPathForms forms(state_);
  current_ = "v@x.com";
  const std::string file = "/Users/ann/Docs/Bob's a\\b.txt";
  // No mark, no multiple-computer entry.
  EXPECT_EQ(forms.ldbWindowsPathWithString(file, true), "\\\\Users\\ann\\Docs\\Bob''s a\\b.txt");
  root_.writeFile("var/lib/tarsel/users/v@x.com/TSVexloUserDetails.plist", "<plist/>");
  ASSERT_TRUE(writePlistFile(root_.at("var/lib/tarsel/MultiplePCState.plist"),
                             Value::makeDictionary({{"v@x.com", Value::makeDictionary({{"EnableMultipleMacBackupKey",
                                                                                         Value("1")},
                                                                                        {"MultipleMacFolderName",
                                                                                         Value("STUDIO")}})}})));
  forms.setMultiplePCFolderName("STUDIO");
  // With the mark, the entry and the folder name in place, the computer name leads the path and
  // the name's own backslash is written as !%, which keeps it apart from the separators.
  EXPECT_EQ(forms.ldbWindowsPathWithString(file, true), "\\\\STUDIO\\Users\\ann\\Docs\\Bob''s a!%b.txt");
  // The way back turns !% into a backslash and the doubled quote into one, but keeps the computer
  // name as the first folder.
  EXPECT_EQ(forms.ldbMacPathForString("\\\\STUDIO\\Users\\ann\\Docs\\Bob''s a!%b.txt"), "/STUDIO" + file);
  EXPECT_EQ(forms.LDBPathByAddingMultiplePCNameforMVCleaning("/Users/ann", "v@x.com"), "/STUDIO/Users/ann");
  // An account without an entry has an empty computer name, and the slash before it is still
  // added, hence the double slash.
  EXPECT_EQ(forms.LDBPathByAddingMultiplePCNameforMVCleaning("/Users/ann", "other@x.com"), "//Users/ann");
  // The detail plist's multiple-computer state.
  state_.setLdbUserName("v@x.com");
  // The entry in MultiplePCState.plist does not count here: until the detail plist enables the
  // state, the path comes back unchanged.
  EXPECT_EQ(forms.LDBPathByRemovingMultiplePCName("/STUDIO/Users/ann"), "/STUDIO/Users/ann");
  state_.mergeDetails("v@x.com", Value::makeDictionary({{"ISMultiplePCEnabled", Value(true)},
                                                        {"MultiplePCName", Value("STUDIO")}}));
  EXPECT_EQ(forms.LDBPathByRemovingMultiplePCName("/STUDIO/Users/ann"), "/Users/ann");
  EXPECT_EQ(forms.LDBPathByAddingMultiplePCName("/Users/ann"), "/STUDIO/Users/ann");
  EXPECT_EQ(forms.ldbAutosyncPathWithString("/Users/ann", true), "\\\\STUDIO\\Users\\ann");
  // Without a path, the result is the computer name alone behind its two backslashes.
  EXPECT_EQ(forms.ldbWindowPathWithString(std::nullopt, true, "STUDIO", false), "\\\\STUDIO");
}

}  // namespace
}  // namespace tarsel
