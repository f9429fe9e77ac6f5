#pragma once
// TSDatabaseComparator: the file rows that two backup databases of one
// account have in common (matched on NAME): <user>.mv and <user>copy.mv in the
// account's de-duplication database folder (key "LDB_NEW_Folder" with the
// profile's home and the account user name). Both are opened read-only.
//
// One thread at a time. The accounts and the clock must outlive the object.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/keys/KeyTableService.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TSDatabaseComparator {
 public:
  // `keys`: none, the shipped key table.
  TSDatabaseComparator(const Accounts& accounts, Clock& clock, std::shared_ptr<const KeyTableService> keys = nullptr);

  void SetUserName(const std::string& userName, const std::string& profileName);

  // One dictionary per matching pair of rows, with "NAME", "FILE_LMD",
  // "FILE_SIZE", "HASH_VALUE", "SEEK_ID" and "FULLPATHSEEK_ID" of the first
  // database's row ("" for NULL). Empty when a database is missing or cannot
  // be read. The two paths are not used: the pair of files is fixed.
  std::vector<Value> compareClientServerDataBaseWithPath(const std::string& clientPath,
                                                         const std::string& serverPath);

 private:
  const Accounts& accounts_;
  Clock& clock_;
  std::shared_ptr<const KeyTableService> keys_;
  std::string mProfileName_;
  std::string mUserName_;
};

}  // namespace tarsel
