/*
 * Stores the attributes of one checksum record by name, clears them between records and prints
 * them for a trace.
 */
#include "daemon/managers/db_fetch/DedupChecksumData.h"

namespace tarsel {

void DedupChecksumData::Data(std::string_view value, std::string_view key) {
  // The name must match exactly, case included; an unknown one leaves the pointer null and the
  // value is dropped. The value is copied, so the parser's buffer may change afterwards.
  std::string* field = key == "fname"            ? &fname
                       : key == "checksum"       ? &checksum
                       : key == "fileSeekID"     ? &fileSeekID
                       : key == "folderSeekID"   ? &folderSeekID
                       : key == "mdt"            ? &mdt
                       : key == "fileSize"       ? &fileSize
                       : key == "status"         ? &status
                       : key == "fullPathSeekID" ? &fullPathSeekID
                                                 : nullptr;
  if (field) field->assign(value);
}

void DedupChecksumData::ClearData() {
  // A new field must be added here too, or it would carry its value into the next record.
  for (std::string* f : {&fname, &checksum, &fileSeekID, &folderSeekID, &mdt, &fileSize, &status, &fullPathSeekID})
    f->clear();
}

std::string DedupChecksumData::description() const {
  return "fileName " + fname + " \nfileChecksum " + checksum + "  \nfileSeekID " + fileSeekID + " \nfolderSeekID " +
         folderSeekID + " \nmdt " + mdt + " \nfileSize " + fileSize + " \nstatus " + status;
}

}  // namespace tarsel
