#pragma once
// FanotifyDecoder: the records of one read from a fanotify descriptor set up
// with directory file handles and names (FAN_REPORT_DFID_NAME), and their
// translation into the watcher's events.
//
// Decoding trusts nothing: each event length is checked against the bytes
// read and against its metadata length, each information record against its
// event, each file handle against its record; a name without NUL inside its
// record refuses the event; a truncated event ends the block.
//
// Translation: create 0 (folder 7), delete 1, written and closed 4,
// attributes 2, rename 3 with its old and new names, overflow 999. A
// directory handle becomes a path through the resolver (open_by_handle_at in
// the real source); an event whose folder cannot be resolved is dropped.
//
// Stateless; any thread.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/platform_api/FileSystemEvents.h"

namespace tarsel {

struct FanotifyName {
  std::uint8_t infoType = 0;            // FAN_EVENT_INFO_TYPE_DFID_NAME, _OLD_DFID_NAME, _NEW_DFID_NAME, ...
  std::array<std::int32_t, 2> fsid{};   // the file system
  std::int32_t handleType = 0;
  std::vector<unsigned char> handle;    // the file handle's bytes (f_handle)
  std::string name;                     // the entry's name ("" for a handle without name)
};

struct FanotifyRecord {
  std::uint64_t mask = 0;
  std::int32_t fd = -1;  // an open descriptor the reader must close (none with handles)
  pid_t pid = 0;
  std::vector<FanotifyName> names;
};

struct FanotifyBlock {
  std::vector<FanotifyRecord> records;
  bool truncated = false;
  std::size_t refused = 0;
};

FanotifyBlock decodeFanotifyBlock(std::span<const unsigned char> bytes);

// The folder a handle names; none when it cannot be resolved.
using FanotifyResolver = std::function<std::optional<std::string>(const FanotifyName& name)>;

std::vector<FileSystemEvent> translateFanotify(const std::vector<FanotifyRecord>& records,
                                               const FanotifyResolver& resolve);

}  // namespace tarsel
