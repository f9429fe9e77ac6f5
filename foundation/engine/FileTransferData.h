#pragma once
// FileTransferData: one transfer record of the engine (a file sent, restored,
// found in sync or in progress). Every field is text, absent when the line
// did not give it; a key is stored in the field of the same name, other keys
// are ignored.

#include <string>
#include <string_view>

#include "foundation/engine/DataHandler.h"
#include "foundation/engine/RecordField.h"

namespace tarsel {

class FileTransferData : public DataHandler {
 public:
  static constexpr std::size_t kFieldCount = 20;  // the keys below
  ~FileTransferData() override = default;
  void Data(std::string_view value, std::string_view key) override;
  void DataInLine(std::string_view value, std::string_view key) override;
  void ClearData() override;
  // With refersToLine on, the field of a key of this class (nullptr for others).
  RecordField* lineField(std::string_view key) override;
  // When on, the fields refer to the parsed line wherever it holds a value as
  // is (RecordField::refer), for a reader that is done with the record before
  // the line goes; off (copies) by default.
  void setRefersToLine(bool on) {
    refersToLine_ = on;
    forgetLineLayout();
  }
  // A multi-line description of the main fields (for trace lines).
  std::string description() const;

  RecordField offset, size, tottrf_sz, tot_sz, cum_size, per, rate_trf, remain_time, trf_type, fname, file_ver, mpc,
      enc_name, folder_id, mod_time, chk, checksum_changed, initial_checksum, version, complete_seekid;

 protected:
  // The field for a key of this class, or nullptr.
  RecordField* transferField(std::string_view key);

 private:
  RecordKeyOrder<kFieldCount> keyOrder_;
  bool refersToLine_ = false;
};

}  // namespace tarsel
