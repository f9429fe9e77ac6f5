/*
 * Joins two fixed databases of one account on NAME and hands the matching rows back as
 * dictionaries. SetUserName comes first, since its two names locate the account and the files.
 * Each failure on the way, from an unknown profile to a refused ATTACH, ends in an empty list, so
 * callers cannot tell it from a pair without matches.
 */
#include "daemon/database/local/TSDatabaseComparator.h"

#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/paths/StandardizePath.h"

namespace tarsel {

TSDatabaseComparator::TSDatabaseComparator(const Accounts& accounts, Clock& clock,
                                           std::shared_ptr<const KeyTableService> keys)
    : accounts_(accounts), clock_(clock), keys_(std::move(keys)) {
  if (!keys_) keys_ = std::make_shared<ShippedKeyTable>();
}

void TSDatabaseComparator::SetUserName(const std::string& userName, const std::string& profileName) {
  mUserName_ = userName;
  mProfileName_ = profileName;
}

std::vector<Value> TSDatabaseComparator::compareClientServerDataBaseWithPath(const std::string&,
                                                                             const std::string&) {
  std::vector<Value> out;
  const auto account = accounts_.byName(mProfileName_);
  if (!account || mUserName_.empty()) return out;
  const std::string folder = fillPlaceholders(keys_->text("LDB_NEW_Folder"), {account->home, mUserName_});
  const std::string first = standardizePath(folder + "/" + mUserName_ + ".mv");
  const std::string second = standardizePath(folder + "/" + mUserName_ + "copy.mv");
  if (!dbfiles::exists(first) || !dbfiles::exists(second)) return out;
  DatabaseHandle db(second, clock_);
  if (!db.openWithFlags(DatabaseHandle::kOpenReadOnly)) return out;
  // The connection is opened on the copy, yet both files are attached under names of their own so
  // the join can address them alike. The paths are bound, so an apostrophe in a folder name does
  // no harm.
  if (!db.executeUpdate("ATTACH DATABASE ? AS secondDb", SqlArguments{second}) ||
      !db.executeUpdate("ATTACH DATABASE ? AS firstDb", SqlArguments{first})) {
    db.close();
    return out;
  }
  ResultSet rs = db.executeQuery(
      "SELECT firstTable.NAME ,firstTable.FILE_LMD, firstTable.FILE_SIZE, firstTable.HASH_VALUE,firstTable.SEEK_ID,"
      "firstTable.FULLPATHSEEK_ID FROM firstDb.mvfile firstTable  INNER JOIN secondDb.mvfile secondTable ON "
      "firstTable.NAME = secondTable.NAME ;");
  // The keys stand in another order than the SELECT, and kColumns bridges the two: key 1,
  // HASH_VALUE, reads column 3. Change the three lists together.
  static const char* kKeys[] = {"NAME", "HASH_VALUE", "FILE_LMD", "FILE_SIZE", "SEEK_ID", "FULLPATHSEEK_ID"};
  static const int kColumns[] = {0, 3, 1, 2, 4, 5};
  while (rs.next()) {
    Value row = Value::makeDictionary();
    for (int i = 0; i < 6; ++i) row.set(kKeys[i], rs.text(kColumns[i]));
    out.push_back(std::move(row));
  }
  rs.close();
  db.close();
  return out;
}

}  // namespace tarsel
