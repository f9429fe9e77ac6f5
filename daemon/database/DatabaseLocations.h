#pragma once
// DatabaseLocations: where the backup databases of a profile and cloud user
// lie, and the file-system steps that prepare them.
//
// The folder is the key-table value of "LDB_NEW_Folder" (de-duplicating
// accounts) or "LDB_PROD_Folder" (the others), a template with two "%@": the
// home folder of the profile's account, then the cloud user name. The files
// inside are "<user>.mv" (main), "<user>_ac.mv" (cleanup), "<user>_previous.mv"
// (cache copy) and "cdptemp_<user>.mv" (journal).
//
// The databases are the daemon's own: the folder and its parent are root's,
// 0700, and the files 0600; folders made on the way below the home belong to
// the home's owner. Every component below the home is made and checked from
// its folder's descriptor without following a link (ensureFolder), so a link
// planted there keeps the database closed. Thread-safe (no state besides the seams).

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/files/UniqueFd.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

class DatabaseLocations {
 public:
  using KeyLookup = std::function<std::string(std::string_view)>;

  DatabaseLocations(const Accounts& accounts, KeyLookup keyLookup);

  // The database folder; an error when the profile has no home, the template
  // is not a folder template, or a name is not one plain path component.
  Result<std::string> folder(bool newStyle, const std::string& profileName, const std::string& userName) const;
  // Creates the folder as described above; fails (the database stays closed)
  // when a component below the home is a link or not a folder, or when the
  // folder or its parent exists but is not root's (a daemon running as root).
  // With `opened`, hands over the descriptor of the checked folder: files
  // opened through it land in that folder even if a link takes its name's
  // place afterwards.
  Status ensureFolder(const std::string& folder, const std::string& profileName, UniqueFd* opened = nullptr) const;

  static std::string mainPath(const std::string& folder, const std::string& user);
  static std::string cleanupPath(const std::string& folder, const std::string& user);
  static std::string cachePath(const std::string& folder, const std::string& user);
  static std::string journalPath(const std::string& folder, const std::string& user);

  // Fills each "%@" with the next value; the values are never read as formats.
  static std::string fillPlaceholders(std::string_view format, std::initializer_list<std::string_view> values);
  // Collapses "//" and "/./" and drops a trailing "/".
  static std::string standardize(std::string_view path);
  // One path component: not empty, not "." or "..", no "/", NUL, LF or CR.
  static bool isPlainComponent(std::string_view name);

 private:
  const Accounts& accounts_;
  KeyLookup keyLookup_;
};

}  // namespace tarsel
