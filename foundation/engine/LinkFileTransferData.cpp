/*
 * Extends the transfer record with a second key table, tried before the inherited one; no key is
 * in both, so the order of the lookups does not change the result.
 */
#include "foundation/engine/LinkFileTransferData.h"

namespace tarsel {

namespace {
using L = LinkFileTransferData;
constexpr RecordFieldTable<L, 7> kLinkFields{{
    {"checksum", &L::checksum},
    {"fileSeekID", &L::fileSeekID},
    {"folderSeekID", &L::folderSeekID},
    {"mdt", &L::mdt},
    {"status", &L::status},
    {"fullPathSeekID", &L::fullPathSeekID},
    {"fileSize", &L::fileSize},
}};
}  // namespace

void LinkFileTransferData::Data(std::string_view value, std::string_view key) {
  RecordField* f = kLinkFields.find(*this, key);
  if (!f) f = transferField(key);
  if (f) f->assign(value);
}

void LinkFileTransferData::ClearData() {
  kLinkFields.clearAll(*this);
  // Also restarts the inherited key order.
  FileTransferData::ClearData();
}

}  // namespace tarsel
