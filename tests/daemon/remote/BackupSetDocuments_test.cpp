// The documents beside a backup set: display order, entry details, size
// lists, the console's size details and its form of startup-volume paths.
#include "daemon/remote/settings/BackupSetDocuments.h"

#include <gtest/gtest.h>

#include <map>

namespace tarsel::test {
namespace {

namespace docs = remote::BackupSetDocuments;
using Kind = docs::EntryKind;
using Paths = std::vector<std::string>;

Value dict(std::initializer_list<std::pair<const std::string, Value>> items) { return Value::makeDictionary(items); }

// Folders: "/", the volume /media/USB, /h/Zeta, /h/alpha; files: /h/b.txt, /h/B.txt.
Kind kindOf(const std::string& path) {
  // Paths that are not listed count as missing, so the tests can use names such as "/h/gone"
  // without adding them here.
  static const std::map<std::string, Kind> known{{"/", Kind::Folder},        {"/media/USB", Kind::Folder},
                                                 {"/h/Zeta", Kind::Folder},  {"/h/alpha", Kind::Folder},
                                                 {"/h/b.txt", Kind::File},   {"/h/B.txt", Kind::File},
                                                 {"/media/Gone", Kind::Missing}};
  const auto it = known.find(path);
  return it == known.end() ? Kind::Missing : it->second;
}

TEST(BackupSetDocuments, TheOrderPutsVolumeRootsThenFoldersThenTheRestEachIgnoringCase) {
  // Ignoring case puts alpha before Zeta, where plain byte order would do the opposite. The two
  // b.txt names are equal without case, and "/h/B.txt" comes first although it was given last of
  // the two.
  const Paths given{"/h/b.txt", "/missing", "/h/Zeta", "/media/USB", "/h/alpha", "/", "/h/B.txt", "/media/Gone"};
  // A volume root that is not there is no folder: it goes with the rest.
  EXPECT_EQ(docs::dedupOrder(given, {"/", "/media/USB", "/media/Gone"}, kindOf),
            (Paths{"/", "/media/USB", "/h/alpha", "/h/Zeta", "/h/B.txt", "/h/b.txt", "/media/Gone", "/missing"}));
  // Without volumes a folder is a folder; duplicates count once.
  EXPECT_EQ(docs::dedupOrder({"/media/USB", "/h/b.txt", "/h/b.txt"}, {}, kindOf), (Paths{"/media/USB", "/h/b.txt"}));
}

TEST(BackupSetDocuments, TheDedupDocumentsKeepWhatIsKnownAndDescribeWhatIsNew) {
  // Each old document also holds "/gone", which is not in the new set and must vanish from the
  // results. One size is a number, to show that sizes come out as text.
  const Value oldSizes = dict({{"/h/Zeta", Value("12")}, {"/h/b.txt", Value(std::int64_t{7})}, {"/gone", Value("3")}});
  const Value oldDetails =
      dict({{"/h/Zeta", dict({{"IsFile", Value("0")}, {"fileSize", Value("1 KB")}, {"fileCount", Value(4)}})},
            {"/gone", dict({{"IsFile", Value("1")}})}});
  const auto d = docs::dedupDocuments({"/", "/h/Zeta", "/h/b.txt", "/missing"}, oldSizes, oldDetails, kindOf);
  EXPECT_EQ(d.order, dict({{"0", Value("/")}, {"1", Value("/h/Zeta")}, {"2", Value("/h/b.txt")}, {"3", Value("/missing")}}));
  // Known details are carried over whole, with size and count. A new path gets just its IsFile,
  // and one that cannot be found gets an empty dictionary, as its kind is unknown.
  EXPECT_EQ(d.details, dict({{"/", dict({{"IsFile", Value("0")}})},
                             {"/h/Zeta", *oldDetails.get("/h/Zeta")},
                             {"/h/b.txt", dict({{"IsFile", Value("1")}})},
                             {"/missing", Value::makeDictionary()}}));
  // The number 7 becomes "7", and paths without an old size start at "0".
  EXPECT_EQ(d.sizes, dict({{"/", Value("0")}, {"/h/Zeta", Value("12")}, {"/h/b.txt", Value("7")}, {"/missing", Value("0")}}));
}

TEST(BackupSetDocuments, LocalSizesGiveVolumesTheirUsedSpaceAndTheSecondListTheSameKeys) {
  const Value old = dict({{"/h/Zeta", Value("5 MB")}, {"/gone", Value("1 KB")}, {"/", Value("1")}});
  // An empty result means that the path is no volume, and its old size is used instead.
  const auto used = [](const std::string& path) -> std::optional<std::uint64_t> {
    if (path == "/") return 4096;
    return std::nullopt;
  };
  const Value sizes = docs::localSizes({"/", "/h/Zeta", "/h/new"}, old, used);
  // The volume's measured 4096 wins over the old "1", the folder keeps "5 MB", and a new path
  // shows "--" until a size is known.
  EXPECT_EQ(sizes, dict({{"/", Value("4096")}, {"/h/Zeta", Value("5 MB")}, {"/h/new", Value("--")}}));

  const Value second = dict({{"/h/Zeta", Value("5 MB")}, {"/gone", Value("1 KB")}});
  // The second list drops "/gone" and takes the missing entries from the first, so both hold the
  // same keys.
  EXPECT_EQ(docs::withKeysOf(second, sizes),
            dict({{"/", Value("4096")}, {"/h/Zeta", Value("5 MB")}, {"/h/new", Value("--")}}));
  // No value means that nothing has to be written. An absent list is not the same as an empty one:
  // it still yields an empty dictionary in the next check.
  EXPECT_FALSE(docs::withKeysOf(sizes, sizes).has_value());
  EXPECT_EQ(docs::withKeysOf(Value(), dict({})), Value::makeDictionary());
}

TEST(BackupSetDocuments, SizeDetailsAsTheConsoleShowsThem) {
  const auto row = [](const char* path, const char* size, const char* count) {
    return dict({{"path", Value(path)}, {"size", Value(size)}, {"count", Value(count)}});
  };
  // A de-duplicating account's online set: its entry details.
  const Value details = dict({{"/h/Zeta", dict({{"IsFile", Value("0")}, {"fileSize", Value("1 KB")}, {"fileCount", Value(4)}})},
                              {"/h/b.txt", dict({{"IsFile", Value("1")}})},
                              {"/h/gone", dict({{"IsFile", Value("0")}})},
                              {"/h/lost.txt", dict({{"IsFile", Value("1")}})}});
  // The input holds plain pointers, so the details must stay alive until sizeDetails returns.
  docs::SizeDetailsInput dedup;
  dedup.dedupDetails = &details;
  dedup.kindOf = kindOf;
  // A folder that exists gets a closing slash. An existing entry without a size is "scanning"; for
  // a missing one the stored IsFile decides between the folder and the file wording.
  EXPECT_EQ(docs::sizeDetails(dedup),
            Value::makeArray({row("/h/Zeta/", "1 KB", "4"), row("/h/b.txt", "scanning", "scanning"),
                              row("/h/gone", "Folder is missing", "Folder is missing"),
                              row("/h/lost.txt", "File is missing", "File is missing")}));
  // Any other set: its size list.
  const Value list = dict({{"/", Value("--")}, {"/h/b.txt", Value("2 KB")}, {"/h/gone", Value("3")},
                           {"/h/Zeta", dict({{"fileSize", Value(9)}})}});
  docs::SizeDetailsInput other;
  other.sizeList = &list;
  other.kindOf = kindOf;
  // Changes the displayed path alone. The kind is still looked up by the real path, as kindOf
  // knows nothing below "/Volumes".
  other.shown = [](const std::string& path) {
    return docs::addCurrentVolumePathComponent(path, "Computer", {"/media"});
  };
  // A size of "--" and a value that is a dictionary are both shown as empty. A size list does not
  // record the kind, so a missing entry gets the wording that covers both.
  EXPECT_EQ(docs::sizeDetails(other),
            Value::makeArray({row("/Volumes/Computer/", "", ""), row("/Volumes/Computer/h/Zeta/", "", ""),
                              row("/Volumes/Computer/h/b.txt", "2 KB", ""),
                              row("/Volumes/Computer/h/gone", "File/Folder is missing", "File/Folder is missing")}));
}

// Paths on the startup volume get the volume's name in front; those at or below a mount folder do
// not. The comparison goes by whole components, so "/mntx/a" is not taken for something in "/mnt".
// An empty path stays empty, and "//" gives a single closing slash.
TEST(BackupSetDocuments, StartupVolumePathForms) {
  struct Case {
    const char* path;
    const char* shown;
  };
  const Case cases[] = {
      {"//", "/Volumes/Computer/"},
      {"/", "/Volumes/Computer/"},
      {"/home/alice/Documents/", "/Volumes/Computer/home/alice/Documents/"},
      {"/home/alice/missing.txt", "/Volumes/Computer/home/alice/missing.txt"},
      {"/media/alice/USB/x", "/media/alice/USB/x"},  // a volume stays as it is
      {"/mnt", "/mnt"},
      {"/mntx/a", "/Volumes/Computer/mntx/a"},  // not inside /mnt
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(docs::addCurrentVolumePathComponent(c.path, "Computer", {"/media", "/run/media", "/mnt"}), c.shown)
        << c.path;
  // The prefix has no closing slash, because the path that follows brings its own.
  EXPECT_EQ(docs::startupVolumePrefix("Computer"), "/Volumes/Computer");
}

}  // namespace
}  // namespace tarsel::test
