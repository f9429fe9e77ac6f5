/*
 * Stores the values of a transfer record by table lookup, either as copies (Data) or, with
 * refersToLine_ on, as references into the parsed line (DataInLine). ClearData empties the fields
 * and restarts the key order before the next line.
 */
#include "foundation/engine/FileTransferData.h"

namespace tarsel {

namespace {
using T = FileTransferData;
constexpr RecordFieldTable<T, T::kFieldCount> kFields{{
    {"offset", &T::offset},
    {"size", &T::size},
    {"tottrf_sz", &T::tottrf_sz},
    {"tot_sz", &T::tot_sz},
    {"cum_size", &T::cum_size},
    {"per", &T::per},
    {"rate_trf", &T::rate_trf},
    {"remain_time", &T::remain_time},
    {"trf_type", &T::trf_type},
    {"fname", &T::fname},
    {"file_ver", &T::file_ver},
    {"mpc", &T::mpc},
    {"enc_name", &T::enc_name},
    {"folder_id", &T::folder_id},
    {"mod_time", &T::mod_time},
    {"chk", &T::chk},
    {"checksum_changed", &T::checksum_changed},
    {"initial_checksum", &T::initial_checksum},
    {"version", &T::version},
    {"complete_seekid", &T::complete_seekid},
}};
}  // namespace

RecordField* FileTransferData::transferField(std::string_view key) { return kFields.find(*this, key, keyOrder_); }

void FileTransferData::Data(std::string_view value, std::string_view key) {
  if (RecordField* f = transferField(key)) f->assign(value);
}

void FileTransferData::DataInLine(std::string_view value, std::string_view key) {
  if (!refersToLine_) return Data(value, key);  // a kind of record may add keys of its own
  if (RecordField* f = transferField(key)) {
    f->refer(value);
  } else {
    // Data is virtual, so a derived record gets its own keys here: "mdt" in a LinkFileTransferData
    // has no transfer field and is stored by that class's Data.
    Data(value, key);
  }
}

// With references off the answer is null, because the parser calls refer on a field it is given,
// and that would bypass the copying in Data.
RecordField* FileTransferData::lineField(std::string_view key) {
  return refersToLine_ ? kFields.find(*this, key) : nullptr;
}

void FileTransferData::ClearData() {
  kFields.clearAll(*this);
  keyOrder_.restart();
}

std::string FileTransferData::description() const {
  return "fname : " + fname.value() + "\nsize : " + size.value() + "\ntrf_type : " + trf_type.value() +
         "\nper : " + per.value() + "\noffset : " + offset.value() + "\ntottrf_sz : " + tottrf_sz.value() +
         "\nrate_trf : " + rate_trf.value() + "\nfile_ver : " + file_ver.value() + "\n";
}

}  // namespace tarsel
