#pragma once
// Reading the operation logs' day files ("LOGXML/MM-dd-yyyy.xml", "_cdp",
// "_sync"): every `record` element in document order, as the ordered list of
// its child elements (name in lower case, text with CDATA sections joined).
// Both programs read day files through this: the daemon's log requests and
// the monitor's log viewer. A file that is not well-formed XML gives none;
// no DTD is read and no entity defined (pugixml).
//
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsel {

struct DayFileRecord {
  std::vector<std::pair<std::string, std::string>> fields;  // in document order

  // The text of the last child named `name` (lower case), or none.
  const std::string* field(std::string_view name) const;
  // "<optype>:<datetime>", what identifies a record within one day file.
  std::string recordKey() const;
};

std::optional<std::vector<DayFileRecord>> readDayFileRecords(std::string_view xmlData);

// A `logfile` value that names no existing file and does not lie in a home
// folder was written relative to the reader's home: it reads as that home
// folder followed by the value. `homeFolder`'s parent holds the homes.
std::string completeLogFilePath(std::string value, const std::string& homeFolder);

}  // namespace tarsel
