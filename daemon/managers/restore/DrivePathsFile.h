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
// Pure functions, and the one write both backup managers use; any thread.

#include <optional>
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

  struct Written {
    std::string path;  // the file under the drive
    std::string text;  // what the file holds now (or would, when it could not be written)
    // Why the file was left as it was; none when it was written.
    std::optional<std::string> problem;
  };
  // Rewrites the file of `drive` (key "DBPathXMLFilePath") with the entry:
  // the drive is the user's, so the previous file is read and its folders are
  // made without following links (folders 0755, the file atomic, 0644). None
  // when the server root or the user name is not a single path component:
  // such an entry is refused and nothing is written.
  static std::optional<Written> writeForDrive(const std::string& drive, const DrivePathsEntry& entry);
};

}  // namespace tarsel
