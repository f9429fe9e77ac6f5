// TarselDaemonController: the account summary of desktop notifications, texts
// in the desktop application's language, and whether an account has
// scheduled jobs.
#include <algorithm>
#include <cmath>

#include "daemon/core/controller/TarselDaemonController.h"
#include "daemon/core/accounts/UserFiles.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/schedule/UserScheduleFiles.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/ClampedInteger.h"
#include "foundation/values/KeyedArchive.h"

namespace tarsel {

namespace {

constexpr std::uint64_t kBytesPerMegabyte = 1024ull * 1024ull;

std::uint64_t megabytesToBytes(double megabytes) {
  // Written as a negated comparison so that NaN, which compares false with everything, also gives
  // 0 along with zero and negative sizes. 1.5 megabytes becomes 1572864 bytes.
  if (!(megabytes > 0)) return 0;
  // A plain cast of a double too large for the integer type is undefined behaviour, so the
  // conversion goes through clampedInteger.
  return clampedInteger<std::uint64_t>(megabytes * static_cast<double>(kBytesPerMegabyte));
}

double quotaMember(const Value& quota, const char* key) {
  const Value* v = quota.get(key);
  return v ? v->asReal(0) : 0;
}

}  // namespace

// Builds the summary even without a database: the quota then stays an empty dictionary, both sizes
// read as 0 and the percentage is "0". All values are set as strings, the percentage included.
Value TarselDaemonController::constructDetailsforDesktopNotificationWindowForUser(const std::string& user) {
  Value quota = Value(Value::Dictionary{});
  if (services_.localDatabase) quota = services_.localDatabase->getQuotaDetailsForUser(user);
  else messageSkipped("desktop notification details (quota)", "local file database");
  // Both members are in megabytes. The percentage is cut, not rounded: 2 used of 3 gives 66. It is
  // not capped either, so 3 used of 2 gives 150.
  const double used = quotaMember(quota, "USEDQUOTASIZE");
  const double total = quotaMember(quota, "TOTALQUOTASIZE");
  // A missing or zero total gives 0 %, not a division by zero.
  const long percentage = total > 0 ? static_cast<long>(std::trunc(used * 100.0 / total)) : 0;
  Value details = Value::makeDictionary(
      {{"Username", Value(user)},
       {"UsedQuota", Value(MVUtility::quotaUsedFormatedSizeAsString(megabytesToBytes(used)))},
       {"TotalQuota", Value(MVUtility::quotaUsedFormatedSizeAsString(megabytesToBytes(total)))},
       {"PercentageQuota", Value(std::to_string(percentage))}});
  // An unknown plan leaves "AccountType" out altogether, so a reader must cope with the missing
  // member.
  switch (AccountRules::planOfUser(user)) {
    case AccountRules::Plan::Business: details.set("AccountType", Value("Business")); break;
    case AccountRules::Plan::Personal: details.set("AccountType", Value("Personal")); break;
    case AccountRules::Plan::Unknown: break;
  }
  // Present only while a continuous backup runs; otherwise the member is absent rather than "NO".
  if (runState_.continuousBackupRunning()) details.set("ShouldForceHide", Value("YES"));
  return details;
}

// Has three outcomes: nullopt when there is no resource folder or no directory for the language,
// an empty string when the table cannot be read or lacks the key, and otherwise the text.
std::optional<std::string> TarselDaemonController::loadLanguageString(const std::string& key) const {
  // The daemon's own language is English; the desktop application's choice,
  // when it is one of the languages the texts exist in, wins.
  std::string language = "en";
  if (auto home = paths_.consoleUserHome()) {
    const std::string prefs = fillPlaceholders(MVLocalizedString("DesktopAppPreferencesFile"), {*home});
    if (auto dict = UserFiles::readDictionary(prefs)) {
      // Only the first entry of the list counts, and it must be a string; anything else leaves the
      // language at "en".
      if (const Value* languages = dict->get("AppleLanguages");
          languages && languages->isArray() && languages->size() > 0 && languages->at(0).isString()) {
        const std::string& chosen = languages->at(0).string();
        // The value comes from a preferences file and becomes part of a path, so it must pass as a
        // single name component. "fr" leads to "fr.lproj/Localizable.plist" below the resource
        // folder.
        if (UserFiles::isNameComponent(chosen)) language = chosen;
      }
    }
  }
  if (controllerServices_.resourceFolder.empty()) return std::nullopt;
  const std::string folder = controllerServices_.resourceFolder + "/" + language + ".lproj";
  if (!MVUtility::isDirectory(folder)) return std::nullopt;
  auto table = UserFiles::readDictionary(folder + "/Localizable.plist");
  if (!table) return std::string();
  return table->stringFor(key, "");
}

// `name` is an item's "<account>: <local user>": only that user's own
// schedule file is read (capped), never another's.
bool TarselDaemonController::isScheduleExistForUser(const std::string& name) const {
  // The last separator is taken, so an account name may itself contain ": ". "a: b: joe" gives the
  // local user "joe"; the 2 added below skips the colon and the space.
  const std::size_t colon = name.rfind(": ");
  if (colon == std::string::npos) return false;
  ScheduleFile file(UserScheduleFiles::pathFor(name.substr(colon + 2)));
  // The caps must be set before the read, which is the step they limit.
  file.setCaps(UserScheduleFiles::kMaxBytesPerUser, UserScheduleFiles::kMaxItemsPerUser);
  auto items = file.read();
  if (!items) return false;
  // Compares the whole "<account>: <local user>" name, so an item of another account in the same
  // user's file does not count. An unreadable file counts as no schedule.
  return std::any_of(items->begin(), items->end(),
                     [&](const TarselScheduleItem& item) { return item.username == name; });
}

}  // namespace tarsel
