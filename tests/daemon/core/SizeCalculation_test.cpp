// Backup-set size calculation: the walk against du, the poll and the flag
// file, the size files, and measuring with the console user's rights.
#include "daemon/core/local_storage/BackupSetSizeCalculator.h"
#include "daemon/core/local_storage/BackupSetSizeFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/values/Plist.h"
#include "daemon/managers/db_fetch/TarselDBFetchBackupManager.h"
#include "foundation/users/RegistryEnumeration.h"
#include "tests/daemon/core/FakeConsoleUserWorld.h"
#include "tests/daemon/core/FakeServices.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// Apparent bytes of the regular files under `folder` as du counts them: du's
// total less the sizes of the folders themselves, which du adds too.
std::int64_t duRegularFileBytes(const std::string& folder) {
  // Apparent size with a block size of 1 makes du print file lengths in bytes rather than disk
  // use. The path stands in single quotes, so it must not contain one itself.
  const std::string command = "du -s --apparent-size --block-size=1 '" + folder + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  long long total = -1;
  // If nothing can be read the total stays -1 and the result is negative, which the caller's check
  // for a positive figure catches.
  if (std::fscanf(pipe, "%lld", &total) != 1) total = -1;
  ::pclose(pipe);
  struct stat st {};
  ::lstat(folder.c_str(), &st);
  // The walk below does not yield the top folder itself, so its size is taken here.
  std::int64_t folders = st.st_size;
  // The iterator does not descend into linked folders, but is_directory looks through a link, so
  // links are left out explicitly.
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_directory() && !e.is_symlink()) {
      ::lstat(e.path().c_str(), &st);
      folders += st.st_size;
    }
  return total - folders;
}

class SizeCalculationTest : public ::testing::Test {
 protected:
  SizeCalculationTest() : clock(VirtualClock::defaultStart()) {
    // The root and the home are opened to others because measuring is done with alice's rights;
    // without search permission on the way down she could reach none of the test files.
    fs::permissions(root.path(), fs::perms(0755));
    root.addUser("alice", 1000, 1000);
    root.writeFile("/var/lib/tarsel/logs/.keep", "");
    home = root.at("/home/alice");
    fs::permissions(home, fs::perms(0755));
    world->home = home;
    // These ids match the user added above and are the ones that measuring takes on when the tests
    // run as root.
    world->ids = std::make_pair(uid_t{1000}, gid_t{1000});
    BackupSetSizeCalculator::Services s;
    s.clock = &clock;
    // One fake world answers for both the console user and the accounts, so a test changes either
    // through the same object.
    s.users = world;
    s.accounts = world;
    sizes = std::make_unique<BackupSetSizeCalculator>(s);
    sizes->createSizeCalculators();
  }
  ~SizeCalculationTest() override { sizes.reset(); }

  // The online and the local set each have a flag file. Its text is the account whose set waits
  // for measuring, the account with .progress added for a walk under way, or nothing when there is
  // no work.
  std::string flag(bool local = false) const {
    return root.readFile(local ? "/home/alice/.local/share/tarsel/LocalBackupsetSizeFlag.txt"
                               : "/home/alice/.local/share/tarsel/BackupsetSizeFlag.txt");
  }
  void setFlag(const std::string& text, bool local = false) {
    root.writeFile(local ? "/home/alice/.local/share/tarsel/LocalBackupsetSizeFlag.txt"
                         : "/home/alice/.local/share/tarsel/BackupsetSizeFlag.txt",
                   text);
  }
  // The lists lie in the folder of the account ann, the same name the tests write into the flag.
  void setList(const std::string& file, const Value& list) {
    root.writeFile("/home/alice/.local/share/tarsel/ann/" + file, *serializePlist(list));
  }
  // A missing or unreadable list gives a default Value, so the comparisons that follow fail
  // instead of dereferencing nothing.
  Value readList(const std::string& file) {
    return readPlistFile(root.at("/home/alice/.local/share/tarsel/ann/" + file)).valueOr(Value());
  }
  // Runs the online poll and waits for the walk it started.
  void pollOnline() {
    // The poll only starts the walk, which runs in the background. Reading the lists or the flag
    // before it is idle could show a half-finished state.
    sizes->backupSetDidChange();
    sizes->calculator(false)->waitUntilIdle();
  }
  std::string makeTree(const std::string& name, int folders, int filesPerFolder) {
    const std::string top = root.at("/data/" + name);
    for (int f = 0; f < folders; ++f) {
      // Every third folder, beginning with d0, holds its files two levels further down, so a walk
      // that stops at the first level misses them.
      const std::string folder = top + "/d" + std::to_string(f) + (f % 3 == 0 ? "/deeper/still" : "");
      fs::create_directories(folder);
      // The names begin with a dot, so hidden files have to be counted. Lengths depend on both
      // indexes: d0's .f0 is empty, while file 3 of d2 has 2 * 37 + 3 * 11 = 107 bytes.
      for (int i = 0; i < filesPerFolder; ++i)
        std::ofstream(folder + "/.f" + std::to_string(i)) << std::string(static_cast<std::size_t>(f * 37 + i * 11), 'x');
    }
    return top;
  }

  TempRoot root;
  VirtualClock clock;
  // The walks pause on the clock in the background; the calculators' stops
  // wait on it while they end.
  BackgroundClockDriver driver{clock};
  std::string home;
  std::shared_ptr<FakeConsoleUserWorld> world = std::make_shared<FakeConsoleUserWorld>();
  // Declared last, so it is built after the clock, the driver and the world it works with.
  std::unique_ptr<BackupSetSizeCalculator> sizes;
};


TEST_F(SizeCalculationTest, FolderTotalMatchesDuOverAGeneratedTree) {
  const std::string top = makeTree("tree", 30, 20);  // 600 files: the walk pauses on the clock
  // Following this link would add the contents of /usr to the total.
  fs::create_symlink("/usr", top + "/d1/link-out");  // not followed
  const Value measured = sizes->calculator(false)->sizeOfFolder(top);
  // du adds the length of a link itself, 4 bytes for the target /usr, and the helper subtracts
  // folders only. The link goes so that both figures cover regular files alone.
  fs::remove(top + "/d1/link-out");
  const std::int64_t expected = duRegularFileBytes(top);
  // Rules out a failed du, which gives a negative figure, and an empty tree, where two zeros would
  // agree without proving anything.
  ASSERT_GT(expected, 0);
  EXPECT_EQ(measured.get("size")->integer(), expected);
  // The count stays 0 for a folder, even with 600 files in it; only an entry that is a file itself
  // counts as 1.
  EXPECT_EQ(measured.get("count")->integer(), 0);
  EXPECT_TRUE(measured.get("fileStatus")->boolean());
}

TEST_F(SizeCalculationTest, PollMeasuresTheMissingEntriesAndEmptiesTheFlag) {
  const std::string folder = makeTree("set", 3, 4);
  root.writeFile("/data/one.txt", "12345");
  const std::string file = root.at("/data/one.txt");
  const std::string known = root.at("/data/known");
  // Two dashes mark a size still to be measured. The known path does not exist on disk, so its 77
  // can survive only if the poll leaves known entries alone.
  setList("backupSetSizeFile.plist",
          Value::makeDictionary({{folder, Value("--")}, {file, Value("--")}, {known, Value("77")}}));
  setFlag("ann");
  pollOnline();

  const Value list = readList("backupSetSizeFile.plist");
  EXPECT_EQ(list.stringFor(folder), std::to_string(duRegularFileBytes(folder)));
  EXPECT_EQ(list.stringFor(file), "5");
  EXPECT_EQ(list.stringFor(known), "77");
  // The detailed list is written beside the plain one and holds count, size and status for each
  // measured entry.
  const Value details = readList("NewOnlineBackupSetSizeFile.plist");
  EXPECT_EQ(details.get(file)->get("fileCount")->integer(), 1);
  EXPECT_EQ(details.get(file)->get("fileSize")->integer(), 5);
  EXPECT_TRUE(details.get(file)->get("fileStatus")->boolean());
  EXPECT_EQ(details.get(folder)->get("fileCount")->integer(), 0);
  // The flag is emptied because no entry is left with dashes; one that could not be measured would
  // keep it set.
  EXPECT_EQ(flag(), "");
}

// A finished calculation of the console user's online set is passed to the
// remote layer, once, for the account and the profile it measured; a poll
// with no walk to finish tells nobody.
TEST_F(SizeCalculationTest, AFinishedCalculationReachesTheRemoteLayer) {
  CallLog log;
  sizes->setRemoteAccess(std::make_shared<FakeRemoteAccess>(log));
  root.writeFile("/data/one.txt", "12345");
  setList("backupSetSizeFile.plist", Value::makeDictionary({{root.at("/data/one.txt"), Value("--")}}));
  setFlag("ann");
  pollOnline();
  // Picks out the size reports, so other calls on the same fake do not disturb the comparison.
  const auto told = [&] {
    std::vector<std::string> out;
    for (const auto& c : log.calls())
      if (c.rfind("remote.updateBackupSetSizeDetails", 0) == 0) out.push_back(c);
    return out;
  };
  // The account comes from the flag and the profile is the console user's.
  EXPECT_EQ(told(), (std::vector<std::string>{"remote.updateBackupSetSizeDetails(online,ann,alice,db)"}));
  EXPECT_EQ(flag(), "");
  pollOnline();  // the flag is empty: no walk
  EXPECT_EQ(told().size(), 1u);
}

TEST_F(SizeCalculationTest, EntryThatIsGoneKeepsItsDashesAndTheFlagReturnsToTheAccount) {
  root.writeFile("/data/one.txt", "12345");
  setList("backupSetSizeFile.plist",
          Value::makeDictionary({{root.at("/data/one.txt"), Value("--")}, {root.at("/data/gone"), Value("--")}}));
  setFlag("ann");
  pollOnline();
  EXPECT_EQ(readList("backupSetSizeFile.plist").stringFor(root.at("/data/gone")), "--");
  // One entry is still unmeasured, so the flag goes back to the bare account name, from which a
  // later poll can start again.
  EXPECT_EQ(flag(), "ann");
}

TEST_F(SizeCalculationTest, ListWithEverySizeKnownEmptiesTheFlagWithoutAWalk) {
  setList("backupSetSizeFile.plist", Value::makeDictionary({{root.at("/data/x"), Value("10")}}));
  setFlag("ann");
  // Called directly instead of through pollOnline, whose wait would hide a walk that was started
  // by mistake.
  sizes->backupSetDidChange();
  EXPECT_EQ(flag(), "");
  EXPECT_FALSE(sizes->calculator(false)->isBackupSetSizeCalculationGoingOn());
}

TEST_F(SizeCalculationTest, ProgressFlagLeftByAnEarlierRunIsResumed) {
  setFlag("ann.progress");
  setFlag("ann.progress", true);
  // The argument chooses the set: false for online, true for local. Each call deals with its own
  // flag only.
  sizes->reStartSizeCalacualtion(false);
  sizes->reStartSizeCalacualtion(true);
  // Restarting only takes off the .progress suffix; the measuring itself is left to the next poll.
  EXPECT_EQ(flag(), "ann");
  EXPECT_EQ(flag(true), "ann");
}

TEST_F(SizeCalculationTest, FullRecalculationMeasuresEveryEntryAgain) {
  root.writeFile("/data/one.txt", "123");
  // The file has 3 bytes but is listed as 999. An ordinary poll would take that as known and keep
  // it, so only a full recalculation corrects it.
  setList("localBackupSetSizeFile.plist", Value::makeDictionary({{root.at("/data/one.txt"), Value("999")}}));
  sizes->CalculateSizeOnTarselAppLaunchAndSuccessfullLogin("ann");
  EXPECT_EQ(flag(true), "ann");
  sizes->localBackupSetDidChange();
  sizes->calculator(true)->waitUntilIdle();
  EXPECT_EQ(readList("localBackupSetSizeFile.plist").stringFor(root.at("/data/one.txt")), "3");
  // The request for a full recalculation has to be used up by the walk.
  EXPECT_FALSE(sizes->delegate(true).shouldCalculateSizeForUIDisplay());
  EXPECT_EQ(flag(true), "");
}

TEST_F(SizeCalculationTest, DeduplicatingAccountsUseTheNetworkDriveListUnlessEnumerationStatusIsZero) {
  // With this type the poll works on NetworkDriveSize.plist, so the same file is listed in both
  // places to show which list gets measured.
  world->accountType = 1;
  root.writeFile("/data/one.txt", "1234");
  const std::string file = root.at("/data/one.txt");
  setList("NetworkDriveSize.plist", Value::makeDictionary({{file, Value("--")}}));
  setList("backupSetSizeFile.plist", Value::makeDictionary({{file, Value("--")}}));
  setFlag("ann");
  pollOnline();
  EXPECT_EQ(readList("NetworkDriveSize.plist").stringFor(file), "4");
  EXPECT_EQ(readList("backupSetSizeFile.plist").stringFor(file), "--");

  // A status of 0 sends the account back to the ordinary list, although its type has not changed.
  setList("UserStatusForDedup.plist", Value::makeDictionary({{"EnumerationStatus", Value("0")}}));
  clock.advance(std::chrono::seconds(10));
  // The first poll emptied the flag, so it has to be set again for another walk to start.
  setFlag("ann");
  pollOnline();
  EXPECT_EQ(readList("backupSetSizeFile.plist").stringFor(file), "4");
}

TEST_F(SizeCalculationTest, EmptyingTheFlagEndsTheWalkBeforeItsNextEntry) {
  root.writeFile("/data/a.txt", "1");
  // The flag is empty before the walk begins, which is the same state as a flag emptied while it
  // runs.
  setFlag("");
  auto* calculator = sizes->calculator(false);
  // The walk is started by hand because a poll would stop at the empty flag. The account and
  // console user are therefore set here.
  sizes->delegate(false).setUserName("ann");
  sizes->delegate(false).setConsoleUserName("alice");
  setList("backupSetSizeFile.plist", Value::makeDictionary({{root.at("/data/a.txt"), Value("--")}}));
  calculator->calculateSizeForFilePaths({root.at("/data/a.txt")});
  calculator->waitUntilIdle();
  // The file exists and could be measured, so the remaining dashes show that the walk ended before
  // it.
  EXPECT_EQ(readList("backupSetSizeFile.plist").stringFor(root.at("/data/a.txt")), "--");
}

TEST_F(SizeCalculationTest, FolderTheConsoleUserMayNotReadIsMeasuredAsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to measure with another user's rights";
  const std::string secret = makeTree("secret", 2, 3);
  // Only root may enter this folder and read the file below, so both measurements fail when done
  // with alice's rights but would succeed with the daemon's.
  fs::permissions(secret, fs::perms(0700));
  ::chown(secret.c_str(), 0, 0);
  root.writeFile("/data/private.txt", "abc");
  ::chmod(root.at("/data/private.txt").c_str(), 0600);
  const Value folder = sizes->calculator(false)->sizeOfFolder(secret);
  EXPECT_EQ(folder.get("size")->integer(), 0);
  // The status tells a refusal from a folder that is really empty, as the size is 0 in both cases.
  EXPECT_FALSE(folder.get("fileStatus")->boolean());
  const Value file = sizes->calculator(false)->sizeOfFolder(root.at("/data/private.txt"));
  EXPECT_FALSE(file.get("fileStatus")->boolean());
  // The daemon's own rights are back once the measurement is done.
  EXPECT_EQ(::access(root.at("/data/private.txt").c_str(), R_OK), 0);
}


// The size list lies in the user's home: the daemon must neither wait on a
// pipe put there nor follow a link to a list elsewhere.
TEST_F(SizeCalculationTest, APipeOrALinkInPlaceOfTheSizeListIsNotReadThrough) {
  root.writeFile("/data/one.txt", "12345");
  // The list elsewhere names a file that can be measured and has dashes for it, so reading through
  // the link would leave a visible change.
  root.writeFile("/elsewhere/list.plist",
                 *serializePlist(Value::makeDictionary({{root.at("/data/one.txt"), Value("--")}})));
  const std::string list = root.at("/home/alice/.local/share/tarsel/ann/backupSetSizeFile.plist");
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(list.c_str(), 0666), 0); }},
      {"a link", [&] { fs::create_symlink(root.at("/elsewhere/list.plist"), list); }},
  };
  for (const auto& c : cases) {
    fs::create_directories(fs::path(list).parent_path());
    // The second case needs the name free, since a link cannot be created over the pipe left by
    // the first. Removing a link takes away the link itself, not its target.
    fs::remove(list);
    c.plant();
    setFlag("ann");
    sizes->backupSetDidChange();  // returns: nothing waits on the pipe
    sizes->calculator(false)->waitUntilIdle();
    // Had the link been followed, the entry would have been measured and
    // written back through it.
    EXPECT_EQ(readPlistFile(root.at("/elsewhere/list.plist")).valueOr(Value()).stringFor(root.at("/data/one.txt")), "--")
        << c.what;
  }
}


// Root writes the size files into the home: a link the user planted on the
// way must not carry the write out of the home.
TEST_F(SizeCalculationTest, AWriteThroughALinkPlantedInTheHomeLandsNowhere) {
  fs::create_directories(root.at("/victim"));
  // The real folder has to go first, so that a link of the same name can take its place on the way
  // to the flag file.
  fs::remove_all(home + "/.local/share/tarsel");
  fs::create_directories(home + "/.local/share");
  fs::create_symlink(root.at("/victim"), home + "/.local/share/tarsel");
  // lchown changes the link itself, making it look planted by alice; chown would follow it and
  // give her the victim folder.
  ASSERT_EQ(::lchown((home + "/.local/share/tarsel").c_str(), 1000, 1000), 0);
  const std::string flagPath = home + "/.local/share/tarsel/BackupsetSizeFlag.txt";
  EXPECT_FALSE(BackupSetSizeFiles::writeUserFile(flagPath, "ann", FileOwner{1000, 1000}));
  // The refusal alone is not enough: the folder must also hold no partial or temporary file.
  EXPECT_TRUE(fs::is_empty(root.at("/victim")));
  // A real folder in the home is written as before, owned by the user.
  fs::remove(home + "/.local/share/tarsel");
  fs::create_directories(home + "/.local/share/tarsel");
  // The same call with the same path now succeeds, so the earlier refusal was due to the link and
  // not to the owner or the text.
  ASSERT_TRUE(BackupSetSizeFiles::writeUserFile(flagPath, "ann", FileOwner{1000, 1000}));
  struct stat st {};
  ASSERT_EQ(::stat(flagPath.c_str(), &st), 0);
  // The test runs as root here, so without the owner passed in, the file would belong to user 0.
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(flag(), "ann");
}

}  // namespace
}  // namespace tarsel::test
