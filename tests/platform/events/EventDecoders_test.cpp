// The decoders of what inotify and fanotify descriptors return: records built
// byte by byte, including lengths that lie, names without an end and blocks
// cut inside a record.
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>

#include <cstring>

#include "platform/events/FanotifyDecoder.h"
#include "platform/events/InotifyDecoder.h"

namespace tarsel {
namespace {

using Bytes = std::vector<unsigned char>;

// Appends the bytes of a value in host order, the order the kernel uses in these records. T sets
// the width on the wire, so callers spell it out wherever the argument's own type would be wrong:
// a plain 24 would be put as four bytes, where the fanotify metadata length takes two.
template <typename T>
void put(Bytes& b, T v) {
  const auto* p = reinterpret_cast<const unsigned char*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

// One inotify record; `len` is what the header claims, `name` what follows.
Bytes inotify(int wd, std::uint32_t mask, std::uint32_t cookie, std::string name, std::uint32_t len) {
  Bytes b;
  // The fields follow struct inotify_event: watch, mask, cookie and length, four bytes each, so
  // the header is 16 bytes and the name starts right behind it.
  put<std::int32_t>(b, wd);
  put(b, mask);
  put(b, cookie);
  put(b, len);
  b.insert(b.end(), name.begin(), name.end());
  return b;
}
Bytes inotify(int wd, std::uint32_t mask, std::uint32_t cookie, const std::string& name) {
  std::string padded = name;
  // Rounds up to the next multiple of 16 and leaves at least one NUL: "a.txt" becomes 16 bytes, a
  // name of 16 characters would become 32. An empty name still gets 16 NULs, so a record with
  // length zero needs the five-argument form.
  padded.resize((name.size() / 16 + 1) * 16, '\0');
  return inotify(wd, mask, cookie, padded, static_cast<std::uint32_t>(padded.size()));
}

// Takes the left side by value, so a chain of records can be joined without changing a named block
// such as `good`, which the tests use several times.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(InotifyDecoder, LengthsAndNamesAreChecked) {
  const Bytes good = inotify(1, IN_CREATE, 0, "a.txt");
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t records;
    bool truncated;
    std::size_t refused;
  };
  // Two failures are kept apart. A refused record has a usable length, so decoding goes on behind
  // it: "abcd" with length 4 fills its field without a NUL, yet the good record after it still
  // counts. A truncated block has no next boundary to go to: a claim of 400 bytes with 3 present,
  // or 3 bytes where a header needs 16, ends the decoding and keeps the records before it.
  const Case cases[] = {
      {"two whole records", good + inotify(1, IN_DELETE, 0, "b"), 2, false, 0},
      {"a name without its end", inotify(1, IN_CREATE, 0, "abcd", 4) + good, 1, false, 1},
      {"a length past the block", good + inotify(1, IN_CREATE, 0, "abc", 400), 1, true, 0},
      {"a block cut in a header", good + Bytes{1, 2, 3}, 1, true, 0},
      {"a record without a name", inotify(1, IN_Q_OVERFLOW, 0, "", 0), 1, false, 0},
      {"nothing", Bytes{}, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto block = decodeInotifyBlock(c.bytes);
    EXPECT_EQ(block.records.size(), c.records);
    EXPECT_EQ(block.truncated, c.truncated);
    EXPECT_EQ(block.refused, c.refused);
  }
  // The name ends at its first NUL, so the eleven padding bytes must not show up in it.
  EXPECT_EQ(decodeInotifyBlock(good).records.at(0).name, "a.txt");
}

TEST(InotifyDecoder, TranslationPairsMovesAndFollowsRenamedFolders) {
  InotifyWatchTable table;
  table.add(1, "/w");
  table.add(2, "/w/d");
  table.add(3, "/w/d/sub");
  std::vector<std::string> appeared;
  std::vector<int> left;
  // The order matters, since each record is read against the table as the records before it left
  // it. "f" is reported under /w/d because it precedes the rename, and "g" under /w/e/sub because
  // it follows. Cookie 7 joins the two halves of one move, while 8 and 9 have one half each and
  // come out with an empty target or an empty source. Watch 9 is not in the table, so its record
  // yields nothing.
  const auto block = decodeInotifyBlock(
      inotify(1, IN_CREATE | IN_ISDIR, 0, "new") + inotify(2, IN_CLOSE_WRITE, 0, "f") +
      inotify(1, IN_MOVED_FROM | IN_ISDIR, 7, "d") + inotify(1, IN_MOVED_TO | IN_ISDIR, 7, "e") +
      inotify(3, IN_ATTRIB, 0, "g") + inotify(1, IN_MOVED_FROM, 8, "out") + inotify(1, IN_MOVED_TO, 9, "in") +
      inotify(9, IN_DELETE, 0, "unknown-watch") + inotify(1, IN_Q_OVERFLOW, 0, ""));
  // The first callback is told of a folder that appeared and returns events for what is already in
  // it; these are placed directly behind the folder's own event. The second is told of each watch
  // that is dropped.
  const auto events = table.translate(
      block.records,
      [&](const std::string& folder) {
        appeared.push_back(folder);
        return std::vector<FileSystemEvent>{{0, folder + "/inside", "", 0}};
      },
      [&](int wd) { left.push_back(wd); });
  const std::vector<FileSystemEvent> want = {
      {7, "/w/new", "", 0},  {0, "/w/new/inside", "", 0}, {4, "/w/d/f", "", 0}, {3, "/w/d", "/w/e", 0},
      {2, "/w/e/sub/g", "", 0}, {3, "/w/out", "", 0},     {3, "", "/w/in", 0},  {999, "", "", 0},
  };
  EXPECT_EQ(events, want);
  EXPECT_EQ(appeared, std::vector<std::string>{"/w/new"});
  // Watch 3 was never named in the move; its path changed because it lies below the renamed /w/d.
  EXPECT_EQ(*table.folderOf(3), "/w/e/sub");
  // A folder moved out is watched no more.
  const auto out = table.translate(decodeInotifyBlock(inotify(1, IN_MOVED_FROM | IN_ISDIR, 5, "e")).records, nullptr,
                                   [&](int wd) { left.push_back(wd); });
  EXPECT_EQ(out, (std::vector<FileSystemEvent>{{3, "/w/e", "", 0}}));
  // The list has been collecting since the first block, so this also shows that neither the rename
  // inside the tree nor the move of the unwatched "out" dropped a watch. Moving out /w/e drops its
  // own watch 2 and watch 3 below it.
  EXPECT_EQ(left, (std::vector<int>{2, 3}));
  EXPECT_EQ(table.folderOf(2), nullptr);
}

// What is done in a folder after it was moved out of the watched tree is
// outside the tree, also when it is read in the same block as the move; a
// folder renamed within the tree is followed by the records after it.
TEST(InotifyDecoder, ChangesInAFolderMovedOutInTheSameBlockAreNotReported) {
  InotifyWatchTable table;
  table.add(1, "/w");
  table.add(2, "/w/deep");
  table.add(3, "/w/deep/er");
  table.add(4, "/w/d");
  std::vector<int> left;
  // Cookie 5 has no second half in the block, so "deep" has left the tree and the creation seen by
  // watch 3 gives no event. Cookie 6 is paired, so watch 4 goes on under the new name and "c" is
  // reported as /w/e/c. The closing IN_IGNORED comes for a watch already dropped and must not be
  // announced again.
  const auto events = table.translate(
      decodeInotifyBlock(inotify(1, IN_MOVED_FROM | IN_ISDIR, 5, "deep") + inotify(3, IN_CREATE, 0, "not-watched") +
                         inotify(1, IN_MOVED_FROM | IN_ISDIR, 6, "d") + inotify(1, IN_MOVED_TO | IN_ISDIR, 6, "e") +
                         inotify(4, IN_CREATE, 0, "c") + inotify(3, IN_IGNORED, 0, ""))
          .records,
      nullptr, [&](int wd) { left.push_back(wd); });
  const std::vector<FileSystemEvent> want = {
      {3, "/w/deep", "", 0}, {3, "/w/d", "/w/e", 0}, {0, "/w/e/c", "", 0}};
  EXPECT_EQ(events, want);
  EXPECT_EQ(left, (std::vector<int>{2, 3}));
  EXPECT_EQ(table.folderOf(3), nullptr);
  EXPECT_EQ(*table.folderOf(4), "/w/e");
}

// One fanotify event with its information records.
Bytes fanEvent(std::uint64_t mask, std::int32_t pid, const std::vector<Bytes>& infos, std::uint8_t version = 3) {
  Bytes body;
  for (const auto& i : infos) body = body + i;
  Bytes b;
  // The total covers the fixed metadata and all information records: 4 + 1 + 1 + 2 + 8 + 4 + 4 =
  // 24 bytes, then the body. The decoder finds the next event by this number.
  put<std::uint32_t>(b, static_cast<std::uint32_t>(24 + body.size()));
  b.push_back(version);
  b.push_back(0);
  put<std::uint16_t>(b, 24);
  put(b, mask);
  // No open descriptor comes with the event (FAN_NOFD); the file is named by the information
  // records instead.
  put<std::int32_t>(b, -1);
  put(b, pid);
  return b + body;
}

// Builds one information record: a 4-byte header, the file system id as two integers, a file
// handle of 8 equal bytes, then the name. The repeated handle byte lets a test's resolver tell
// folders apart by looking at one byte.
Bytes fid(std::uint8_t type, std::uint8_t handleByte, const std::string& name, bool terminate = true) {
  Bytes body;
  put<std::int32_t>(body, 11);
  put<std::int32_t>(body, 22);
  put<std::uint32_t>(body, 8);  // handle bytes
  put<std::int32_t>(body, 1);   // handle type
  for (int i = 0; i < 8; ++i) body.push_back(handleByte);
  body.insert(body.end(), name.begin(), name.end());
  // The padding below also writes zeros, so leaving out the terminator works just for names that
  // already end on a multiple of four. "abcd" does: 24 + 4 = 28 bytes and no padding. With "a" the
  // body grows from 24 to 26 and is padded to 28, which gives a record of 32 bytes.
  if (terminate) body.push_back(0);
  while ((body.size() + 4) % 4) body.push_back(0);
  Bytes b;
  b.push_back(type);
  b.push_back(0);
  put<std::uint16_t>(b, static_cast<std::uint16_t>(4 + body.size()));
  return b + body;
}

TEST(FanotifyDecoder, EventsOfEachKindThroughTheResolver) {
  const auto block = decodeFanotifyBlock(
      fanEvent(FAN_CREATE, 10, {fid(FAN_EVENT_INFO_TYPE_DFID_NAME, 1, "a")}) +
      fanEvent(FAN_CREATE | FAN_ONDIR, 11, {fid(FAN_EVENT_INFO_TYPE_DFID_NAME, 1, "d")}) +
      fanEvent(FAN_CLOSE_WRITE | FAN_ATTRIB, 12, {fid(FAN_EVENT_INFO_TYPE_DFID_NAME, 2, "f")}) +
      fanEvent(FAN_RENAME, 13,
               {fid(FAN_EVENT_INFO_TYPE_OLD_DFID_NAME, 1, "x"), fid(FAN_EVENT_INFO_TYPE_NEW_DFID_NAME, 2, "y")}) +
      fanEvent(FAN_DELETE, 14, {fid(FAN_EVENT_INFO_TYPE_DFID_NAME, 3, "gone")}) +
      fanEvent(FAN_DELETE, 15, {fid(FAN_EVENT_INFO_TYPE_DFID_NAME, 1, "../escape")}) +
      fanEvent(FAN_Q_OVERFLOW, 0, {}));
  EXPECT_FALSE(block.truncated);
  // All seven events decode, "../escape" among them; it is the translation that leaves it out, as
  // it does the event whose folder cannot be resolved.
  EXPECT_EQ(block.refused, 0u);
  const auto events = translateFanotify(block.records, [](const FanotifyName& n) -> std::optional<std::string> {
    // Checking both halves of the id makes every path below depend on the decoder having passed
    // the file system id on unchanged.
    if (n.fsid[0] != 11 || n.fsid[1] != 22) return std::nullopt;
    if (n.handle.at(0) == 1) return std::string("/w");
    if (n.handle.at(0) == 2) return std::string("/w/sub");
    return std::nullopt;  // a folder that is gone
  });
  // One record may carry several changes: FAN_CLOSE_WRITE with FAN_ATTRIB gives two events for the
  // same file. A rename takes its old and new folder from separate information records, and the
  // process id travels in the last field.
  const std::vector<FileSystemEvent> want = {
      {0, "/w/a", "", 10},      {7, "/w/d", "", 11}, {2, "/w/sub/f", "", 12}, {4, "/w/sub/f", "", 12},
      {3, "/w/x", "/w/sub/y", 13}, {999, "", "", 0},
  };
  EXPECT_EQ(events, want);
}

TEST(FanotifyDecoder, MalformedEventsAreRefusedOrEndTheBlock) {
  const Bytes good = fanEvent(FAN_CREATE, 10, {fid(FAN_EVENT_INFO_TYPE_DFID_NAME, 1, "a")});
  Bytes longHandle = fid(FAN_EVENT_INFO_TYPE_DFID_NAME, 1, "a");
  // Byte 12 is the low byte of the handle length on a little-endian machine, behind the 4-byte
  // header and the 8-byte file system id.
  longHandle[12] = 200;  // handle bytes past the record
  Bytes shortInfo = fid(FAN_EVENT_INFO_TYPE_DFID_NAME, 1, "a");
  shortInfo[2] = 2;  // a record length below its header
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t records;
    bool truncated;
    std::size_t refused;
  };
  // A fault inside an event refuses that event alone, because the outer length still leads to the
  // next one. The cut case keeps 30 of the second event's 56 bytes: its 24-byte metadata is whole,
  // but the length in it runs past the block, so decoding stops there.
  const Case cases[] = {
      {"whole", good + good, 2, false, 0},
      {"a name without its end", fanEvent(FAN_CREATE, 1, {fid(FAN_EVENT_INFO_TYPE_DFID_NAME, 1, "abcd", false)}) + good,
       1, false, 1},
      {"a handle longer than its record", fanEvent(FAN_CREATE, 1, {longHandle}) + good, 1, false, 1},
      {"an information length below its header", fanEvent(FAN_CREATE, 1, {shortInfo}) + good, 1, false, 1},
      {"another version", fanEvent(FAN_CREATE, 1, {}, 2) + good, 1, false, 1},
      {"cut inside an event", good + Bytes(good.begin(), good.begin() + 30), 1, true, 0},
      {"cut inside a header", good + Bytes{1, 2, 3}, 1, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto block = decodeFanotifyBlock(c.bytes);
    EXPECT_EQ(block.records.size(), c.records);
    EXPECT_EQ(block.truncated, c.truncated);
    EXPECT_EQ(block.refused, c.refused);
  }
}

}  // namespace
}  // namespace tarsel
