/*
 * Translates positions into lock names, keeps the resulting dictionary in one file per account and
 * answers whether a field may change. getLockState and fetchLockSettings both go through
 * nameOfPosition to build a dictionary that writeLockDetails can store; readLockDetails gives it
 * back for shouldAcceptPropagationChanges. The lock names are the link between these steps, so a
 * spelling changed in the table alone stops its lock from matching.
 */
#include "daemon/remote/settings/SettingLocks.h"

#include <array>
#include <cctype>

#include "foundation/files/AtomicFile.h"
#include "foundation/schedule/ScheduleSettingsPaths.h"
#include "foundation/values/Plist.h"
#include "foundation/values/UntrustedPlist.h"

namespace tarsel::remote::SettingLocks {

namespace {

// The index is the position, and nullptr holds the place of one without a name; removing an entry
// would shift the meaning of those after it.
constexpr std::array<const char*, 34> kNames = {
    "chk_cdp",      "chk_7dayalert", "chk_pwroff",   "chk_wake",          "chk_asksave",    "chk_update",
    "chk_autopause", nullptr,        nullptr,        "exclude",           "nxttrftimeDB",   "freqDB",
    "cutoffDB",     "emailDB",       "desknotiDB",   "missschDB",         "nxttrftimeLB",   "freqLB",
    "cutoffLB",     "emailLB",       "desknotiLB",   "missschLB",         "Default BackupSet", "LocalBackupSet",
    "arch_cleanup", "fail_val",      nullptr,        "verify_bkset",      "stop_schedule_backup", "notify_missing",
    "chk_multiupld", "start_monitor", "use_menuicons", "show_hidden"};

}  // namespace

std::optional<std::string> nameOfPosition(long position) {
  if (position < 0 || position >= static_cast<long>(kNames.size()) || !kNames[position]) return std::nullopt;
  return std::string(kNames[position]);
}

Value getLockState(std::string_view lockString) {
  Value out = Value::makeDictionary();
  for (std::size_t i = 0; i < lockString.size() && i < kNames.size(); ++i)
    if (const auto name = nameOfPosition(static_cast<long>(i))) {
      const char c = lockString[i];
      // The digit is stored as it stands, so 5 gives 5; shouldAcceptPropagationChanges treats a
      // value other than 0 as locked.
      out.set(*name, Value(std::int64_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : 0)));
    }
  return out;
}

Value fetchLockSettings(std::string_view positions, bool locked) {
  Value out = Value::makeDictionary();
  std::size_t start = 0;
  while (start <= positions.size()) {
    const std::size_t comma = positions.find(',', start);
    std::string_view item = positions.substr(start, comma == std::string_view::npos ? comma : comma - start);
    start = comma == std::string_view::npos ? positions.size() + 1 : comma + 1;
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // At most four characters keeps n no higher than 9999; start has already moved on, so continue
    // cannot loop for ever.
    if (item.empty() || item.size() > 4) continue;
    long n = 0;
    bool digits = true;
    for (char c : item) digits = digits && std::isdigit(static_cast<unsigned char>(c)), n = n * 10 + (c - '0');
    if (!digits) continue;
    if (const auto name = nameOfPosition(n)) out.set(*name, Value(locked));
  }
  return out;
}

std::string lockFilePath(const std::string& account) { return ScheduleSettingsPaths::lockDetails(account); }

Status writeLockDetails(const Value& locks, const std::string& account) {
  const std::string path = lockFilePath(account);
  if (path.empty()) return Status::error("lock details: \"" + account + "\" is no plain account name", EINVAL);
  auto bytes = serializePlist(locks);
  if (!bytes) return bytes.status();
  return writeFileAtomically(path, *bytes, 0644, 0, 0);
}

std::optional<Value> readLockDetails(const std::string& account) {
  const std::string path = lockFilePath(account);
  if (path.empty()) return std::nullopt;
  auto value = readUntrustedPlistFile(path);
  if (!value || !value->isDictionary()) return std::nullopt;
  return std::move(value).value();
}

bool shouldAcceptPropagationChanges(const std::optional<Value>& locks, const std::string& fieldKey,
                                    const std::optional<std::string>& backupSet) {
  std::string name = fieldKey;
  // "freq" with "LocalBackupSet" becomes "freqLB"; the comparison is exact.
  if (backupSet) name += *backupSet == "LocalBackupSet" ? "LB" : "DB";
  if (!locks) return true;
  // Several controls share one lock, so the three sliders are judged by chk_autopause. The suffix
  // was added first, hence these names match only when no backup set was given.
  if (name == "slide_pcnotuse" || name == "slide_pcuse" || name == "slide_throttle") name = "chk_autopause";
  else if (name == "cmb_cdp") name = "chk_cdp";
  else if (name == "lst_partexclude") name = "exclude";
  else if (name == "cmb_7dayalert") name = "chk_7dayalert";
  // A name absent from the dictionary reads 0 and is accepted.
  return locks->integerFor(name, 0) == 0;
}

}  // namespace tarsel::remote::SettingLocks
