/*
 * Answers questions about an account's plan, key and administrator management from its login
 * details and its small account files. The static rules keep no state; isBusinessUser stores the
 * result of planOfUser in two flags that other threads can read.
 */
#include "daemon/core/accounts/AccountRules.h"

#include "foundation/files/AtomicFile.h"
#include "foundation/users/AccountFiles.h"

namespace tarsel {

AccountRules::AccountRules(std::string applicationRootFolder) : root_(std::move(applicationRootFolder)) {}

// The order of tests matters: "ParentAccount" answers true even for a "Personal" plan. A plan that
// is missing or not text is treated as empty and also gives true. "Unpaid" passes only with a
// special marker.
bool AccountRules::validateUser(const std::optional<Value>& details) {
  if (!details) return true;
  if (details->contains("ParentAccount")) return true;
  const Value* plan = details->get("Plan");
  const std::string planText = plan && plan->isString() ? plan->string() : std::string();
  if (planText == "Unpaid") {
    const Value* special = details->get("planspecial");
    // A special plan marker of any other kind than an empty text counts as set.
    if (!special || (special->isString() && special->string().empty())) return false;
    return true;
  }
  if (planText == "Personal") return false;
  return true;
}

bool AccountRules::isDefaultKeySetForUser(const std::string& user) {
  auto reg = AccountFiles::readDictionary(AccountFiles::defaultKeyPath(user));
  if (!reg) return false;
  const Value* v = reg->get(user);
  return v && v->isString() && v->string() == "DEFAULT";
}

// The account type outranks the plan text: a "Personal" plan with account type "true" is Business.
AccountRules::Plan AccountRules::planOfUser(const std::string& user) {
  const std::string plan = AccountFiles::readText(AccountFiles::planFilePath(user));
  const std::string accountType = AccountFiles::readText(AccountFiles::accountTypeFilePath(user));
  if (plan == "Business" || accountType == "true") return Plan::Business;
  if (plan == "Personal") return Plan::Personal;
  return Plan::Unknown;
}

// Both flags are cleared before the files are read, so the previous account's plan is not reported
// meanwhile. A concurrent reader can see both false, which looks the same as Unknown.
void AccountRules::isBusinessUser(const std::string& user) {
  isBusiness_ = false;
  isPersonal_ = false;
  const Plan plan = planOfUser(user);
  isBusiness_ = plan == Plan::Business;
  isPersonal_ = plan == Plan::Personal;
}

std::string AccountRules::userHomeFilePath() const { return root_ + "/userhomePath.txt"; }

Status AccountRules::writeUserHomePath(const std::string& homePath) const {
  return writeFileAtomically(userHomeFilePath(), homePath, 0644);
}

}  // namespace tarsel
