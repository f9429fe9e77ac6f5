/*
 * Reads the file name out of a transfer record and builds the path and mode texts reported for it.
 * A name that is unset or "(null)" counts as none.
 */
#include "daemon/operations/engine/EngineRecordRules.h"

#include "foundation/engine/FileTransferData.h"

namespace tarsel::engine_records {

std::optional<std::string_view> fileNameOf(const FileTransferData& record) {
  if (!record.fname.isSet()) return std::nullopt;
  const std::string_view name = record.fname.view();
  if (name == "(null)") return std::nullopt;
  return name;
}

// The old text is cleared first, so name must not point into out.
void pathOf(std::string& out, std::string_view name, bool rooted) {
  out.clear();
  if (rooted) out.push_back('/');
  out.append(name);
}

std::string_view transferModeText(TransferKind kind, bool restore) {
  switch (kind) {
    case TransferKind::Full:
      return restore ? "[Full Restore]" : "[Full Backup]";
    case TransferKind::Incremental:
      return restore ? "[Incremental Restore]" : "[Incremental Backup]";
    case TransferKind::InSync:
      break;
  }
  return kSyncMode;
}

}  // namespace tarsel::engine_records
