/*
 * Exercises the array helpers in three areas: queue operations on ordinary containers, keyed
 * archives written to disk and read back, and path filters by prefix and by mount. The archive
 * tests write a list under a key inside a temporary root, then read it with the same or another
 * key and compare. Item covers elements that encode themselves, ArchiveValue lists cover the
 * untyped route. Failure is expected as a false or absent result, with the reason in a Status when
 * the caller passes one.
 */
#include "foundation/collections/ArrayExtensions.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>

#include "platform/mounts/FakeMountTable.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

// Element type for the typed archive calls. It supplies a class name for the archive and the pair
// of functions that turn it into named fields and back.
struct Item {
  static constexpr std::string_view kArchiveClassName = "TarselScheduleItem";
  std::int64_t frequency = 0;
  std::string username;
  bool notifyOnFailure = false;
  void encodeWithCoder(ArchivedObject& c) const {
    c.encodeInteger(frequency, "frequency");
    c.encodeObject(Value(username), "username");
    c.encodeBool(notifyOnFailure, "notifyOnFailure");
  }
  // Reads the three keys that encodeWithCoder writes, in the order the fields are declared,
  // because the braces fill them by position. Renaming a key on one side only breaks the round
  // trip.
  static Item initWithCoder(const ArchivedObject& c) {
    return Item{c.decodeIntegerForKey("frequency"), c.decodeStringForKey("username"),
                c.decodeBoolForKey("notifyOnFailure")};
  }
  // Compares member by member, so a field added later joins the round-trip check by itself and has
  // to be encoded and decoded as well.
  bool operator==(const Item&) const = default;
};

// Masks off the file type and keeps the permission, setuid, setgid and sticky bits, so a regular
// file with st_mode 0100644 gives 0644. A failed stat gives 0, which matches none of the modes
// expected here.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(ArrayExtensions, QueueIsFirstInFirstOut) {
  std::vector<Value> requests;
  ArrayExtensions::enqueueObject(requests, Value("first"));
  ArrayExtensions::enqueueObject(requests, Value("second"));
  EXPECT_EQ(ArrayExtensions::dequeueObject(requests), Value("first"));
  // Added while "second" is still waiting, so the queue becomes second, third. The new element
  // must not overtake the older one.
  ArrayExtensions::enqueueObject(requests, Value("third"));
  EXPECT_EQ(ArrayExtensions::dequeueObject(requests), Value("second"));
  EXPECT_EQ(ArrayExtensions::dequeueObject(requests), Value("third"));
  EXPECT_EQ(ArrayExtensions::dequeueObject(requests), std::nullopt);
  EXPECT_TRUE(requests.empty());

  // The same two calls must work on a deque of strings, this time starting with a removal from an
  // empty container.
  std::deque<std::string> names;
  EXPECT_EQ(ArrayExtensions::dequeueObject(names), std::nullopt);
  ArrayExtensions::enqueueObject(names, std::string("a"));
  EXPECT_EQ(ArrayExtensions::dequeueObject(names), "a");
}

TEST(ArrayExtensions, ArchivedFileRoundTripsUnderItsRootKey) {
  test::TempRoot root;
  const std::string path = root.at("/var/lib/tarsel/Schedules.plist");
  const std::vector<Item> items{{2, "alice", true}, {5, "None", false}};
  Status why;
  ASSERT_TRUE(ArrayExtensions::writeToArchivedFile(items, path, "Schedules", 0644, &why)) << why.message();
  EXPECT_EQ(modeOf(path), 0644u);

  auto back = ArrayExtensions::initWithContentsOfArchivedFile<Item>(path, "Schedules");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, items);

  // Read with another key: the archive holds nothing there.
  auto other = ArrayExtensions::initWithContentsOfArchivedFile(path, "Jobs");
  // A key the archive lacks is a successful read of an empty array, not a failure. Callers who
  // must tell the two apart look at the presence of the result first, then at its size.
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST(ArrayExtensions, PlainValuesRoundTripToo) {
  test::TempRoot root;
  const std::string path = root.at("/tmp/list");
  // Mixes a text, a number and a nested dictionary, so the comparison after the read also covers
  // the kind of each element.
  ArchiveValue::Array list{ArchiveValue(Value("/home/a/Documents")), ArchiveValue(Value(42)),
                           ArchiveValue(Value::makeDictionary({{"k", true}}))};
  ASSERT_TRUE(ArrayExtensions::writeToArchivedFile(list, path, "Paths"));
  auto back = ArrayExtensions::initWithContentsOfArchivedFile(path, "Paths");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
}

TEST(ArrayExtensions, TheModeIsSetWhateverTheUmask) {
  test::TempRoot root;
  const std::string path = root.at("/tmp/private");
  // Under umask 0077 a file created with mode 0664 would end up as 0600. Finding 0664 afterwards
  // shows that the mask had no say.
  const mode_t old = ::umask(0077);
  // The result is kept and asserted later, because a failed ASSERT leaves the test at once and the
  // umask, which belongs to the whole process, would stay changed.
  const bool ok = ArrayExtensions::writeToArchivedFile(ArchiveValue::Array{}, path, "Schedules", 0664);
  ::umask(old);
  ASSERT_TRUE(ok);
  EXPECT_EQ(modeOf(path), 0664u);
}

TEST(ArrayExtensions, FailedWriteKeepsThePreviousFileAndSaysWhy) {
  test::TempRoot root;
  const std::string path = root.at("/tmp/jobs");
  ASSERT_TRUE(ArrayExtensions::writeToArchivedFile(std::vector<Item>{{1, "kept", false}}, path, "Schedules"));
  const std::string before = root.readFile("/tmp/jobs");

  Status why;
  // The explicit length 8 counts three letters, the NUL and four letters. Without it the string
  // would stop at "bad" and the element would hold no NUL for the write to refuse.
  EXPECT_FALSE(ArrayExtensions::writeToArchivedFile(std::vector<Item>{{1, std::string("bad\0name", 8), false}}, path,
                                                    "Schedules", 0644, &why));
  EXPECT_FALSE(why.isOk());
  EXPECT_EQ(root.readFile("/tmp/jobs"), before);
  // A missing parent folder makes the write fail; it is not created on the way. No Status is
  // passed, so the reason is optional.
  EXPECT_FALSE(ArrayExtensions::writeToArchivedFile(ArchiveValue::Array{}, root.at("/no/such/dir/file"), "k"));
}

TEST(ArrayExtensions, UnreadableOrUndecodableFilesReadAsNothing) {
  test::TempRoot root;
  root.writeFile("/tmp/garbage", "this is not an archive");
  root.writeFile("/tmp/plainplist",
                 "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>b</string></dict></plist>");
  // Two valid archives under the same key, one of Item objects and one of plain text. They serve
  // the typed reads at the end and stay out of the table, where every row must fail.
  ASSERT_TRUE(ArrayExtensions::writeToArchivedFile(std::vector<Item>{{1, "x", false}}, root.at("/tmp/items"), "Schedules"));
  ASSERT_TRUE(ArrayExtensions::writeToArchivedFile(ArchiveValue::Array{ArchiveValue(Value("text"))},
                                                   root.at("/tmp/texts"), "Schedules"));
  // The object under the key is not an array.
  auto single = KeyedArchive::archivedData(ArchiveValue(Value("lonely")), "Schedules");
  ASSERT_TRUE(single);
  root.writeFile("/tmp/single", *single);

  struct Case {
    std::string path;
    // Labels the row in the test output; it is not compared with the text of the Status.
    const char* why;
  };
  const std::vector<Case> cases = {
      {"", "no path"},
      {root.at("/tmp/missing"), "missing file"},
      {root.at("/tmp/garbage"), "not a property list"},
      {root.at("/tmp/plainplist"), "a plist that is not a keyed archive"},
      {root.at("/tmp/single"), "the key holds no array"},
  };
  for (const auto& c : cases) {
    // A new Status for each row, so that a reason left by an earlier row cannot satisfy the check.
    Status why;
    EXPECT_FALSE(ArrayExtensions::initWithContentsOfArchivedFile(c.path, "Schedules", &why)) << c.why;
    EXPECT_FALSE(why.isOk()) << c.why;
  }
  // Elements of the wrong kind fail the typed read as a whole.
  EXPECT_FALSE(ArrayExtensions::initWithContentsOfArchivedFile<Item>(root.at("/tmp/texts"), "Schedules"));
  // The same key and the same typed read succeed when the elements are Items, so the failure above
  // comes from the kind of element.
  EXPECT_TRUE(ArrayExtensions::initWithContentsOfArchivedFile<Item>(root.at("/tmp/items"), "Schedules"));
}

TEST(ArrayExtensions, ObjectsWithPrefix) {
  const std::vector<std::string> paths{"/home/a/x", "/home/ab/y", "/srv/z", "/home/a"};
  // The prefix is compared as text, not by path component, so "/home/ab/y" also matches "/home/a".
  // Matches keep their input order.
  EXPECT_EQ(ArrayExtensions::objectsWithPrefix(paths, "/home/a"),
            (std::vector<std::string>{"/home/a/x", "/home/ab/y", "/home/a"}));
  EXPECT_EQ(ArrayExtensions::objectsWithPrefix(paths, "/nothing"), std::vector<std::string>{});
  EXPECT_EQ(ArrayExtensions::objectsWithPrefix({}, "/"), std::vector<std::string>{});
}

TEST(ArrayExtensions, FilterRemovableMediaDropsMediaNetworkAndMissingPaths) {
  test::TempRoot root;
  // These folders really exist on disk, while "/home/a/gone" is not among them and so represents
  // the missing path.
  for (const char* folder : {"/home/a/Documents", "/media/usb/data", "/media/usb2/photos", "/mnt/nas/share"})
    std::filesystem::create_directories(root.at(folder));
  FakeMountTable mounts;
  mounts.roots = {root.at("/media"), root.at("/mnt")};
  mounts.add("/", "ext4", "/dev/sda1");
  mounts.add(root.at("/media/usb"), "vfat", "/dev/sdb1", MountEntry::Kind::Removable);
  // Lies under a media root but is marked Local, so being below "/media" is not enough to drop a
  // path.
  mounts.add(root.at("/media/usb2"), "ext4", "/dev/sdc1", MountEntry::Kind::Local);
  mounts.add(root.at("/mnt/nas"), "nfs4", "nas:/export", MountEntry::Kind::Network);

  std::vector<std::string> paths{root.at("/home/a/Documents"), root.at("/media/usb/data"),  root.at("/media/usb"),
                                 root.at("/media/usb2/photos"), root.at("/mnt/nas/share"), root.at("/home/a/gone")};
  ArrayExtensions::filterRemovableMediaFilePaths(paths, mounts);
  // Documents stays on the root mount and photos on the Local one. The usb mount point and its
  // data folder go as Removable, the share as Network, and "gone" because it does not exist. The
  // survivors keep their order in the same vector.
  EXPECT_EQ(paths, (std::vector<std::string>{root.at("/home/a/Documents"), root.at("/media/usb2/photos")}));
}

TEST(ArrayExtensions, FilterRemovableMediaDropsAPathNoMountHolds) {
  test::TempRoot root;
  FakeMountTable mounts;  // no mounts at all: nothing can be queried
  std::vector<std::string> paths{root.at("/home")};
  ArrayExtensions::filterRemovableMediaFilePaths(paths, mounts);
  EXPECT_TRUE(paths.empty());
}

}  // namespace
}  // namespace tarsel
