/*
 * Opens an account's database on a backup drive for a single question, asks for its properties and
 * returns what came back. The wrapper answers through a delegate instead of a return value, so a
 * delegate on the stack catches the result, and each way of failing ends in the same Failure
 * dictionary.
 */
#include "daemon/local_database/LocalFileDatabaseTotals.h"

#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/local/listing/LocalQueryDelegate.h"
#include "daemon/database/local/LocalTSDatabaseWrapper.h"
#include "foundation/paths/PathComponent.h"

namespace tarsel {

namespace {

class KeepAnswer final : public LocalQueryDelegate {
 public:
  void queryFinishedWithOutput(const Value& output) override { answer = output; }
  Value answer;
};

Value failure(const std::string& message) {
  return Value::makeDictionary({{"Status", "Failure"}, {"ErrorMssg", message}});
}

}  // namespace

Value LocalFileDatabaseTotals::getProperties(const std::string& databaseFolder, const std::string& account, bool dedup,
                                             const std::string& pathForInfo) {
  if (!isSinglePathComponent(account)) return failure("LDB cannot be accessed");
  std::string base = databaseFolder;
  // "/V/db" and "/V/db/" both lead to "/V/db/ann.mvenc" for the account "ann".
  if (base.empty() || base.back() != '/') base += '/';
  // Only a database that is there: measuring must not create one on the drive.
  if (!dbfiles::exists(base + account + ".mvenc") && !dbfiles::exists(base + account + "_Dedup.mvenc"))
    return failure("LDB cannot be accessed");
  LocalTSDatabaseWrapper database(services_);
  database.setIsDedupServer(dedup);
  if (!database.initializeDatabaseAtPath(databaseFolder, account, 1)) return failure("LDB cannot be accessed");
  KeepAnswer keep;
  database.setDelegate(&keep);
  database.getProperties(Value::makeDictionary({{"pathForInfo", pathForInfo}, {"isFolder", false}}));
  // `keep` is declared after `database` and so destroyed before it; the wrapper must not be left
  // pointing at it.
  database.setDelegate(nullptr);
  return keep.answer.isDictionary() ? keep.answer : failure("LDB cannot be accessed");
}

}  // namespace tarsel
