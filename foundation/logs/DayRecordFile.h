#pragma once
// DayRecordFile: the day files of the operation logs ("LOGXML/MM-dd-yyyy.xml",
// "_cdp.xml" for continuous backups): an XML declaration, the root element
// `records` and one `record` per operation, oldest first.
//
// Every writer of a day file goes through appendRecordText: under the file's
// FileLock, the record's text goes in before the last "</records>", so records
// of other writers stay as they were written; the file always ends with "\n",
// "</records>" and "\n" (12 bytes). A file that is not well-formed XML is
// moved aside ("<name>.damaged-N") and a new file begun, so no record is lost.
// Files are replaced atomically, with the writer's DayFileAccess (the
// daemon: the profile user's rights; the monitor: its own).
//
// Removing a record (the monitor's log viewer) takes the same lock, reads the
// file as it is then and takes out only the record of the given key: the
// other records keep every element they have (CDATA included), and records
// appended since the remover last read the file stay.
//
// Stateless; any thread (the FileLock serialises writers, across processes too).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/logs/DayFileAccess.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

struct DayRecord {
  std::string uname, status, duration, content, lpath, datetime, files, filesinsync, optype, logfile, logname, size,
      alert;
  std::optional<std::string> mpc;  // left out when the account has none
  std::string backedupfiles;
};

class DayRecordFile {
 public:
  static constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  static constexpr std::string_view kEnding = "\n</records>\n";

  // The record element, pretty-printed one level deep, ending with "\n".
  // `content` and `lpath` are CDATA sections ("]]>" split over two).
  static std::string recordText(const DayRecord& record);
  // The record as the account's log folder keeps it: `uname`, `status`,
  // `duration`, `content`, `lpath`, then `datetime` and `optype` (the
  // operation-type text), pretty-printed, ending with "\n".
  static std::string uploadRecordText(const DayRecord& record, const std::string& datetime, const std::string& optype);
  // A whole day file holding these record texts, in order.
  static std::string wholeFileText(const std::vector<std::string>& recordTexts);
  // Adds a record's text to the file (creating it); with `replaceWhole` the
  // file is begun again holding only this record.
  static Status appendRecordText(const DayFileAccess& files, const std::string& path, std::string_view recordText,
                                 bool replaceWhole);

  enum class Removal { Removed, RemovedLast, NotFound };
  // Takes the first record whose key ("<optype>:<datetime>") is `recordKey`
  // out of the file; when it was the only one, the file is removed
  // (RemovedLast). A missing file or no such record: NotFound, nothing
  // written. A file that is not well-formed XML is left as it is (error).
  static Result<Removal> removeRecord(const DayFileAccess& files, const std::string& path,
                                      const std::string& recordKey);
};

}  // namespace tarsel
