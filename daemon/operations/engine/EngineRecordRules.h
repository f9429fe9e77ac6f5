#pragma once
// The rules every reader of the engine's transfer records shares: which lines
// are records, which records name a file, the path a record stands for and
// the kind of transfer it reports. The readers differ only in what they pass
// (an online backup's paths are rooted, a restore's modes say "Restore").

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/engine/RecordField.h"

namespace tarsel {

class FileTransferData;

namespace engine_records {

// Lines shorter than this are not records.
inline constexpr std::size_t kMinimumRecordLength = 76;
inline constexpr std::string_view kSyncMode = "[Sync File]";

enum class TransferKind { Full, Incremental, InSync };

// The record's file name; none when the record has none or says "(null)".
std::optional<std::string_view> fileNameOf(const FileTransferData& record);
// The path the name stands for: "/" + name when `rooted` (online backups
// report paths relative to the root), else the name itself.
void pathOf(std::string& out, std::string_view name, bool rooted);
// "FULL"/"Full Backup" and "INCREMENTAL"/"Incremental Backup" at the start of
// `trf_type`; anything else (none included) is a file found in sync. Asked for
// every record: the first byte picks the two words the text can start with,
// each compared in a word or two of loads.
inline TransferKind transferKindOf(std::optional<std::string_view> trfType) {
  if (!trfType || trfType->empty()) return TransferKind::InSync;
  const std::string_view t = *trfType;
  const auto startsWith = [t](std::string_view prefix) {
    return t.size() >= prefix.size() && sameShortBytes(t.data(), prefix.data(), prefix.size());
  };
  if (t[0] == 'F') {
    if (startsWith("FULL") || startsWith("Full Backup")) return TransferKind::Full;
  } else if (t[0] == 'I') {
    if (startsWith("INCREMENTAL") || startsWith("Incremental Backup")) return TransferKind::Incremental;
  }
  return TransferKind::InSync;
}
// "[Full Backup]", "[Incremental Restore]", ... or "[Sync File]".
std::string_view transferModeText(TransferKind kind, bool restore);

}  // namespace engine_records
}  // namespace tarsel
