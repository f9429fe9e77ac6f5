/*
 * Holds a map from profile to account in memory, loaded once by the constructor and saved whole
 * after a change. A sign-in runs through claimOf(), which builds a Claim from the login details,
 * then the caller's confirmation, then bind(), which stores it. Lookups answer from the map alone
 * and see only confirmed entries. claimOf() is static and takes no lock, so its file reading does
 * not hold up lookups.
 */
#include "daemon/core/accounts/ProfileAccounts.h"

#include <openssl/evp.h>

#include "daemon/core/accounts/UserFiles.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The empty string returned on failure is what claimOf() tests for to report an error.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first, so 0x0a gives "0a" and a SHA-256 digest gives 64
    // characters.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace

ProfileAccounts::ProfileAccounts(std::string recordPath) : path_(std::move(recordPath)) {
  auto record = UserFiles::readDictionary(path_);
  if (!record) return;
  MutexLock lock(mu_);
  for (const auto& [profile, entry] : record->dictionary()) {
    if (!entry.isDictionary() || !UserFiles::isNameComponent(profile)) continue;
    Entry e{entry.stringFor("account"), entry.stringFor("credential"), entry.boolFor("confirmed")};
    // Entries skipped here are absent from the map, so the next save() drops them from the file
    // too.
    if (!UserFiles::isNameComponent(e.account) || e.credential.empty()) continue;
    entries_[profile] = std::move(e);
  }
}

std::string ProfileAccounts::defaultPath() {
  return MVLocalizedString("ApplicationRootFolderPath") + "/ProfileAccounts.plist";
}

std::optional<std::string> ProfileAccounts::accountOf(const std::string& profile) const {
  MutexLock lock(mu_);
  auto it = entries_.find(profile);
  // An unconfirmed entry gets the same answer as a missing one.
  if (it == entries_.end() || !it->second.confirmed) return std::nullopt;
  return it->second.account;
}

std::vector<std::string> ProfileAccounts::profilesOf(const std::string& account) const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [profile, entry] : entries_)
    if (entry.confirmed && entry.account == account) out.push_back(profile);
  return out;
}

std::optional<ChildCredentials> ProfileAccounts::soleProfileUser(const Accounts& accounts,
                                                                const std::string& account) const {
  // profilesOf() releases the lock on return, so the account lookup below works on a snapshot
  // without holding it.
  const std::vector<std::string> profiles = profilesOf(account);
  if (profiles.size() != 1) return std::nullopt;
  const std::optional<AccountEntry> user = accounts.byName(profiles.front());
  if (!user || user->uid == 0) return std::nullopt;
  return ChildCredentials::forUser(user->uid, user->gid, user->name);
}

Result<ProfileAccounts::Claim> ProfileAccounts::claimOf(const std::string& profile, const std::string& home,
                                                        const std::string& account) {
  if (!UserFiles::isNameComponent(profile) || !UserFiles::isNameComponent(account))
    return Status::error("not a plain profile or account name");
  const std::string detailsPath = AccountFiles::loginDetailsPath(home, account);
  auto details = UserFiles::readDictionary(detailsPath);
  if (!details) return Status::error("no login details of " + account + " at profile " + profile);
  // The file's place in the home folder is not enough; its content has to name the same account.
  if (details->stringFor("TarselUsername") != account)
    return Status::error("the login details at profile " + profile + " are not those of " + account);
  const std::string scriptPassword = details->stringFor("TarselPassword");
  const std::string password = details->stringFor("Password");
  const std::string enginePassword = details->stringFor("EPassword");
  if (scriptPassword.empty() && password.empty() && enginePassword.empty())
    return Status::error("the login details of " + account + " at profile " + profile + " hold no password");
  Claim claim;
  claim.account = account;
  // The account service checks the sign-in password (the one the daily
  // account check sends); older details hold only the stored ones.
  const std::string& stored =
      !scriptPassword.empty() ? scriptPassword : (!password.empty() ? password : enginePassword);
  // The first non-empty value of TarselPassword, Password and EPassword is the one decrypted.
  claim.password = MervoExtension::decryptedString(stored);
  // The digest covers all three stored values, so a change in one changes the credential. The
  // newlines mark where fields end; without them "ab" then "c" would digest like "a" then "bc".
  claim.credential =
      sha256Hex(account + '\n' + password + '\n' + enginePassword + '\n' + scriptPassword);
  if (claim.credential.empty()) return Status::error("the credentials could not be digested");
  return claim;
}

Status ProfileAccounts::bind(const std::string& profile, const Claim& claim) {
  if (!UserFiles::isNameComponent(profile) || !UserFiles::isNameComponent(claim.account) || claim.credential.empty())
    return Status::error("not a plain profile or account name");
  MutexLock lock(mu_);
  // Repeating a sign-in with unchanged secrets ends here, without rewriting the file.
  if (auto it = entries_.find(profile); it != entries_.end() && it->second.confirmed &&
                                        it->second.account == claim.account && it->second.credential == claim.credential)
    return Status::ok();
  // Confirmed entries of other profiles stay, so an account can have several profiles. If p1 is
  // confirmed and p2 unconfirmed for one account, binding p3 to it leaves p1 and p3.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first != profile && it->second.account == claim.account && !it->second.confirmed) it = entries_.erase(it);
    else ++it;
  }
  // This replaces the account the profile had before, since a profile has one entry.
  entries_[profile] = Entry{claim.account, claim.credential, true};
  // The map has already changed at this point: when the save fails, the binding still holds in
  // this process and the error tells that the file lags behind.
  return save();
}

void ProfileAccounts::forget(const std::string& profile) {
  MutexLock lock(mu_);
  if (entries_.erase(profile) > 0) (void)save();
}

Status ProfileAccounts::save() {
  Value record(Value::Dictionary{});
  // Unconfirmed entries are written as well, with their flag, so that they survive a rewrite.
  for (const auto& [profile, entry] : entries_)
    record.set(profile, Value::makeDictionary({{"account", Value(entry.account)},
                                               {"credential", Value(entry.credential)},
                                               {"confirmed", Value(entry.confirmed)}}));
  return writePlistFile(path_, record, PlistFormat::Xml, 0600);
}

}  // namespace tarsel
