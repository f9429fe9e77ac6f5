/*
 * Turns the raw bytes of one fanotify read into file events in two stages. decodeFanotifyBlock()
 * walks the bytes event by event and copies masks, handles and names into records, so nothing in
 * its result points back into the buffer. translateFanotify() then asks the caller's resolver for
 * each folder's path and builds events in record order. Between the two stages the caller has to
 * close the descriptors that records may carry, because neither stage does.
 */
#include "platform/events/FanotifyDecoder.h"

#include <sys/fanotify.h>

#include <cstring>

namespace tarsel {

namespace {

template <typename T>
T read(const unsigned char* p) {
  // Copying avoids a misaligned load: the decoder reads at whatever offset the lengths lead to,
  // which need not suit T.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// fanotify_event_metadata: event_len u32, vers u8, reserved u8,
// metadata_len u16, mask u64, fd s32, pid s32.
constexpr std::size_t kMetadata = 24;
// fanotify_event_info_header: info_type u8, pad u8, len u16.
constexpr std::size_t kInfoHeader = 4;
// fsid (2 x s32), then file_handle: handle_bytes u32, handle_type s32.
constexpr std::size_t kFidHead = 8 + 8;

bool hasName(std::uint8_t type) {
  return type == FAN_EVENT_INFO_TYPE_DFID_NAME || type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
         type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME;
}

bool isFid(std::uint8_t type) {
  return hasName(type) || type == FAN_EVENT_INFO_TYPE_FID || type == FAN_EVENT_INFO_TYPE_DFID;
}

// One information record; false when it is malformed.
bool decodeInfo(const unsigned char* p, std::size_t len, FanotifyRecord& record) {
  const std::uint8_t type = p[0];
  if (!isFid(type)) return true;  // pidfd, error and future kinds: skipped by their length
  if (len < kInfoHeader + kFidHead) return false;
  FanotifyName n;
  n.infoType = type;
  n.fsid = {read<std::int32_t>(p + 4), read<std::int32_t>(p + 8)};
  const std::uint32_t handleBytes = read<std::uint32_t>(p + 12);
  n.handleType = read<std::int32_t>(p + 16);
  const std::size_t afterHead = kInfoHeader + kFidHead;
  // The length check above keeps len - afterHead from wrapping below zero; handleBytes comes from
  // the input and is compared before it is used as an offset.
  if (handleBytes > len - afterHead) return false;
  n.handle.assign(p + afterHead, p + afterHead + handleBytes);
  if (hasName(type)) {
    const auto* name = reinterpret_cast<const char*>(p + afterHead + handleBytes);
    // With an 8-byte handle the name starts at byte 4 + 16 + 8 = 28, so a record of length 36
    // leaves room for 8 bytes: "a.txt", its NUL and two more bytes, which the copy up to the first
    // NUL leaves out.
    const std::size_t room = len - afterHead - handleBytes;
    const void* nul = std::memchr(name, 0, room);
    if (!nul) return false;
    n.name.assign(name, static_cast<const char*>(nul));
  }
  record.names.push_back(std::move(n));
  return true;
}

const FanotifyName* find(const FanotifyRecord& r, std::uint8_t type) {
  for (const auto& n : r.names)
    if (n.infoType == type) return &n;
  return nullptr;
}

}  // namespace

FanotifyBlock decodeFanotifyBlock(std::span<const unsigned char> bytes) {
  FanotifyBlock block;
  std::size_t off = 0;
  while (off < bytes.size()) {
    const std::size_t left = bytes.size() - off;
    if (left < kMetadata) {
      block.truncated = true;
      break;
    }
    const unsigned char* p = bytes.data() + off;
    const std::uint32_t eventLen = read<std::uint32_t>(p);
    const std::uint8_t version = p[4];
    const std::uint16_t metadataLen = read<std::uint16_t>(p + 6);
    if (eventLen < kMetadata || eventLen > left) {
      block.truncated = true;
      break;
    }
    // Moves on before the event's contents are checked, so a refused event is skipped by its
    // length and the next one is still decoded.
    off += eventLen;
    FanotifyRecord record;
    record.mask = read<std::uint64_t>(p + 8);
    record.fd = read<std::int32_t>(p + 16);
    record.pid = read<std::int32_t>(p + 20);
    bool good = version == FANOTIFY_METADATA_VERSION && metadataLen >= kMetadata && metadataLen <= eventLen;
    // Starts at the event's own metadata length, not at kMetadata, so longer metadata is stepped
    // over. For metadataLen 24, eventLen 60 and one record of 36, at goes from 24 to 60 and the
    // loop ends. Each record must be at least kInfoHeader long, otherwise a zero length would loop
    // forever.
    for (std::size_t at = metadataLen; good && at < eventLen;) {
      if (eventLen - at < kInfoHeader) {
        good = false;
        break;
      }
      const std::uint16_t infoLen = read<std::uint16_t>(p + at + 2);
      if (infoLen < kInfoHeader || infoLen > eventLen - at) {
        good = false;
        break;
      }
      good = decodeInfo(p + at, infoLen, record);
      at += infoLen;
    }
    if (!good) {
      ++block.refused;
      // A descriptor that came with a refused event is still the reader's to close.
      if (record.fd >= 0) {
        // With no mask and no names the record yields no event in translateFanotify(); it only
        // carries the descriptor to the caller.
        record.names.clear();
        record.mask = 0;
        block.records.push_back(std::move(record));
      }
      continue;
    }
    block.records.push_back(std::move(record));
  }
  return block;
}

std::vector<FileSystemEvent> translateFanotify(const std::vector<FanotifyRecord>& records,
                                               const FanotifyResolver& resolve) {
  std::vector<FileSystemEvent> out;
  // Joins folder and entry: "/srv" and "a" give "/srv/a", while "/" and "a" give "/a" without a
  // doubled slash. An empty name or "." stands for the folder itself.
  auto pathOf = [&resolve](const FanotifyName* n) -> std::optional<std::string> {
    if (!n || !resolve) return std::nullopt;
    auto folder = resolve(*n);
    if (!folder) return std::nullopt;
    if (n->name.empty() || n->name == ".") return folder;
    if (n->name.find('/') != std::string::npos) return std::nullopt;  // never a single name
    return *folder == "/" ? "/" + n->name : *folder + "/" + n->name;
  };
  auto add = [&out](std::int32_t type, std::string p1, std::string p2, pid_t pid) {
    FileSystemEvent e;
    e.type = type;
    e.path1 = std::move(p1);
    e.path2 = std::move(p2);
    e.pid = pid;
    out.push_back(std::move(e));
  };
  for (const auto& r : records) {
    if (r.mask & FAN_Q_OVERFLOW) {
      add(FileSystemEvent::kOverflow, "", "", r.pid);
      continue;
    }
    if (r.mask & FAN_RENAME) {
      auto from = pathOf(find(r, FAN_EVENT_INFO_TYPE_OLD_DFID_NAME));
      auto to = pathOf(find(r, FAN_EVENT_INFO_TYPE_NEW_DFID_NAME));
      // One resolved side is enough; the side that could not be resolved is passed on as an empty
      // path. Only when both fail is the rename dropped.
      if (from || to) add(FileSystemEvent::kRenamed, from.value_or(""), to.value_or(""), r.pid);
    }
    const std::uint64_t other = FAN_CREATE | FAN_ATTRIB | FAN_CLOSE_WRITE | FAN_DELETE;
    if (!(r.mask & other)) continue;
    auto path = pathOf(find(r, FAN_EVENT_INFO_TYPE_DFID_NAME));
    if (!path) continue;
    const bool isDir = (r.mask & FAN_ONDIR) != 0;
    // One record can carry several mask bits, hence separate tests instead of a choice: FAN_CREATE
    // with FAN_CLOSE_WRITE gives a created event, then a modified one. The order here is fixed and
    // says nothing about the order in which the changes happened.
    if (r.mask & FAN_CREATE) add(isDir ? FileSystemEvent::kFolderCreated : FileSystemEvent::kCreated, *path, "", r.pid);
    if (r.mask & FAN_ATTRIB) add(FileSystemEvent::kAttributes, *path, "", r.pid);
    if (r.mask & FAN_CLOSE_WRITE) add(FileSystemEvent::kModified, *path, "", r.pid);
    if (r.mask & FAN_DELETE) add(FileSystemEvent::kDeleted, *path, "", r.pid);
  }
  return out;
}

}  // namespace tarsel
