// Exclusion rules: settings plists written inline into a profile's home,
// loaded, and asked about paths of a small real tree.
#include "daemon/enumeration/TarselOperationFileExcludeController.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/utils/MVUtility.h"
#include "platform/FakeAccounts.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

struct PathCase {
  std::string path;  // "H/..." lies in the home folder, "R/..." under the root
  bool excluded;
};

struct RulesCase {
  std::string name;
  std::string member;  // the account's member of the settings plist; "" = no file
  std::vector<PathCase> paths;
};

class ExclusionRulesTest : public ::testing::Test {
 protected:
  ExclusionRulesTest() {
    accounts->add("mac", 1000, root.at("/home/mac"));
    fs::create_directories(root.at("/home/mac"));
    mounts->roots = {root.at("/media")};
  }

  std::string expand(const std::string& p) const {
    if (p.rfind("H/", 0) == 0) return root.at("/home/mac/" + p.substr(2));
    if (p.rfind("R/", 0) == 0) return root.at("/" + p.substr(2));
    return p;
  }

  // Creates the item (a file; a folder when the path ends with "/").
  void make(const std::string& path) const {
    fs::path p(path);
    if (path.back() == '/') {
      fs::create_directories(p);
      return;
    }
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  void writeSettings(const std::string& member) const {
    std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>acct</key><dict>)" + member + "</dict></dict></plist>";
    // H and R inside the member stand for the home folder and the root.
    for (auto [from, to] : {std::pair{std::string(">H/"), ">" + root.at("/home/mac/")},
                            std::pair{std::string(">R/"), ">" + root.at("/")}})
      for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    root.writeFile("/home/mac/.local/share/tarsel/appDefaultSettings.plist", text);
  }

  TarselOperationFileExcludeController load() const {
    TarselOperationFileExcludeController rules({accounts, mounts});
    rules.setUserName("acct");
    rules.setProfileName("mac");
    rules.initializeExcludeDictionary();
    return rules;
  }

  TempRoot root;
  std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
  std::shared_ptr<FakeMountTable> mounts = std::make_shared<FakeMountTable>();
};

TEST_F(ExclusionRulesTest, PathsOfEachSettingsCase) {
  const std::vector<RulesCase> cases = {
      {"no settings file", "",
       {{"H/a/x.previous/f", true}, {"H/CLOUD-drive/f", true}, {"H/.ssh/x", true}, {"H/Documents/x", false},
        {"H/Library/Logs/l.txt", true}, {"H/Library/Logsbook/x", false}}},
      {"previous unselected, Cloud-Drive absent",
       "<key>Partial File Exclusion</key><dict><key>.previous</key><false/></dict>",
       {{"H/a/x.previous/f", false}, {"H/Cloud-Drive/f", true}}},
      {"question mark stands for any run", "<key>Partial File Exclusion</key><dict><key>qq?zz</key><true/></dict>",
       {{"H/x/qqAB/Czz", true}, {"H/x/qqzz", true}, {"H/x/qzz", false}}},
      {"a word matches anywhere, any case", "<key>Partial File Exclusion</key><dict><key>foo</key><integer>1</integer></dict>",
       {{"H/FOO.txt", true}, {"H/foo/bar", true}, {"H/fo/o", false}}},
      {"underscore and bar are plain characters", "<key>Partial File Exclusion</key><dict><key>a_b|c</key><true/></dict>",
       {{"H/x/a_b|c.txt", true}, {"H/x/aXb|c.txt", false}}},
      {"user root entry excludes everything",
       "<key>User specified Exclusion</key><dict><key>/</key><true/></dict>",
       {{"H/Documents/x", true}, {"R/media/Disk/x", true}}},
      {"default root entry stops at the volume folders",
       "<key>Default Exclusion</key><dict><key>/</key><true/></dict>",
       {{"H/Documents/x", true}, {"R/media/Disk/x", false}}},
      {"default entries are plain prefixes, never inside volumes",
       "<key>Default Exclusion</key><dict><key>R/tmp</key><true/><key>R/media/tmp</key><true/>"
       "<key>R/media</key><true/><key>R/var</key><false/></dict>",
       {{"R/tmpfiles/a", true}, {"R/tmp/a", true}, {"R/media/tmp/a", false}, {"R/media/", true},
        {"R/var/a", false}}},
      {"a selected folder excludes itself and what lies below",
       "<key>User specified Exclusion</key><dict><key>H/Music</key><true/><key>H/Old</key><false/></dict>",
       {{"H/Music/x.mp3", true}, {"H/Music/", true}, {"H/Musical/x", false}, {"H/Old/x", false}}},
      {"hidden items kept when switched off",
       "<key>enableExcludeHiddenFilesKey</key><false/>",
       {{"H/.ssh/x", false}, {"H/Documents/x", false}}},
      {"nothing at all is excluded without lists",
       "<key>Partial File Exclusion</key><dict><key>.previous</key><false/><key>Cloud-Drive</key><false/></dict>",
       {{"H/.ssh/x", false}, {"H/a\rb", false}, {"H/Library/Logs/l.txt", false}}},
      {"a profile default unselected in the user list moves to the profile list",
       "<key>User specified Exclusion</key><dict><key>H/Library/Logs</key><false/></dict>",
       {{"H/Library/Logs/l.txt", false}, {"H/Library/Caches/c", true}}},
      {"a written profile list replaces the eight defaults",
       "<key>User Profile Default Exclusion</key><dict><key>H/Library/Mail</key><true/></dict>",
       {{"H/Library/Logs/l.txt", false}, {"H/Library/Mail/m", true}}},
      {"a name with a carriage return", "", {{"H/a\rb", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : c.paths) make(expand(p.path));
    fs::remove(root.at("/home/mac/.local/share/tarsel/appDefaultSettings.plist"));
    if (!c.member.empty()) writeSettings(c.member);
    const auto rules = load();
    for (const auto& p : c.paths) {
      std::string path = expand(p.path);
      if (path.size() > 1 && path.back() == '/') path.pop_back();
      EXPECT_EQ(rules.isPathExcluded(path), p.excluded) << p.path;
    }
    for (const auto& p : c.paths) fs::remove_all(expand(p.path));
  }
}

// A fragment word decides exactly as the wildcard matcher does with its
// escaped pattern, whether the word is plain text (searched for directly) or
// holds wildcards, brackets or escapes (matched by the matcher): case folded
// for ASCII letters only, bytes beyond ASCII compared as they are.
TEST_F(ExclusionRulesTest, FragmentWordsDecideAsTheWildcardMatcher) {
  struct Case {
    std::string word;  // as the settings file holds it (XML text)
    std::string plain;  // the word itself
    std::vector<std::pair<std::string, bool>> names;  // file name below /w/, excluded
  };
  const std::vector<Case> cases = {
      {"Foo", "Foo", {{"xFOOy", true}, {"foo", true}, {"fo", false}, {"f-oo", false}}},
      {"a\\b", "a\\b", {{"xa\\by", true}, {"xA\\B", true}, {"ab", false}}},
      {"[ab]c", "[ab]c", {{"ac", true}, {"Bc", true}, {"[ab]c", false}, {"cc", false}}},
      {"a*b", "a*b", {{"aXYb", true}, {"ab", true}, {"ba", false}}},
      {"**lead", "**lead", {{"xLEADy", true}, {"lea", false}}},
      {"tail*", "tail*", {{"tail", true}, {"xTaIlz", true}, {"tai", false}}},
      {"caf\xC3\xA9", "caf\xC3\xA9", {{"CAF\xC3\xA9", true}, {"caf\xC3\x89", false}, {"cafe", false}}},
      {"x_y|z", "x_y|z", {{"X_Y|Z", true}, {"x-y|z", false}}},
      {"&amp;&lt;", "&<", {{"a&<b", true}, {"a&b", false}}},
      // Words whose first byte has no case: a near miss before the match,
      // the match at the very end, a first byte only at the end.
      {"~lock", "~lock", {{"a~loc~LOCK", true}, {"x~Lock", true}, {"~loc", false}, {"ab~", false}}},
      {".part", ".part", {{"a.pa.b.PART", true}, {"a.par", false}, {"a.p.a.r.t", false}}},
      {"1x", "1x", {{"0011X", true}, {"1", false}, {"x1", false}}},
      {"Ã©tÃ©", "Ã©tÃ©", {{"Ã©TÃ©", true}, {"Ã©tÃ", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    writeSettings("<key>enableExcludeHiddenFilesKey</key><false/><key>Partial File Exclusion</key><dict><key>" +
                  c.word + "</key><true/></dict>");
    const auto rules = load();
    const std::string pattern = TarselOperationFileExcludeController::patternFor(c.plain);
    // The walkers hand the item's attributes over: no file needs to exist.
    struct stat facts{};
    facts.st_mode = S_IFREG | 0644;
    for (const auto& [name, excluded] : c.names) {
      const std::string path = "/w/" + name;
      EXPECT_EQ(rules.isPathExcluded(path, &facts), excluded) << name;
      EXPECT_EQ(rules.isPathExcluded(path, &facts), MVUtility::isStringMatchesPattern(path, pattern)) << name;
    }
  }
}

TEST_F(ExclusionRulesTest, MissingFileLoadsTheDefaults) {
  const auto rules = load();
  EXPECT_FALSE(rules.allExcludeCount());
  EXPECT_FALSE(rules.isRootStarInExcludeList());
  EXPECT_TRUE(rules.shouldExcludeHiddenFiles());
  EXPECT_EQ(rules.profileUserDefaultDict().dictionary().size(), 8u);
  EXPECT_EQ(rules.patterns(), (std::vector<std::string>{"*.previous*", "*Cloud-Drive*"}));
  // The account's work folder is made on load.
  EXPECT_TRUE(fs::is_directory(root.at("/var/lib/tarsel/users/acct/InteractiveBackup")));
}

TEST_F(ExclusionRulesTest, ProfileDefaultMovedOutOfTheUserList) {
  writeSettings("<key>User specified Exclusion</key><dict><key>H/Library/Logs</key><false/>"
                "<key>H/Music</key><true/></dict>");
  const auto rules = load();
  const std::string logs = root.at("/home/mac/Library/Logs");
  EXPECT_FALSE(rules.userDict().contains(logs));
  EXPECT_TRUE(rules.userDict().contains(root.at("/home/mac/Music")));
  // Unselected entries are dropped after the move.
  EXPECT_FALSE(rules.profileUserDefaultDict().contains(logs));
  EXPECT_EQ(rules.profileUserDefaultDict().dictionary().size(), 7u);
}

TEST_F(ExclusionRulesTest, RootStarEntries) {
  for (const std::string member :
       {"<key>Partial File Exclusion</key><dict><key>*.*</key><true/></dict>",
        "<key>User Profile Default Exclusion</key><dict><key>*</key><true/></dict>",
        "<key>User specified Exclusion</key><dict><key>*</key><true/></dict>"}) {
    writeSettings(member);
    const auto rules = load();
    EXPECT_TRUE(rules.isRootStarInExcludeList()) << member;
    EXPECT_TRUE(rules.getBackupSetAfterFiltration({root.at("/home/mac")}).empty());
  }
  writeSettings("<key>Default Exclusion</key><dict><key>*</key><true/></dict>");
  EXPECT_FALSE(load().isRootStarInExcludeList());
}

TEST_F(ExclusionRulesTest, LinksAndSocketsAreLeftOutOutsideTimeMachineStores) {
  const std::string home = root.at("/home/mac");
  fs::create_directories(home + "/Backups.backupdb");
  fs::create_symlink("/etc/hostname", home + "/link");
  fs::create_symlink("/etc/hostname", home + "/Backups.backupdb/link");
  fs::create_symlink("/nowhere", home + "/dangling");
  const std::string socketPath = home + "/sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto rules = load();
  EXPECT_TRUE(rules.isPathExcluded(home + "/link"));
  EXPECT_TRUE(rules.isPathExcluded(home + "/dangling"));
  EXPECT_TRUE(rules.isPathExcluded(socketPath));
  EXPECT_FALSE(rules.isPathExcluded(home + "/Backups.backupdb/link"));
  // Attributes handed in are used instead of a second look.
  struct stat regular{};
  regular.st_mode = S_IFREG | 0644;
  EXPECT_FALSE(rules.isPathExcluded(home + "/link", &regular));
  ::close(s);
}

TEST_F(ExclusionRulesTest, ListFilterKeepsOrderAndDropsRepeats) {
  writeSettings("<key>User specified Exclusion</key><dict><key>H/Music</key><true/></dict>");
  const std::string home = root.at("/home/mac");
  for (const char* p : {"/Documents/", "/Music/", "/Pictures/"}) make(home + p);
  const auto rules = load();
  EXPECT_EQ(rules.getBackupSetAfterFiltration({home + "/Pictures", home + "/Music", home + "/Documents",
                                               home + "/Pictures", home + "/.hidden"}),
            (std::vector<std::string>{home + "/Pictures", home + "/Documents"}));
}

TEST_F(ExclusionRulesTest, NameTestsForChangedFiles) {
  struct NameCase {
    const char* path;
    bool hiddenOn;
    bool hiddenOff;
  };
  const NameCase cases[] = {
      {"/a/.profile", true, false},   {"/a/.~lock", true, true},       {"/a/.DS_Store", true, true},
      {"/a/x..namedfork/rsrc", false, true}, {"/a/doc.sb-12ab", true, true}, {"/a/Icon\r", true, true},
      {"/a/Spotlight", true, true},   {"/a/report.txt", false, false},
  };
  for (bool hidden : {true, false}) {
    writeSettings(hidden ? "" : "<key>enableExcludeHiddenFilesKey</key><false/>");
    const auto rules = load();
    for (const auto& c : cases)
      EXPECT_EQ(rules.shouldExcludeFile(c.path), hidden ? c.hiddenOn : c.hiddenOff) << c.path << " hidden " << hidden;
  }
}

TEST_F(ExclusionRulesTest, EveryLoadReplacesTheLists) {
  writeSettings("<key>User specified Exclusion</key><dict><key>H/Music</key><true/></dict>");
  make(root.at("/home/mac/Music/a"));
  TarselOperationFileExcludeController rules({accounts, mounts});
  rules.setUserName("acct");
  rules.setProfileName("mac");
  rules.initializeExcludeDictionary();
  EXPECT_TRUE(rules.isPathExcluded(root.at("/home/mac/Music/a")));
  writeSettings("");
  rules.initializeExcludeDictionary();
  EXPECT_FALSE(rules.isPathExcluded(root.at("/home/mac/Music/a")));
}

TEST_F(ExclusionRulesTest, PathTestForTheSizeCalculation) {
  writeSettings("<key>User specified Exclusion</key><dict><key>H/Music</key><true/></dict>");
  make(root.at("/home/mac/Music/a"));
  make(root.at("/home/mac/Docs/a"));
  const auto excluded = TarselOperationFileExcludeController::pathTest({accounts, mounts}, "acct", "mac");
  EXPECT_TRUE(excluded(root.at("/home/mac/Music/a")));
  EXPECT_FALSE(excluded(root.at("/home/mac/Docs/a")));
}

TEST_F(ExclusionRulesTest, SettingsFileBehindALinkIsNotRead) {
  root.writeFile("/elsewhere.plist",
                 R"(<?xml version="1.0"?><plist version="1.0"><dict><key>acct</key><dict>)"
                 R"(<key>enableExcludeHiddenFilesKey</key><false/></dict></dict></plist>)");
  fs::create_directories(root.at("/home/mac/.local/share/tarsel"));
  fs::create_symlink(root.at("/elsewhere.plist"), root.at("/home/mac/.local/share/tarsel/appDefaultSettings.plist"));
  EXPECT_TRUE(load().shouldExcludeHiddenFiles());
}

// The walkers ask about an item inside a folder that the rules kept with the
// entry test, which looks only at what the folder's answer leaves open: for
// every path whose folder is kept (handed over with and without its closing
// "/"), its answer is the whole-path test's. The words,
// lists and names cross the split: a word ending in the name, a listed folder
// above the item, a default prefix longer than the folder, a hidden or
// carriage-return mark in the name. The words hold characters a temporary
// folder's random name never has ("-" after "?"): a word the root's own path
// matched would exclude every item and leave nothing to compare.
TEST_F(ExclusionRulesTest, EntryTestAnswersAsTheWholePathTest) {
  const std::string member =
      "<key>Partial File Exclusion</key><dict><key>b/c</key><true/><key>q?-z</key><true/>"
      "<key>Cloud-Drive</key><true/><key>.swp</key><true/><key>~lock</key><true/></dict>"
      "<key>Default Exclusion</key><dict><key>R/w/abc</key><true/><key>R/w/x/y</key><true/>"
      "<key>R/media</key><true/></dict>"
      "<key>User specified Exclusion</key><dict><key>R/w/u</key><true/><key>R/w/k/l</key><true/></dict>"
      "<key>User Profile Default Exclusion</key><dict><key>R/w/p</key><true/></dict>";
  const std::vector<std::string> paths = {
      "R/w/b/c",      "R/w/ab/cd",   "R/w/qa/b-z", "R/w/q/-z",    "R/w/cloud/-drive", "R/w/x/Cloud-DRIVE.txt",
      "R/w/y.sw/p",   "R/w/a.swp",   "R/w/d/x.SW/P", "R/w/m~/lock", "R/w/abcdef/g", "R/w/ab/c",
      "R/w/x/yz",     "R/w/x/z",     "R/w/u",      "R/w/u/v",    "R/w/uu",           "R/w/k/l",
      "R/w/k/lm",     "R/w/p/q",     "R/w/.h",     "R/w/x/.h/i", "R/w/x./h",         "R/w/r\r",
      "R/w/s/t\r/u",  "R/media",     "R/media/abc", "R/w/link",  "R/w/Backups.backupdb/link",
      "R/w/Backups.backupdb/x\r/link", "R/w/plain.txt", "R/w/d/e/f/g.txt"};
  struct stat folder{};
  folder.st_mode = S_IFDIR | 0755;
  for (bool hidden : {true, false}) {
    SCOPED_TRACE(hidden ? "hidden items excluded" : "hidden items kept");
    writeSettings(member + (hidden ? "" : "<key>enableExcludeHiddenFilesKey</key><false/>"));
    const auto rules = load();
    std::size_t compared = 0, excluded = 0;
    for (const auto& p : paths) {
      const std::string path = expand(p);
      struct stat facts{};
      facts.st_mode = p.find("link") != std::string::npos ? (S_IFLNK | 0777) : (S_IFREG | 0644);
      const bool whole = rules.isPathExcluded(path, &facts);
      // The folder the item lies directly in.
      for (std::size_t k = path.rfind('/'); k != std::string::npos && k > 0; k = std::string::npos) {
        if (rules.isPathExcluded(path.substr(0, k), &folder)) continue;  // its items are never asked
        for (std::size_t parentLength : {k, k + 1}) {
          EXPECT_EQ(rules.isEntryExcluded(path, parentLength, facts), whole) << p << " below " << path.substr(0, parentLength);
          ++compared;
          excluded += whole ? 1 : 0;
        }
      }
    }
    EXPECT_GT(excluded, 8u);
    EXPECT_GT(compared - excluded, 8u);
  }
}

}  // namespace
}  // namespace tarsel::test
