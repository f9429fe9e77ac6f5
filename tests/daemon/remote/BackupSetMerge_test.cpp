// Backup-set add-or-remove lists: the merge table and the path-list texts.
#include "daemon/remote/settings/BackupSetMerge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tarsel::test {
namespace {

namespace merge = remote::BackupSetMerge;
using Paths = std::vector<std::string>;

// Folders of the fixture: /home/alice/Documents (with Work inside) and /data.
bool isFolder(const std::string& p) {
  // The lookup compares the exact text, so "/data/" with its trailing slash is not a folder here,
  // and neither is a path that was left out of the set.
  static const std::set<std::string> folders = {"/home/alice/Documents", "/home/alice/Documents/Work", "/data"};
  return folders.count(p) > 0;
}

// A set ignores order and folds repeated paths into one, so comparisons made through it cannot
// notice a duplicate.
std::set<std::string> asSet(const Paths& p) { return {p.begin(), p.end()}; }

// Each row feeds one list of changes to addToBackupset together with the set as it stands, and
// compares the result without regard to order. The folder test is passed in as a function, so no
// row touches the disk.
TEST(BackupSetMerge, MergeTable) {
  struct Case {
    const char* label;
    // Path to state, where 1 adds the path and 0 removes it if it is listed. A std::map hands the
    // entries over in path order however a row writes them, so a folder comes before anything
    // inside it.
    std::map<std::string, std::int64_t> entries;
    Paths existing;
    Paths expected;
  };
  // Containment goes by whole path components: "/dat" is a text prefix of "/data" but not its
  // parent, so both stay, while "/data/f.txt" lies inside "/data" and adds nothing.
  const Case cases[] = {
      {"a new file is added", {{"/home/alice/a.txt", 1}}, {"/data"}, {"/data", "/home/alice/a.txt"}},
      {"a listed path removed", {{"/data", 0}}, {"/data", "/x.txt"}, {"/x.txt"}},
      {"a listed path kept", {{"/data", 1}}, {"/data"}, {"/data"}},
      {"a folder replaces the entries inside it", {{"/home/alice/Documents", 1}},
       {"/home/alice/Documents/Work", "/home/alice/Documents/b.txt", "/data"},
       {"/data", "/home/alice/Documents"}},
      {"a folder inside an entry is left out", {{"/home/alice/Documents/Work", 1}}, {"/home/alice/Documents"},
       {"/home/alice/Documents"}},
      {"a file inside an entry is left out", {{"/data/f.txt", 1}}, {"/data"}, {"/data"}},
      {"a prefix that is no parent", {{"/dat", 1}}, {"/data"}, {"/data", "/dat"}},
      {"state 0 of a new path undoes an earlier add", {{"/data", 1}, {"/data/", 0}}, {}, {"/data"}},
      {"entries in path order: the folder comes first", {{"/home/alice/Documents", 1}, {"/home/alice/Documents/x", 1}},
       {}, {"/home/alice/Documents"}},
      {"no duplicates", {{"/y", 1}}, {"/x", "/x"}, {"/x", "/y"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(asSet(merge::addToBackupset(c.entries, c.existing, isFolder)), asSet(c.expected)) << c.label;
  // Counted on the raw list, because asSet would hide a repeat: "/x", "/x" and the new "/y" must
  // come to two entries.
  const Paths unique = merge::addToBackupset({{"/y", 1}}, {"/x", "/x"}, isFolder);
  EXPECT_EQ(unique.size(), 2u);
}

// The two lookups run in opposite directions: the first returns the listed paths that lie inside
// the given one, the second returns the listed entry that contains it, or nothing.
TEST(BackupSetMerge, ParentsAndChildren) {
  // "/a/b" and "/a/bc" differ by one letter to catch plain prefix matching, and "/c/" keeps a
  // trailing slash to show that such an entry still counts as a parent.
  const Paths set = {"/a/b", "/a/bc", "/c/"};
  EXPECT_EQ(merge::isPathParentOfAnyPaths("/a/", set), (Paths{"/a/b", "/a/bc"}));
  EXPECT_EQ(merge::isPathChildOfAnyPaths("/a/b/c", set), std::optional<std::string>("/a/b"));
  // The entry comes back spelled as it is listed, slash included.
  EXPECT_EQ(merge::isPathChildOfAnyPaths("/c/d", set), std::optional<std::string>("/c/"));
  EXPECT_FALSE(merge::isPathChildOfAnyPaths("/a/bcd", {"/a/bc/x"}));
}

TEST(BackupSetMerge, PathListTexts) {
  using Entries = std::map<std::string, std::int64_t>;
  // In the decoded text "\n" is a backslash and a letter, not a line break. The pieces are
  // "/a/b\1", "/c.txt0", an empty one that is skipped, and "/a/b\0". The state is the last
  // character even without a backslash before it, and the later 0 for "/a/b" replaces the earlier
  // 1.
  EXPECT_EQ(merge::decodePathList("/a/b\\1\\n/c.txt0\\n\\n/a/b\\0", false), (Entries{{"/a/b", 0}, {"/c.txt", 0}}));
  // The path stops at the first backslash, so "y" is lost, while the state is still the final 1.
  EXPECT_EQ(merge::decodePathList("/x\\\\y\\1", false), (Entries{{"/x", 1}}));
  EXPECT_EQ(merge::decodePathList("/a\\1 /b\\0 ", true), (Entries{{"/a", 1}, {"/b", 0}}));
  // With the flag set, entries may also follow each other without a space, as the digit after the
  // backslash closes each one.
  EXPECT_EQ(merge::decodePathList("/a\\1/b\\0", true), (Entries{{"/a", 1}, {"/b", 0}}));
  EXPECT_TRUE(merge::decodePathList("", true).empty());
}

TEST(BackupSetMerge, ReplacementKeepsKnownSizesAndAddOrRemoveResetsThem) {
  const Value first = Value::makeDictionary({{"/data", Value("1.2 GB")}, {"/old", Value("3 KB")}});
  const Value second = Value::makeDictionary({{"/data", Value("1.2 GB")}, {"/old", Value("3 KB")}});
  // "/data" keeps its size, "/old" drops out because the new list lacks it, and "/new" has no size
  // yet, which also sets the added flag.
  const auto replaced = merge::replacementSizes({"/data", "/new"}, first, first, second);
  EXPECT_TRUE(replaced.added);
  EXPECT_EQ(replaced.first, Value::makeDictionary({{"/data", Value("1.2 GB")}, {"/new", Value("--")}}));
  EXPECT_EQ(replaced.second, Value::makeDictionary({{"/data", Value("1.2 GB")}, {"/new", Value("--")}}));
  // Nothing new: no size calculation is asked for.
  EXPECT_FALSE(merge::replacementSizes({"/data"}, first, first, second).added);
  // Missing size files count as empty.
  EXPECT_TRUE(merge::replacementSizes({"/a"}, Value(), Value(), Value()).added);
  // A path known before keeps the size worked out since (a volume's used
  // space); one that was not known is "--" whatever was worked out.
  const Value worked = Value::makeDictionary({{"/data", Value("900")}, {"/new", Value("700")}});
  // The second argument decides whether a path was known and the third supplies its size: "/data"
  // is known and takes 900 rather than 1.2 GB, whereas "/new" is missing from the second and loses
  // its 700.
  EXPECT_EQ(merge::replacementSizes({"/data", "/new"}, first, worked, second).first,
            Value::makeDictionary({{"/data", Value("900")}, {"/new", Value("--")}}));

  EXPECT_EQ(merge::resetSizes({"/data", "/new"}),
            Value::makeDictionary({{"/data", Value("--")}, {"/new", Value("--")}}));
}

TEST(BackupSetMerge, ColonPathsAndDefaultFolders) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // A leading ":" or "/:" marks a path below the home folder, and so does a colon in a relative
  // path; the colons are then removed, as "a:b/c:d" becomes "ab/cd" below home. An absolute path
  // such as "/data/a:b" keeps its colon, and a name without one is left alone.
  for (const Case& c : {Case{":Documents", "/home/alice/Documents"}, Case{"/:Music/x", "/home/alice/Music/x"},
                        Case{"a:b/c:d", "/home/alice/ab/cd"}, Case{"/data/a:b", "/data/a:b"}, Case{"Music", "Music"}})
    EXPECT_EQ(merge::macroDefinedForPath(c.path, "/home/alice"), c.expected) << c.path;
  // The set's name matters: "Library/Mail" belongs to the first set but not to the local one,
  // which does accept "Library" itself.
  EXPECT_TRUE(merge::isPartOfDefaultBackupSet("defaultbackupset", "Library/Mail"));
  EXPECT_FALSE(merge::isPartOfDefaultBackupSet("localbackupset", "Library/Mail"));
  EXPECT_TRUE(merge::isPartOfDefaultBackupSet("localbackupset", "Library"));
  EXPECT_FALSE(merge::isPartOfDefaultBackupSet("DefaultBackupSet", "Documents"));
  EXPECT_FALSE(merge::isPartOfDefaultBackupSet("defaultbackupset", "Movies"));
}

}  // namespace
}  // namespace tarsel::test
