#pragma once
// DrivePathsFile: the text of the database-path file ("dbpaths.xml") that a
// local backup of a de-duplicating account keeps on its drive: where each
// account's local database of that drive lies. Every backup rewrites it: the
// entries of other accounts are kept in their order, the running account's
// entry is written anew at the end, and every "_Dedup.mvenc" becomes ".mvenc".
//
// Every attribute value is escaped, so a name cannot add elements. The
// device id loses its first and last 4 characters; one of fewer than 8
// characters gives an empty device id.
//
// Pure functions; any thread.

#include <string>
#include <string_view>

namespace tarsel {

struct DrivePathsEntry {
  std::string serverRoot;
  std::string deviceID;  // as stored by the account (not yet shortened)
  std::string userName;  // the account user name
  std::string mpcName;   // the machine's name in the account
};

class DrivePathsFile {
 public:
  // The new text from the previous file's text (empty when there was none).
  static std::string textWithEntry(std::string_view previous, const DrivePathsEntry& entry);
  static std::string shortenedDeviceID(std::string_view deviceID);
  static std::string escaped(std::string_view value);
};

}  // namespace tarsel
