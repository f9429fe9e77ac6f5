#pragma once
// LocalDatabasePaths: the database a request ("LocalReIndexing" "DBPath") may
// have reopened. The request names the account; the daemon derives the places
// of that account's restore databases itself, from the mounted volumes:
//   - <volume>/TarselLocal/<account>/LDB/<account>.mvenc ("LDBLocalFolder"),
//   - for a de-duplicating account, the computer folders beside it:
//     <volume>/TarselLocal/<account>/LDBNEW/<computer>/<account>.mvenc,
// and accepts the named path only when, standardized as text, it is one of
// those; what is then opened is the derived path, never the named one. Nothing
// on the disk is read here: links and swapped folders on the way are the
// opener's to refuse.
//
// Stateless; any thread.

#include <optional>
#include <string>
#include <vector>

namespace tarsel {

class LocalDatabasePaths {
 public:
  // The derived path that `dbPath` names, made from the volume, the account
  // and (de-duplicating) the computer folder's name; nullopt when it names
  // none of them, or the account or the computer is not one path component.
  static std::optional<std::string> derivedDatabasePath(const std::string& dbPath, const std::string& user,
                                                        bool dedup, const std::vector<std::string>& volumes);
};

}  // namespace tarsel
