// The settings store's whole-set replacement over alice's real files (uid
// 1000, account "acct"): her backup-set reference files, their size lists and
// size flag files in her home; recording targets.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/daemon/remote/StoreFakes.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;
using remote::persistentStorageReadWrite;

Value dict(std::initializer_list<std::pair<const std::string, Value>> items) { return Value::makeDictionary(items); }

// Runs the store on real files under a temporary root, while account facts, mounts and the
// receivers of notices are fakes. Each test seeds alice's files, calls the store and reads the
// files back.
class PersistentStorageBackupSet : public ::testing::Test {
 protected:
  // Giving files to uid 1000 needs root's rights. The last check is an EXPECT because the fatal
  // ASSERT macros cannot be used in a constructor.
  PersistentStorageBackupSet() {
    ::chmod(root_.path().c_str(), 0755);  // alice reaches her home
    root_.addUser("alice", 1000, 1000);
    ::chown(root_.at("home/alice").c_str(), 1000, 1000);
    // Written only for its parent folder, so that the trace log has a place to go.
    root_.writeFile("var/lib/tarsel/logs/.keep", "");
    EXPECT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
  }
  // The store shares facts_ and targets_ with the fixture, so a test may change facts_->type after
  // building the store and the next call sees it. It also holds the address of mounts_ and must
  // not outlive the fixture.
  persistentStorageReadWrite store() { return persistentStorageReadWrite(withMounts({&clock_, &accounts_, facts_, targets_, bound_}, &mounts_)); }
  std::string home() const { return root_.at("home/alice"); }
  // Passes both the home folder and the account for the path's placeholders; flag() below needs
  // the home folder alone.
  std::string key(const char* name) const { return fillPlaceholders(MVLocalizedString(name), {home(), "acct"}); }
  std::string flag(bool local) const {
    return fillPlaceholders(MVLocalizedString(local ? "LocalBackupsetSizeFlagPath" : "BackupsetSizeFlagPath"), {home()});
  }
  // Files made by the test belong to root at first, so the whole home tree is handed to alice
  // after each write. That also covers folders a test created earlier, but not those it creates
  // afterwards.
  void writeHome(const std::string& path, const Value& v) const {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, v));
    for (const auto& e : fs::recursive_directory_iterator(home())) ::lchown(e.path().c_str(), 1000, 1000);
  }
  // A file that is missing or cannot be read gives an empty Value, so a comparison with expected
  // content fails instead of the test reading through nothing.
  static Value read(const std::string& path) {
    auto v = readPlistFile(path);
    return v ? *v : Value();
  }
  // The recorded notice is compared as exact text, so the order of the JSON keys matters here as
  // much as their values.
  std::string notice(const std::string& type) const {
    return "notice 100 alice acct {\"data\":{\"ChannelType\":\"" + type +
           "\",\"UserName\":\"acct\",\"profile\":\"alice\"},\"type\":\"RemoteManage\"}";
  }
  std::string trace() const { return root_.readFile("var/lib/tarsel/logs/RemoteTrace.log"); }

  TempRoot root_;
  RealAccounts accounts_;
  VirtualClock clock_;
  std::shared_ptr<FakeFacts> facts_ = std::make_shared<FakeFacts>();
  std::shared_ptr<RecordingTargets> targets_ = std::make_shared<RecordingTargets>();
  std::shared_ptr<FakeProfileAccounts> bound_ = std::make_shared<FakeProfileAccounts>();
  FakeMountTable mounts_;
};

// Starting from A, B and sometimes C, the new set {A, D} must keep A's "10", give D the unknown
// size "--" and drop B and C, in both size lists.
TEST_F(PersistentStorageBackupSet, AReplacementKeepsKnownSizesAndMarksNewPathsForMeasuring) {
  // Size bookkeeping: the local set of any account, the online set of an
  // account that does not de-duplicate.
  struct Case {
    const char* type;
    // In these tests types 1 and 2 de-duplicate, while 0 and 3 do not. The local row uses 1 to
    // show that the account type does not change how a local set is kept.
    std::int64_t accountType;
    bool local;
    const char* setKey;
    const char* firstKey;
    const char* secondKey;
  };
  const Case cases[] = {
      {"LocalBackupSet", 1, true, "LocalBackupsetPath", "LocalBackupsetSizePath", "NewLocalBackupsetSizePath"},
      {"OnlineBackupSet", 0, false, "BackupsetPath", "BackupsetSizePath", "NewOnlineBackupsetSizePath"},
      {"OnlineBackupSet", 3, false, "BackupsetPath", "BackupsetSizePath", "NewOnlineBackupsetSizePath"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " of type " + std::to_string(c.accountType));
    // The rows share one home and the last two share the same files, so leftovers of one row could
    // make the next pass.
    fs::remove_all(home() + "/.local");
    facts_->type = c.accountType;
    // Fresh targets for each row keep the recorded calls apart. The store takes its targets when
    // it is built, so it has to be new as well.
    auto targets = std::make_shared<RecordingTargets>();
    const persistentStorageReadWrite s(withMounts({&clock_, &accounts_, facts_, targets, bound_}, &mounts_));
    const std::string a = home() + "/A", b = home() + "/B", d = home() + "/D";
    writeHome(key(c.firstKey), dict({{a, Value("10")}, {b, Value("20")}}));
    // C is only in the second list, which shows that each list is trimmed to the new set by itself
    // and not just by what the first list held.
    writeHome(key(c.secondKey), dict({{a, Value("10")}, {b, Value("20")}, {home() + "/C", Value("5")}}));

    ASSERT_TRUE(s.updateBackupset({a, d}, c.type, "alice", "acct"));
    EXPECT_EQ(read(key(c.setKey)), Value::makeArray({Value(a), Value(d)}));
    EXPECT_EQ(read(key(c.firstKey)), dict({{a, Value("10")}, {d, Value("--")}}));
    EXPECT_EQ(read(key(c.secondKey)), dict({{a, Value("10")}, {d, Value("--")}}));
    // flag() gives an absolute path and readFile wants one relative to the root, so the root and
    // the slash after it are cut off.
    EXPECT_EQ(root_.readFile(flag(c.local).substr(root_.path().size() + 1)), "acct");
    // The order is part of the check: the size calculator is stopped first, and the notice comes
    // after it.
    EXPECT_EQ(targets->calls(), (std::vector<std::string>{std::string("stop size calculator ") +
                                                              (c.local ? "local" : "online"),
                                                          notice(c.type)}));
    struct stat st{};
    for (const char* k : {c.setKey, c.firstKey, c.secondKey}) {
      // lstat does not follow links, so the owner and mode are those of the entry itself. The set
      // and both lists must belong to alice and be closed to everyone else, although root writes
      // them.
      ASSERT_EQ(::lstat(key(k).c_str(), &st), 0) << k;
      EXPECT_EQ(st.st_uid, 1000u) << k;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << k;
    }

    // The same set again: nothing new, so no flag file for the online set;
    // the local set's sizes are always worked out again (its volumes').
    fs::remove(flag(c.local));
    ASSERT_TRUE(s.updateBackupset({a, d}, c.type, "alice", "acct"));
    EXPECT_EQ(fs::exists(flag(c.local)), c.local);
  }
}

// The set keeps the order it was given, while the order document sorts it. Sizes of new paths
// start at "0" here, not at the "--" used for sets that are measured through the second list.
TEST_F(PersistentStorageBackupSet, ADeduplicatingAccountsOnlineSetKeepsItsSizesInTheSetDocumentsAndRestartsWhatFollowsIt) {
  const std::string a = home() + "/A", docs = home() + "/Documents", notes = home() + "/notes.txt";
  fs::create_directories(a);
  fs::create_directories(docs);
  root_.writeFile("home/alice/notes.txt", "n");
  for (std::int64_t type : {1, 2}) {
    SCOPED_TRACE(type);
    facts_->type = type;
    auto targets = std::make_shared<RecordingTargets>();
    const persistentStorageReadWrite s(withMounts({&clock_, &accounts_, facts_, targets, bound_}, &mounts_));
    const Value second = dict({{a, Value("10")}});
    // "old" is not in the new set and must vanish from the sizes.
    writeHome(key("BackupsetSizePath"), dict({{a, Value("10")}, {home() + "/old", Value("3")}}));
    writeHome(key("NewOnlineBackupsetSizePath"), second);
    // The details already known for A include a file count, so a replacement that rebuilt the
    // entry from the disk alone would lose it.
    writeHome(key("DedupBackupsetSize"),
              dict({{a, dict({{"IsFile", Value("0")}, {"fileSize", Value("10 KB")}, {"fileCount", Value(2)}})}}));
    // The input is deliberately unsorted, and "missing" is never created. It therefore counts with
    // the files, not the folders, which gives A, Documents, missing, notes.txt as entries 0 to 3.
    ASSERT_TRUE(s.updateBackupset({notes, docs, a, home() + "/missing"}, "OnlineBackupSet", "alice", "acct"));
    EXPECT_EQ(read(key("BackupsetPath")),
              Value::makeArray({Value(notes), Value(docs), Value(a), Value(home() + "/missing")}));
    // Folders first, each group ignoring case; known details and sizes stay.
    EXPECT_EQ(read(key("DedupBackupsetOrder")), dict({{"0", Value(a)},
                                                      {"1", Value(docs)},
                                                      {"2", Value(home() + "/missing")},
                                                      {"3", Value(notes)}}));
    // IsFile is "0" for a folder and "1" for a file. A path that does not exist gets an empty
    // entry, since its kind cannot be told.
    EXPECT_EQ(read(key("DedupBackupsetSize")),
              dict({{a, dict({{"IsFile", Value("0")}, {"fileSize", Value("10 KB")}, {"fileCount", Value(2)}})},
                    {docs, dict({{"IsFile", Value("0")}})},
                    {home() + "/missing", Value::makeDictionary()},
                    {notes, dict({{"IsFile", Value("1")}})}}));
    EXPECT_EQ(read(key("BackupsetSizePath")), dict({{a, Value("10")},
                                                    {docs, Value("0")},
                                                    {home() + "/missing", Value("0")},
                                                    {notes, Value("0")}}));
    // No measuring list of its own: the second list and the flag are left.
    EXPECT_EQ(read(key("NewOnlineBackupsetSizePath")), second);
    EXPECT_FALSE(fs::exists(flag(false)));
    // The third call is what sets this kind of account apart: the restart request comes last,
    // after the notice.
    EXPECT_EQ(targets->calls(), (std::vector<std::string>{"stop size calculator online", notice("OnlineBackupSet"),
                                                          "online set replaced acct alice"}));
  }
  // Its local set is kept as any other: no restart.
  auto targets = std::make_shared<RecordingTargets>();
  // The account type is still 2 from the loop's last round, so the missing restart call is due to
  // the set being local.
  const persistentStorageReadWrite s(withMounts({&clock_, &accounts_, facts_, targets, bound_}, &mounts_));
  ASSERT_TRUE(s.updateBackupset({home() + "/Documents"}, "LocalBackupSet", "alice", "acct"));
  EXPECT_EQ(targets->calls(), (std::vector<std::string>{"stop size calculator local", notice("LocalBackupSet")}));
}

// Each refusal must come before the first write or call. The sizes, the second list, the flag file
// and the recorded targets are all checked, because a half-made replacement would leave them
// disagreeing with the set.
TEST_F(PersistentStorageBackupSet, ALinkOrARelativePathRefusesTheReplacementWithNoFileChanged) {
  facts_->type = 0;
  const Value sizes = dict({{home() + "/A", Value("10")}});
  writeHome(key("BackupsetSizePath"), sizes);
  root_.writeFile("etc/target.plist", "untouched");
  fs::create_directories(fs::path(key("BackupsetPath")).parent_path());
  // The link sits where the set file belongs and leads to a file outside alice's home. Writing
  // through it with root's rights would change that file, so it must stay a link and its target
  // stay as it was.
  fs::create_symlink(root_.at("etc/target.plist"), key("BackupsetPath"));
  auto s = store();
  EXPECT_FALSE(s.updateBackupset({home() + "/B"}, "OnlineBackupSet", "alice", "acct"));
  EXPECT_EQ(root_.readFile("etc/target.plist"), "untouched");
  EXPECT_TRUE(fs::is_symlink(key("BackupsetPath")));
  EXPECT_EQ(read(key("BackupsetSizePath")), sizes);
  EXPECT_FALSE(fs::exists(key("NewOnlineBackupsetSizePath")));
  EXPECT_FALSE(fs::exists(flag(false)));

  fs::remove(key("BackupsetPath"));
  // A whole replacement takes absolute paths only; the same word "Documents" is accepted in a
  // propagated list, where it is resolved to her folder.
  EXPECT_FALSE(s.updateBackupset({"Documents"}, "OnlineBackupSet", "alice", "acct"));
  EXPECT_FALSE(fs::exists(key("BackupsetPath")));
  // Another profile's account, or a profile that is no local user.
  EXPECT_FALSE(s.updateBackupset({home() + "/B"}, "OnlineBackupSet", "alice", "other"));
  EXPECT_FALSE(s.updateBackupset({home() + "/B"}, "OnlineBackupSet", "nobody", "acct"));
  // Covers all four refused calls: not even the size calculator was stopped for them.
  EXPECT_TRUE(targets_->calls().empty());
  EXPECT_NE(trace().find("Backup set OnlineBackupSet of acct (alice) not replaced"), std::string::npos);
}

// A propagated list is a change to the present set, not a new set: each entry ends in \1 to add or
// \0 to remove, and entries are joined by a backslash and an "n", not a real line break. Paths it
// does not name, such as f.txt, stay.
TEST_F(PersistentStorageBackupSet, APropagatedListMergesIntoTheSetAndRestartsEverySizeAtUnknown) {
  facts_->type = 1;  // the local set keeps its sizes whatever the account
  const std::string a = home() + "/A", f = home() + "/f.txt";
  fs::create_directories(a);
  root_.writeFile("home/alice/f.txt", "f");
  fs::create_directories(home() + "/Documents");
  writeHome(key("LocalBackupsetPath"), Value::makeArray({Value(a), Value(f)}));
  writeHome(key("LocalBackupsetSizePath"), dict({{a, Value("10")}, {f, Value("1")}}));
  auto s = store();
  // "Documents" is her folder, ":Music" too through the colon; A goes.
  ASSERT_TRUE(s.updateBackupsetFromPropagation("Documents\\1\\n" + a + "\\0\\n:Music\\1\\nnew.txt\\1",
                                               "LocalBackupSet", "alice", "acct", false));
  const Value set = read(key("LocalBackupsetPath"));
  std::vector<std::string> paths;
  for (const Value& v : set.array()) paths.push_back(v.string());
  std::sort(paths.begin(), paths.end());
  // "new.txt" has neither a colon nor the name of one of her folders and becomes "/new.txt". Both
  // sides are sorted because the order of the merged set is not part of the check.
  EXPECT_EQ(paths, (std::vector<std::string>{"/new.txt", home() + "/Documents", home() + "/Music", f}));
  // Even f.txt, whose size "1" was known, goes back to "--"; a direct replacement would have kept
  // it.
  Value unknown = Value::makeDictionary();
  for (const auto& path : paths) unknown.set(path, Value("--"));
  EXPECT_EQ(read(key("LocalBackupsetSizePath")), unknown);
  EXPECT_EQ(read(key("NewLocalBackupsetSizePath")), unknown);
  EXPECT_EQ(root_.readFile(flag(true).substr(root_.path().size() + 1)), "acct");
  EXPECT_TRUE(targets_->calls().empty());  // the callers send the notice
}

// The same merge as a real update, but the result is only returned: B is removed, "/new.txt" is
// added, and the set, its sizes and the targets stay as they were.
TEST_F(PersistentStorageBackupSet, TheMergedSetOfAPropagatedListIsGivenWithNothingWritten) {
  facts_->type = 0;
  const std::string a = home() + "/A", b = home() + "/B";
  fs::create_directories(a);
  fs::create_directories(b);
  writeHome(key("BackupsetPath"), Value::makeArray({Value(a), Value(b)}));
  writeHome(key("BackupsetSizePath"), dict({{a, Value("10")}, {b, Value("20")}}));
  auto s = store();
  auto merged = s.mergedBackupsetFromPropagation(b + "\\0\\nnew.txt\\1", "OnlineBackupSet", "alice", "acct", false);
  ASSERT_TRUE(merged);
  std::vector<std::string> paths = *merged;
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/new.txt", a}));
  EXPECT_EQ(read(key("BackupsetPath")), Value::makeArray({Value(a), Value(b)}));
  EXPECT_EQ(read(key("BackupsetSizePath")), dict({{a, Value("10")}, {b, Value("20")}}));
  EXPECT_FALSE(fs::exists(key("NewOnlineBackupsetSizePath")));
  EXPECT_TRUE(targets_->calls().empty());
  // A set file that is not hers to read safely: no merge.
  fs::remove(key("BackupsetPath"));
  fs::create_directories(root_.at("root"));
  // The file behind the link is a well-formed set, so the empty result comes from refusing the
  // link and not from failing to parse it. Otherwise root's paths would appear in alice's set.
  ASSERT_TRUE(writePlistFile(root_.at("root/set.plist"), Value::makeArray({Value("/root")})));
  fs::create_symlink(root_.at("root/set.plist"), key("BackupsetPath"));
  EXPECT_FALSE(s.mergedBackupsetFromPropagation("new.txt\\1", "OnlineBackupSet", "alice", "acct", false));
}

// The restart is the only call recorded; no notice is sent from here. The last argument, true for
// the administrator's list, changes the request to "restart only".
TEST_F(PersistentStorageBackupSet, APropagatedListOfADeduplicatingAccountsOnlineSetAsksForItsRestart) {
  facts_->type = 2;
  const Value sizes = dict({{home() + "/A", Value("10")}});
  writeHome(key("BackupsetSizePath"), sizes);
  auto s = store();
  ASSERT_TRUE(s.updateBackupsetFromPropagation("Documents\\1", "OnlineBackupSet", "alice", "acct", false));
  // The administrator's: two entries without a line break, and no cache or watcher.
  ASSERT_TRUE(s.updateBackupsetFromPropagation("/x\\1 /y\\1", "OnlineBackupSet", "alice", "acct", true));
  EXPECT_EQ(targets_->calls(), (std::vector<std::string>{"online set replaced acct alice",
                                                         "online set replaced acct alice (restart only)"}));
  // Sizes only in the set documents: not reset to "--", no flag file.
  EXPECT_EQ(read(key("BackupsetSizePath")),
            dict({{home() + "/Documents", Value("0")}, {"/x", Value("0")}, {"/y", Value("0")}}));
  EXPECT_EQ(read(key("DedupBackupsetOrder")).size(), 3u);
  EXPECT_FALSE(fs::exists(flag(false)));
  EXPECT_EQ(read(key("BackupsetPath")).size(), 3u);
  EXPECT_NE(trace().find("BackupsertReceived"), std::string::npos);
}

// One list goes to both kinds of set, so the different results can come only from the kind of set.
// The update still succeeds when an entry is left out, and the trace names the path.
TEST_F(PersistentStorageBackupSet, APropagatedListLeavesNetworkVolumesOutOfTheOnlineSetOnly) {
  facts_->type = 0;
  const std::string share = root_.at("mnt/share");
  fs::create_directories(share + "/docs");
  // The folder is an ordinary one on the test's disk; it counts as a network volume only through
  // this entry in the fake mount table.
  mounts_.add(share, "nfs4", "nas:/export", MountEntry::Kind::Network);
  auto s = store();
  const std::string list = share + "/docs\\1\\n/data/a.txt\\1";
  ASSERT_TRUE(s.updateBackupsetFromPropagation(list, "OnlineBackupSet", "alice", "acct", false)) << trace();
  EXPECT_EQ(read(key("BackupsetPath")), Value::makeArray({Value("/data/a.txt")}));
  EXPECT_NE(trace().find(share + "/docs is on a network volume"), std::string::npos);
  ASSERT_TRUE(s.updateBackupsetFromPropagation(list, "LocalBackupSet", "alice", "acct", false));
  EXPECT_EQ(read(key("LocalBackupsetPath")).size(), 2u);
}

// A USB or other removable volume counts with the network volumes (the
// volume set the network-drive test reads holds both): a propagated path on
// one stays out of the online set and goes into the local one.
TEST_F(PersistentStorageBackupSet, APropagatedListLeavesRemovableVolumesOutOfTheOnlineSetOnly) {
  facts_->type = 0;
  const std::string usb = root_.at("media/alice/USB");
  fs::create_directories(usb + "/photos");
  mounts_.roots = {root_.at("media")};
  // The mount entry's kind decides: the folder beneath is as local as any other in the test.
  mounts_.add(usb, "vfat", "/dev/sdb1", MountEntry::Kind::Removable);
  auto s = store();
  const std::string list = usb + "/photos\\1\\n/data/a.txt\\1";
  ASSERT_TRUE(s.updateBackupsetFromPropagation(list, "OnlineBackupSet", "alice", "acct", false)) << trace();
  EXPECT_EQ(read(key("BackupsetPath")), Value::makeArray({Value("/data/a.txt")}));
  ASSERT_TRUE(s.updateBackupsetFromPropagation(list, "LocalBackupSet", "alice", "acct", false));
  EXPECT_EQ(read(key("LocalBackupsetPath")).size(), 2u);
}

// The copy is found by account, not by home folder. Both a propagated list and a full replacement
// must refresh it, or it would go on showing the earlier set.
TEST_F(PersistentStorageBackupSet, TheLocalSetIsCopiedToRootsTemporarySetFile) {
  const std::string temp = fillPlaceholders(MVLocalizedString("TempLocalBackupsetPath"), {"acct"});
  auto s = store();
  ASSERT_TRUE(s.updateBackupsetFromPropagation("/data/a.txt\\1", "LocalBackupSet", "alice", "acct", false)) << trace();
  EXPECT_EQ(read(temp), Value::makeArray({Value("/data/a.txt")}));
  ASSERT_TRUE(s.updateBackupset({"/data/b.txt"}, "LocalBackupSet", "alice", "acct"));
  EXPECT_EQ(read(temp), read(key("LocalBackupsetPath")));
  EXPECT_EQ(read(temp), Value::makeArray({Value("/data/b.txt")}));
  struct stat st{};
  ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
  // Unlike alice's own set file, which is hers with mode 0600, the copy belongs to root and others
  // can only read it.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The online set has none.
  fs::remove(temp);
  ASSERT_TRUE(s.updateBackupset({"/data/b.txt"}, "OnlineBackupSet", "alice", "acct"));
  EXPECT_FALSE(fs::exists(temp));
}

// The console puts "/Volumes/" and a display name before the startup disk. That name means nothing
// to the file system here, so it is turned into "/" before it is stored, while the path beside it
// is kept unchanged.
TEST_F(PersistentStorageBackupSet, TheStartupVolumeAsTheConsoleShowsItIsStoredAsTheRoot) {
  auto s = store();
  ASSERT_TRUE(s.updateBackupset({"/Volumes/" + MVLocalizedString("StartupVolumeDisplayName"), home() + "/A"},
                                "LocalBackupSet", "alice", "acct"))
      << trace();
  EXPECT_EQ(read(key("LocalBackupsetPath")), Value::makeArray({Value("/"), Value(home() + "/A")}));
  // Any other "/Volumes" path is no path of this computer.
  EXPECT_FALSE(s.updateBackupset({"Volumes/Other"}, "LocalBackupSet", "alice", "acct"));
}

// A volume's size can be read from the mount table at once, so it never has to wait as "--". Used
// space is the first figure less the second: 1000 - 400 = 600, not 1000 - 300 = 700.
TEST_F(PersistentStorageBackupSet, ALocalReplacementGivesAVolumeRootItsUsedSpace) {
  const std::string volume = root_.at("media/alice/USB");
  fs::create_directories(volume);
  ::chmod(root_.at("media").c_str(), 0755);
  ::chmod(root_.at("media/alice").c_str(), 0755);
  mounts_.roots = {root_.at("media")};
  mounts_.add(volume, "ext4", "/dev/sdb1", MountEntry::Kind::Removable);
  mounts_.space[volume] = VolumeSpace{1000, 400, 300};
  const std::string a = home() + "/A";
  // The three paths show the three outcomes: the volume's "--" is replaced by a figure, A keeps
  // its known size, and the new folder waits to be measured.
  writeHome(key("LocalBackupsetSizePath"), dict({{volume, Value("--")}, {a, Value("10")}}));
  // The volume is absent from this list, yet must appear in it with the same 600.
  writeHome(key("NewLocalBackupsetSizePath"), dict({{a, Value("10")}, {home() + "/old", Value("1")}}));
  auto s = store();
  ASSERT_TRUE(s.updateBackupset({volume, a, home() + "/new"}, "LocalBackupSet", "alice", "acct"));
  EXPECT_EQ(read(key("LocalBackupsetSizePath")),
            dict({{volume, Value("600")}, {a, Value("10")}, {home() + "/new", Value("--")}}));
  EXPECT_EQ(read(key("NewLocalBackupsetSizePath")),
            dict({{volume, Value("600")}, {a, Value("10")}, {home() + "/new", Value("--")}}));

  // The local sizes alone: the same, and the flag file names the account.
  fs::remove(flag(true));
  mounts_.space[volume] = VolumeSpace{1000, 100, 50};
  // With the new figures the first list moves to 1000 - 100 = 900, while the second keeps the 600
  // it already had. The folder "new" is not passed this time and leaves both lists.
  ASSERT_TRUE(s.saveLocalBackup({volume, a}, "alice", "acct"));
  EXPECT_EQ(read(key("LocalBackupsetSizePath")), dict({{volume, Value("900")}, {a, Value("10")}}));
  EXPECT_EQ(read(key("NewLocalBackupsetSizePath")), dict({{volume, Value("600")}, {a, Value("10")}}));
  EXPECT_EQ(root_.readFile(flag(true).substr(root_.path().size() + 1)), "acct");
}

// Reading is refused as well as writing: the size details come back empty rather than being taken
// from the link's target.
TEST_F(PersistentStorageBackupSet, SetDocumentsAndSizesRefuseALinkAndLeaveItsTarget) {
  root_.writeFile("etc/target.plist", "untouched");
  fs::create_directories(fs::path(key("DedupBackupsetSize")).parent_path());
  fs::create_symlink(root_.at("etc/target.plist"), key("DedupBackupsetSize"));
  fs::create_symlink(root_.at("etc/target.plist"), key("LocalBackupsetSizePath"));
  auto s = store();
  EXPECT_FALSE(s.saveDedupBackupsetData({home() + "/A"}, "alice", "acct"));
  EXPECT_FALSE(s.saveLocalBackup({home() + "/A"}, "alice", "acct"));
  EXPECT_FALSE(s.getBackupSetSizeDetailsForBackupType("OnlineBackupSet", "alice", "acct", false).has_value());
  EXPECT_FALSE(s.updateBackupset({home() + "/A"}, "OnlineBackupSet", "alice", "acct"));
  EXPECT_EQ(root_.readFile("etc/target.plist"), "untouched");
  // The order document is not a link and could have been written, but it goes together with the
  // entry details: when one is refused, neither changes.
  EXPECT_FALSE(fs::exists(key("DedupBackupsetOrder")));
  EXPECT_FALSE(fs::exists(key("BackupsetPath")));
  EXPECT_FALSE(fs::exists(flag(true)));
  // Another profile's account.
  EXPECT_FALSE(s.saveDedupBackupsetData({home() + "/A"}, "alice", "other"));
}

// Rows are built from stored details and from what alice can see on the disk. A folder she can see
// gets a trailing slash, and the last argument decides whether the startup volume's display name
// is put in front.
TEST_F(PersistentStorageBackupSet, SizeDetailsForTheConsole) {
  const std::string docs = home() + "/Documents";
  fs::create_directories(docs);
  const std::string prefix = "/Volumes/" + MVLocalizedString("StartupVolumeDisplayName");
  const auto row = [](const std::string& path, const char* size, const char* count) {
    return dict({{"path", Value(path)}, {"size", Value(size)}, {"count", Value(count)}});
  };
  auto s = store();
  // A de-duplicating account's online set reads its entry details.
  facts_->type = 1;
  // Documents has a size but no file count yet, so its count reads "scanning". The entry of "gone"
  // still says it was a folder, which allows the exact wording "Folder is missing".
  writeHome(key("DedupBackupsetSize"), dict({{docs, dict({{"IsFile", Value("0")}, {"fileSize", Value("2 KB")}})},
                                             {home() + "/gone", dict({{"IsFile", Value("0")}})}}));
  EXPECT_EQ(s.getBackupSetSizeDetailsForBackupType("OnlineBackupSet", "alice", "acct", true),
            Value::makeArray({row(prefix + docs + "/", "2 KB", "scanning"),
                              row(prefix + home() + "/gone", "Folder is missing", "Folder is missing")}));
  // Any other account's, and every local set, their second size list.
  facts_->type = 0;
  // The "--" of a path not yet measured is shown as an empty text, whereas "7 MB" is passed on as
  // it stands. These lists hold no counts, so that column is empty.
  writeHome(key("NewOnlineBackupsetSizePath"), dict({{docs, Value("--")}}));
  writeHome(key("NewLocalBackupsetSizePath"), dict({{docs, Value("7 MB")}}));
  EXPECT_EQ(s.getBackupSetSizeDetailsForBackupType("OnlineBackupSet", "alice", "acct", false),
            Value::makeArray({row(docs + "/", "", "")}));
  EXPECT_EQ(s.getBackupSetSizeDetailsForBackupType("LocalBackupSet", "alice", "acct", false),
            Value::makeArray({row(docs + "/", "7 MB", "")}));
  // A folder alice cannot see is missing to her.
  fs::create_directories(root_.at("root/secret"));
  ::chmod(root_.at("root").c_str(), 0700);
  // A size is on record, but mode 0700 on the parent keeps alice out, so the row must not reveal
  // it. The size list does not say what kind of entry it was, hence "File/Folder" and no trailing
  // slash.
  writeHome(key("NewLocalBackupsetSizePath"), dict({{root_.at("root/secret"), Value("1 KB")}}));
  EXPECT_EQ(s.getBackupSetSizeDetailsForBackupType("LocalBackupSet", "alice", "acct", false),
            Value::makeArray({row(root_.at("root/secret"), "File/Folder is missing", "File/Folder is missing")}));
}

}  // namespace
}  // namespace tarsel::test
