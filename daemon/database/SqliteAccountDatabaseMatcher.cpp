#include "daemon/database/SqliteAccountDatabaseMatcher.h"

#include <algorithm>
#include <set>

#include "daemon/database/DatabaseFiles.h"
#include "daemon/database/sqlite/DatabaseHandle.h"

namespace tarsel {

namespace {
// Each key takes two parameters of one statement; the SQLite we link allows 999.
constexpr std::size_t kInChunk = 400;
}

std::vector<std::string> SqliteAccountDatabaseMatcher::fetchMatchedFilesFromDBWith(
    const std::string&, std::map<std::string, ChecksumRecord>& batch, const std::string&) {
  std::vector<std::string> paths;
  if (batch.empty() || !dbfiles::exists(path_)) return paths;
  DatabaseHandle h(path_, clock_);
  h.setMaxBusyRetryTimeInterval(std::chrono::seconds(2));
  if (!h.openWithFlags(DatabaseHandle::kOpenReadOnly) || !h.tableExists("mvfile")) return paths;
  std::vector<std::string> keys;
  keys.reserve(batch.size());
  for (const auto& [key, record] : batch) keys.push_back(key);
  std::set<std::string> found;
  for (std::size_t start = 0; start < keys.size(); start += kInChunk) {
    const std::size_t n = std::min(kInChunk, keys.size() - start);
    // The content hash of each record narrows the rows through the HASH_VALUE
    // index (added when the account's database is opened for writing); the
    // whole key then decides.
    std::string marks;
    for (std::size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
    const std::string sql = "SELECT HASH_VALUE || '_' || FULLPATHSEEK_ID FROM mvfile WHERE HASH_VALUE IN (" + marks +
                            ") AND HASH_VALUE || '_' || FULLPATHSEEK_ID IN (" + marks + ")";
    SqlArguments args;
    args.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) args.push_back(SqlValue(batch.at(keys[start + i]).checksum));
    for (std::size_t i = 0; i < n; ++i) args.push_back(SqlValue(keys[start + i]));
    ResultSet rs = h.executeQuery(sql, args);
    while (rs.next()) found.insert(rs.text(0));
  }
  for (const std::string& key : found) {
    auto it = batch.find(key);
    if (it == batch.end() || it->second.checksum == "NA") continue;
    it->second.considered = 1;
    it->second.backupStatus = 0;
    paths.push_back(it->second.fileName);
  }
  h.close();
  return paths;
}

}  // namespace tarsel
