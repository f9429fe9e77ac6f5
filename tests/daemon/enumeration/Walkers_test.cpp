// The backup-set walkers over a generated tree: hidden items, trash, links, a
// socket, a folder the walking user may not read, volume folders and a pseudo
// file system, judged by the real exclusion rules; pauses on a virtual clock;
// a stop in the middle of a walk.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "daemon/enumeration/FolderEnumerator.h"
#include "daemon/enumeration/TarselFileSystemEnumerator.h"
#include "daemon/enumeration/TarselOperationFileExcludeController.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/VirtualClock.h"
#include "platform/FakeAccounts.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

// Both walkers' delegate: writes every call into one log and answers the
// exclusion question with the rules (or with a table of its own).
class Recorder final : public fileSystemEnumeratorProtocol, public folderEnumeratorDelegateProtocol {
 public:
  // A null rules pointer makes the exclusion answers depend on alsoExclude alone, as the pause and
  // stop tests need. The pointer isn't owned, so the rules must outlive the recorder.
  Recorder(const TarselOperationFileExcludeController* rules, std::string root) : rules_(rules), root_(std::move(root)) {}

  // Calls stay in arrival order and are compared exactly. Found files are kept apart in their own
  // list, so the order in which a directory hands out its entries can't upset that comparison.
  std::vector<std::string> calls;
  std::vector<std::string> found;  // relative to the root, sorted by foundSorted()
  // Called with the absolute path after the file has been added to found, so a handler that checks
  // found.size() already counts the current file. The stop test relies on this.
  std::function<void(const std::string&)> onFound;
  std::set<std::string> alsoExclude;  // relative paths answered YES

  // Sorts a copy; found itself keeps the order of the walk.
  std::vector<std::string> foundSorted() const {
    auto v = found;
    std::sort(v.begin(), v.end());
    return v;
  }
  // Cuts the temporary root off the front, so expectations don't depend on where the tree lies:
  // root + "/home/mac" becomes "/home/mac" and the root itself becomes an empty string. A path
  // that doesn't begin with the root comes back unchanged.
  std::string rel(const std::string& p) const { return p.rfind(root_, 0) == 0 ? p.substr(root_.size()) : p; }

  void resetFileSizeCount() override { calls.push_back("reset"); }
  void writeSizeInPlist(const std::string& e) override { calls.push_back("written " + rel(e)); }
  void backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& e) override {
    calls.push_back("missing " + rel(e));
  }
  // The table is asked first and can only add exclusions; a path missing from it still goes to the
  // rules. With neither a table entry nor rules, the answer is to keep the folder.
  bool shouldExcludeFromEnumerationForFolder(const std::string& p, const struct stat& st) override {
    if (alsoExclude.count(rel(p))) return true;
    return rules_ && rules_->isPathExcluded(p, &st);
  }
  // Items inside a kept folder: the rules' entry test, as the product's delegates ask it.
  bool shouldExcludeEntryFromEnumeration(const std::string& p, std::size_t parentLength,
                                         const struct stat& st) override {
    if (alsoExclude.count(rel(p))) return true;
    return rules_ && rules_->isEntryExcluded(p, parentLength, st);
  }
  void didConsiderBackupsetContentFileForBackup(const std::string& e) override { calls.push_back("consider " + rel(e)); }
  void didFoundFile(const std::string& p, const struct stat&) override {
    found.push_back(rel(p));
    if (onFound) onFound(p);
  }
  // The size becomes part of the log text, so comparing the log also checks the sum: 0 in the
  // backup-set walks, real bytes in the catalog walk.
  void didCalculateSizeofFolder(const std::string& e, std::uint64_t size) override {
    calls.push_back("done " + rel(e) + " " + std::to_string(size));
  }
  // This ending and the one below log the same word, so one expected log fits both walkers
  // whichever of the two calls they make.
  void didEndEnumeration() override { calls.push_back("end"); }
  void didEndCalculation() override { calls.push_back("end"); }

 private:
  const TarselOperationFileExcludeController* rules_;
  std::string root_;
};

// Builds the tree, fake accounts, fake mounts and exclusion settings afresh for each test. The
// walkers get the rights of uid and gid 65534, so the modes set here decide what a walk can open
// when the tests run as root.
class WalkersTest : public ::testing::Test {
 protected:
  WalkersTest() {
    // The walking user needs search permission on the root to reach anything inside. The loop
    // further down visits what lies below the root but not the root itself, so its mode is set
    // here.
    fs::permissions(root.path(), fs::perms(0755));
    home = root.at("/home/mac");
    accounts->add("mac", 1000, home);
    mounts->roots = {root.at("/media")};
    // The temporary root plays the startup volume, which lets a test walk a "whole disk" by naming
    // root.path(). The folder under /media stands for the place where other volumes appear.
    mounts->startup = root.path();
    mounts->add(root.at("/proc"), "proc", "proc");
    // The tree, every folder open to the walking user but "locked".
    for (const char* f : {"/docs/a.txt", "/docs/sub/b.txt", "/docs/.dot", "/.hidden/h.txt", "/.Trash/t.txt",
                          "/.local/share/Trash/files/t2.txt", "/docs/.Trashes/x", "/locked/secret.txt",
                          "/Music/m.mp3", "/Library/Caches/c"})
      file(home + f);
    fs::create_symlink(home + "/docs", home + "/link");
    fs::create_symlink(home + "/docs/a.txt", home + "/docs/filelink");
    // Must come after the files are made: bind() doesn't create missing parents, and docs exists
    // only because file() made it.
    makeSocket(home + "/docs/sock");
    file(root.at("/media/Disk/m.txt"));
    file(root.at("/proc/1/status"));
    // Sets the modes explicitly so the umask of the test run has no say. The iterator doesn't
    // descend into linked folders, and is_directory() follows links, hence the separate symlink
    // test.
    for (const auto& e : fs::recursive_directory_iterator(root.path()))
      if (e.is_directory() && !e.is_symlink()) fs::permissions(e.path(), fs::perms(0755));
    // Has to follow the loop above, which would open the folder again. Closing it earlier would
    // also make the iteration fail when the tests don't run as root.
    fs::permissions(home + "/locked", fs::perms::none);
    // Hidden files stay in the backup set, Music is excluded by the user's list and var by the
    // default list. H/ and R/ are markers that settings() replaces with the home and root paths.
    settings("<key>enableExcludeHiddenFilesKey</key><false/>"
             "<key>User specified Exclusion</key><dict><key>H/Music</key><true/></dict>"
             "<key>Default Exclusion</key><dict><key>R/var</key><true/></dict>");
  }
  // A destructor's body runs before the members are destroyed, so the locked folder can be entered
  // again by the time root goes away.
  ~WalkersTest() override { fs::permissions(home + "/locked", fs::perms(0755)); }

  // Writes exactly 7 bytes, the number the catalog test adds up. The temporary stream closes at
  // the end of its statement, so the content is in the file before the caller goes on.
  static void file(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "content";
  }
  // Binding is what creates the socket's entry in the folder; nothing listens on it. The path must
  // fit into sun_path with its terminating zero, since snprintf cuts a longer one, so the
  // temporary root has to stay short.
  void makeSocket(const std::string& path) {
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // The markers include the ">" that ends a tag, so only text at the start of an element is
  // replaced: "<key>H/Music" becomes "<key>" + home + "/Music". The search restarts from the front
  // each time and ends because the replacement doesn't contain the marker.
  void settings(std::string member) {
    for (auto [from, to] : {std::pair{std::string(">H/"), ">" + home + "/"},
                            std::pair{std::string(">R/"), ">" + root.path() + "/"}})
      for (std::size_t at; (at = member.find(from)) != std::string::npos;) member.replace(at, from.size(), to);
    // The outer key "acct" is the user name given to the rules below, while the file lies in the
    // home registered for the account "mac". The file itself counts as a hidden item of the home,
    // which is why it appears in kHomeFiles.
    root.writeFile("/home/mac/.local/share/tarsel/appDefaultSettings.plist",
                   R"(<?xml version="1.0"?><plist version="1.0"><dict><key>acct</key><dict>)" + member +
                       "</dict></dict></plist>");
    // The file and both names must be in place before initializeExcludeDictionary() builds the
    // exclusions from them.
    rules.setUserName("acct");
    rules.setProfileName("mac");
    rules.initializeExcludeDictionary();
  }

  // The clock is passed as a plain pointer to the fixture's member, so a walker must not outlive
  // the test. Passing other settings changes only the pauses.
  TarselFileSystemEnumerator::Services walkerServices(EnumerationSettings s = noPauses()) {
    TarselFileSystemEnumerator::Services services;
    services.clock = &clock;
    services.mounts = mounts;
    services.rights = MeasuringUser{"", 65534, 65534};  // nobody
    services.settings = s;
    return services;
  }
  FolderEnumerator::Services folderServices(EnumerationSettings s = noPauses()) {
    FolderEnumerator::Services services;
    services.clock = &clock;
    services.mounts = mounts;
    services.rights = MeasuringUser{"", 65534, 65534};
    services.settings = s;
    return services;
  }
  // Zero delays keep the clock out of tests that don't measure time; fileMultiple keeps its
  // default.
  static EnumerationSettings noPauses() {
    EnumerationSettings s;
    s.fileDelay = 0;
    s.folderDelay = 0;
    return s;
  }

  // Members are destroyed in reverse order, so the tree outlasts the rules, mounts and clock
  // driver declared after it.
  TempRoot root;
  std::string home;
  int socket_ = -1;
  // Declared before the driver, which holds on to it: the driver is built later and destroyed
  // first.
  VirtualClock clock{VirtualClock::defaultStart()};
  // The walks pause on the clock (file and folder pauses, the catalog's
  // pause): time moves from the end of one pause to the next, so the pauses
  // add up exactly.
  BackgroundClockDriver driver{clock};
  std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
  std::shared_ptr<FakeMountTable> mounts = std::make_shared<FakeMountTable>();
  // Shares the account and mount objects with the fixture, so what the constructor body adds to
  // them afterwards is visible to the rules. It must stay declared after both.
  TarselOperationFileExcludeController rules{{accounts, mounts}};
};

// Hidden items are kept (switched off); trash, links, the socket, the
// excluded Music folder and the locked folder are not reported.
const std::vector<std::string> kHomeFiles = {"/home/mac/.hidden/h.txt",
                                             "/home/mac/.local/share/tarsel/appDefaultSettings.plist",
                                             "/home/mac/docs/.dot", "/home/mac/docs/a.txt", "/home/mac/docs/sub/b.txt"};

TEST_F(WalkersTest, BothWalkersReportTheSameFilesOfAHome) {
  Recorder a(&rules, root.path());
  TarselFileSystemEnumerator walker(walkerServices());
  walker.setDelegate(&a);
  walker.enumerateSet({home});
  EXPECT_EQ(a.foundSorted(), kHomeFiles);
  EXPECT_EQ(walker.permissionDeniedFolders(), std::vector<std::string>{home + "/locked"});
  // A folder entry gives reset, done, written, and end closes the whole set. The "consider" call
  // is absent because the entry is a folder, not a file.
  EXPECT_EQ(a.calls, (std::vector<std::string>{"reset", "done /home/mac 0", "written /home/mac", "end"}));

  Recorder b(&rules, root.path());
  FolderEnumerator folders(folderServices());
  folders.setDelegate(&b);
  // This walker needs its run flag set before a walk; the stop test shows that it otherwise ends
  // at once.
  folders.shouldEnumerateFolder(true);
  folders.getFolderSizeForDedup({home});
  EXPECT_EQ(b.foundSorted(), kHomeFiles);
  // Compares the logs directly, so a change in the calls of one walker must be matched in the
  // other.
  EXPECT_EQ(b.calls, a.calls);
  EXPECT_EQ(folders.permissionDeniedFolders(), std::vector<std::string>{home + "/locked"});
  folders.clearData();
  EXPECT_TRUE(folders.permissionDeniedFolders().empty());
}

TEST_F(WalkersTest, EntriesOfEachKind) {
  Recorder r(&rules, root.path());
  TarselFileSystemEnumerator walker(walkerServices());
  walker.setDelegate(&r);
  // One entry for each outcome: a readable file, a missing path, a link, an excluded folder and a
  // file behind a locked folder.
  walker.enumerateSet({home + "/docs/a.txt", home + "/gone", home + "/link", home + "/Music", home + "/locked/secret.txt"});
  EXPECT_EQ(r.found, std::vector<std::string>{"/home/mac/docs/a.txt"});
  // Each entry opens with reset and closes with written, even when nothing was found; the link
  // alone has no "done". "end" comes once, after the last entry.
  EXPECT_EQ(r.calls, (std::vector<std::string>{
                         "reset", "consider /home/mac/docs/a.txt", "done /home/mac/docs/a.txt 0",
                         "written /home/mac/docs/a.txt",                                      //
                         "reset", "missing /home/mac/gone", "done /home/mac/gone 0", "written /home/mac/gone",  //
                         "reset", "written /home/mac/link",                                    // an alias
                         "reset", "done /home/mac/Music 0", "written /home/mac/Music",        // excluded
                         "reset", "done /home/mac/locked/secret.txt 0", "written /home/mac/locked/secret.txt",  //
                         "end"}));
  // The walking user could not even look inside the locked folder.
  EXPECT_EQ(walker.permissionDeniedFolders(), std::vector<std::string>{home + "/locked/secret.txt"});

  // The walker is reused with a new delegate. An empty set still reports its end, but no reset, as
  // there is no entry to start.
  Recorder empty(&rules, root.path());
  walker.setDelegate(&empty);
  walker.enumerateSet({});
  EXPECT_EQ(empty.calls, std::vector<std::string>{"end"});
}

// The engine reads as root: a file the walking user may not read is never
// handed on, in a folder or named directly, and is reported as refused.
TEST_F(WalkersTest, FilesTheUserMayNotReadAreLeftOutAndReportedAsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to walk as another user";
  const std::string inFolder = home + "/docs/private.txt";
  const std::string named = home + "/shadow-copy";
  for (const auto& path : {inFolder, named}) {
    file(path);
    // Mode 0600 on files created by root leaves uid 65534 without read access, by group or by
    // others.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  Recorder r(&rules, root.path());
  TarselFileSystemEnumerator walker(walkerServices());
  walker.setDelegate(&r);
  walker.enumerateSet({home + "/docs", named});
  EXPECT_EQ(r.foundSorted(), (std::vector<std::string>{"/home/mac/docs/.dot", "/home/mac/docs/a.txt",
                                                       "/home/mac/docs/sub/b.txt"}));
  // Refusals come in walk order: the file inside docs first, then the one named as the second
  // entry. Files share this list with folders.
  EXPECT_EQ(walker.permissionDeniedFolders(), (std::vector<std::string>{inFolder, named}));
}

// Which file the walking user may read, by owner, group and mode: the walk
// answers from the mode where the owner decides and asks the system
// otherwise; both give what the system would.
TEST_F(WalkersTest, ReadRightsByOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to walk as another user";
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    fs::perms mode;
    bool readable;
  };
  const uid_t nobody = 65534;
  // The first matching class decides, as in the system's own check. "own-unreadable" has mode 044
  // and is refused because its owner has no read bit, though group and others do;
  // "root-group-read" has mode 040 and is readable through group 65534.
  const Case cases[] = {
      {"own-readable", nobody, 0, fs::perms::owner_read, true},
      {"own-unreadable", nobody, 0, fs::perms::others_read | fs::perms::group_read, false},
      {"own-nothing", nobody, 0, fs::perms::none, false},
      {"root-others-read", 0, 0, fs::perms::others_read, true},
      {"root-group-read", 0, nobody, fs::perms::group_read, true},
      {"root-owner-only", 0, 0, fs::perms::owner_read | fs::perms::owner_write, false},
  };
  const std::string folder = home + "/rights";
  std::vector<std::string> readable, refused;
  for (const auto& c : cases) {
    const std::string path = folder + "/" + c.name;
    file(path);
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0) << c.name;
    fs::permissions(path, c.mode);
    (c.readable ? readable : refused).push_back("/home/mac/rights/" + std::string(c.name));
  }
  // Table order differs from name order: "root-others-read" stands before "root-group-read" but
  // sorts after it. All lists are therefore sorted before comparing.
  std::sort(readable.begin(), readable.end());
  Recorder r(&rules, root.path());
  TarselFileSystemEnumerator walker(walkerServices());
  walker.setDelegate(&r);
  walker.enumerateSet({folder});
  EXPECT_EQ(r.foundSorted(), readable);
  std::vector<std::string> denied = walker.permissionDeniedFolders();
  for (auto& d : denied) d = d.substr(root.path().size());
  std::sort(denied.begin(), denied.end());
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(denied, refused);
}

TEST_F(WalkersTest, WholeStartupVolumeSkipsVolumeFoldersAndPseudoFileSystems) {
  // The same list as for the home alone: /media/Disk/m.txt and /proc/1/status exist in the tree,
  // yet neither may turn up when the walk starts at the root.
  const std::vector<std::string> expected = kHomeFiles;

  Recorder r(&rules, root.path());
  TarselFileSystemEnumerator walker(walkerServices());
  walker.setDelegate(&r);
  walker.enumerateSet({root.path()});
  EXPECT_EQ(r.foundSorted(), expected);

  // A volume named as an entry is walked like any folder.
  Recorder v(&rules, root.path());
  walker.setDelegate(&v);
  walker.enumerateSet({root.at("/media/Disk")});
  EXPECT_EQ(v.found, std::vector<std::string>{"/media/Disk/m.txt"});

  Recorder d(&rules, root.path());
  FolderEnumerator folders(folderServices());
  folders.setDelegate(&d);
  folders.shouldEnumerateFolder(true);
  folders.getFolderSizeForDedup({root.path()});
  EXPECT_EQ(d.foundSorted(), expected);
}

TEST_F(WalkersTest, PausesFollowTheSettingsOnTheClock) {
  // Two folders of two files: with the count restarting per folder each
  // folder pauses once; counted across folders, the six items pause three times.
  for (const char* f : {"/t/s1/a", "/t/s1/b", "/t/s2/c", "/t/s2/d"}) file(home + f);
  // Both modes include two folder pauses of 0.25 s. Counting per folder adds two file pauses of 1
  // s, 2500 ms in all; counting across folders adds 6 / 2 = 3 of them, 3500 ms.
  for (bool within : {true, false}) {
    EnumerationSettings s;
    s.fileDelay = 1;
    s.folderDelay = 0.25;
    s.fileMultiple = 2;
    s.fileMultiplesWithinSubFolder = within;
    Recorder r(nullptr, root.path());
    TarselFileSystemEnumerator walker(walkerServices(s));
    walker.setDelegate(&r);
    const auto before = clock.uptime();
    walker.enumerateSet({home + "/t"});
    EXPECT_EQ(r.found.size(), 4u);
    EXPECT_EQ(clock.uptime() - before, std::chrono::milliseconds(within ? 2500 : 3500)) << within;

    Recorder d(nullptr, root.path());
    FolderEnumerator folders(folderServices(s));
    folders.setDelegate(&d);
    folders.shouldEnumerateFolder(true);
    // Taken anew because the first walk has already moved the shared clock on.
    const auto start = clock.uptime();
    folders.getFolderSizeForDedup({home + "/t"});
    EXPECT_EQ(clock.uptime() - start, std::chrono::milliseconds(within ? 2500 : 3500)) << within;
  }
}

TEST_F(WalkersTest, SettingsFileAndItsDefaults) {
  const auto defaults = EnumerationSettings::read();
  EXPECT_EQ(defaults.fileDelay, 0.02);
  EXPECT_EQ(defaults.folderDelay, 0.005);
  EXPECT_EQ(defaults.fileMultiple, 50);
  EXPECT_TRUE(defaults.fileMultiplesWithinSubFolder);
  root.writeFile("/var/lib/tarsel/FileEnumerationSettings.plist",
                 R"(<?xml version="1.0"?><plist version="1.0"><dict><key>filedelay</key><real>0</real>)"
                 R"(<key>folderdelay</key><real>0.5</real><key>FileMultiple</key><integer>0</integer>)"
                 R"(<key>FileMultiplesWithinSubFolder</key><false/></dict></plist>)");
  const auto s = EnumerationSettings::read();
  // A delay of zero is a valid value and is kept, unlike the zero for FileMultiple below.
  EXPECT_EQ(s.fileDelay, 0);
  EXPECT_EQ(s.folderDelay, 0.5);
  EXPECT_EQ(s.fileMultiple, 50);  // below 1: the default, never a division by zero
  EXPECT_FALSE(s.fileMultiplesWithinSubFolder);
  // The walker reads the file at every walk when no settings are handed in.
  auto services = walkerServices();
  // walkerServices() fills in settings, so they are removed here to make the walker turn to the
  // file.
  services.settings.reset();
  TarselFileSystemEnumerator walker(services);
  Recorder r(nullptr, root.path());
  walker.setDelegate(&r);
  walker.enumerateSet({home + "/docs/sub"});
  EXPECT_EQ(walker.settings().folderDelay, 0.5);
}

TEST_F(WalkersTest, StopInTheMiddleOfAWalk) {
  for (int i = 0; i < 40; ++i) file(home + "/many/f" + std::to_string(i));
  {
    Recorder r(nullptr, root.path());
    TarselFileSystemEnumerator walker(walkerServices());
    r.onFound = [&](const std::string&) {
      // The stop comes from inside the walker's own callback, during the third file. No further
      // file may be reported after that, which the count of 3 below checks.
      if (r.found.size() == 3) walker.stopEnumeration();
    };
    walker.setDelegate(&r);
    walker.enumerateSet({home + "/many", home + "/docs"});
    EXPECT_EQ(r.found.size(), 3u);
    // After a stop the entry in progress still gets its "done", but no "written", and docs is
    // never begun. "end" arrives all the same.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"reset", "done /home/mac/many 0", "end"}));
  }
  {
    Recorder r(nullptr, root.path());
    FolderEnumerator folders(folderServices());
    r.onFound = [&](const std::string&) {
      if (r.found.size() == 3) folders.stopEnumeration();
    };
    folders.setDelegate(&r);
    folders.shouldEnumerateFolder(true);
    // The locked folder comes first, so the walk has met it before the stop; the list of refused
    // folders must still be empty afterwards.
    folders.getFolderSizeForDedup({home + "/locked", home + "/many", home + "/docs"});
    EXPECT_EQ(r.found.size(), 3u);
    EXPECT_EQ(r.calls.back(), "end");
    EXPECT_TRUE(folders.permissionDeniedFolders().empty());
    // A walk started without the run flag ends at once.
    Recorder idle(nullptr, root.path());
    folders.setDelegate(&idle);
    // The stop has left the run flag off and nobody sets it again, so the walk logs reset and end
    // without starting on home.
    folders.getFolderSizeForDedup({home});
    EXPECT_EQ(idle.calls, (std::vector<std::string>{"reset", "end"}));
  }
}

TEST_F(WalkersTest, CatalogWalkSizesEveryFileBelowAnEntry) {
  Recorder r(&rules, root.path());
  r.alsoExclude = {"/home/mac/docs/a.txt"};  // below an entry: never asked
  FolderEnumerator folders(folderServices());
  folders.setDelegate(&r);
  folders.shouldEnumerateFolder(true);
  // This walk goes by other rules than the backup-set walk: m.mp3 is sized although the settings
  // exclude its folder, and the log holds neither reset nor written.
  folders.getFolderSize({home + "/docs", home + "/Music/m.mp3", home + "/gone"});
  // Links and the socket are reported too: the delegate filters single files.
  EXPECT_EQ(r.foundSorted(), (std::vector<std::string>{"/home/mac/Music/m.mp3", "/home/mac/docs/.dot",
                                                       "/home/mac/docs/a.txt", "/home/mac/docs/filelink",
                                                       "/home/mac/docs/sock", "/home/mac/docs/sub/b.txt"}));
  const auto list = folders.fileListWithSize();
  EXPECT_EQ(list.at(home + "/docs/a.txt"), 7u);
  EXPECT_EQ(list.at(home + "/Music/m.mp3"), 7u);
  EXPECT_EQ(list.count(home + "/docs/.Trashes/x"), 0u);
  // Three regular files of 7 bytes (.dot, a.txt and sub/b.txt) make 21. The sizes of the link and
  // the socket are read from the list, since a link's size follows the length of its target path,
  // which varies with the temporary root.
  const std::uint64_t docs = 7 + 7 + 7 + list.at(home + "/docs/filelink") + list.at(home + "/docs/sock");
  EXPECT_EQ(r.calls, (std::vector<std::string>{"done /home/mac/docs " + std::to_string(docs),
                                               "done /home/mac/Music/m.mp3 7", "missing /home/mac/gone",
                                               "done /home/mac/gone 0", "end"}));
}

}  // namespace
}  // namespace tarsel::test
