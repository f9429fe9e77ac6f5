// daemon::TarselSchedulerController: the once-a-day account check before a
// scheduled job. Its result only goes into the trace: the job starts anyway.
#include "daemon/schedule_logs/scheduler/TarselSchedulerControllerAccount.h"

#include <unistd.h>

#include <cstdio>

#include "daemon/core/accounts/UserFiles.h"
#include "daemon/schedule_logs/scheduler/TarselSchedulerController.h"
#include "foundation/engine/MVXMLParserController.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"

namespace tarsel::daemon {

namespace {

// Looks up the path pattern stored under the key and puts the account name into its placeholder,
// so each account has its own copy of these files.
std::string accountFile(const char* key, const std::string& user) {
  return fillPlaceholders(MVLocalizedString(key), {user});
}

// Sets members of a dictionary file that exists; missing files stay missing.
void updateExisting(const std::string& path, std::initializer_list<std::pair<const char*, std::string>> members) {
  // The whole dictionary is read, changed and written back, so members not named by the caller
  // keep their values.
  auto dict = readPlistFile(path);
  if (!dict || !dict->isDictionary()) return;
  Value updated = *dict;
  for (const auto& [key, value] : members) updated.set(key, Value(value));
  (void)writePlistFile(path, updated);
}

// Turns a decimal byte count into megabytes by multiplying by 1/1048576, with six decimals:
// "1073741824" becomes "1024.000000". Text that is empty or no number counts as 0 and gives
// "0.000000".
std::string megabytes(const std::string& bytes) {
  char out[64];
  std::snprintf(out, sizeof out, "%lf", std::strtod(bytes.c_str(), nullptr) * 9.5367431640625e-07);
  return out;
}

}  // namespace

// Returns false only when the account server was asked and the check did not succeed; a check that
// was not needed returns true. The start time is taken before the request and becomes the
// account's time stamp on success. After a failure the old stamp, or the lack of one, stays, so
// the account still counts as overdue.
bool TarselSchedulerControllerAccount::makeScriptCallPerDay(const TarselSchedulerController::Job& job) {
  const auto begin = s_.now();
  bool overdue = true;
  {
    // The lock covers just the flag and the stamp lookup. It is released before the service calls
    // below, so other users of the scheduler's fields do not wait for a server reply.
    MutexLock lock(s_.mu_);
    if (s_.isScriptCalled_) return true;
    // The flag is one for the whole scheduler, not one per account, and nothing in this method
    // clears it. While it is set, a further call returns at once, whichever account the job
    // belongs to.
    s_.isScriptCalled_ = true;
    // An account without a stamp stays overdue. The age is cut to whole minutes and must exceed
    // 1440: 24 hours and 59 seconds counts as 1440 and is not overdue, 24 hours and 1 minute
    // counts as 1441 and is.
    if (auto it = s_.scriptCalledUserDictPerday_.find(job.user); it != s_.scriptCalledUserDictPerday_.end())
      overdue = std::chrono::duration_cast<std::chrono::minutes>(begin - it->second).count() > 1440;
  }
  // Without the account check service this is false, so the daemon counts as having started long
  // ago and the check goes ahead.
  const bool quickRestart = s_.services_.accountCheck && s_.services_.accountCheck->isDaemonStartedWithin5mins();
  s_.trace(std::string("is Daemon started within 5mins: ") + (quickRestart ? "1" : "0"));
  if (!overdue || quickRestart) return true;
  s_.trace(fillPlaceholders("Calling login script before schedule backup from makeScriptCallPerDay: %@", {job.user}));
  if (!callUserScriptAndUpdateUserDetails(job)) {
    s_.trace("callUserScriptAndUpdateUserDetails is NO ");
    return false;
  }
  s_.trace(fillPlaceholders("Successfully called script per day for user: %@", {job.user}));
  // The mutex is taken again just for the stamp, since it was not held during the request.
  MutexLock lock(s_.mu_);
  s_.scriptCalledUserDictPerday_[job.user] = begin;
  return true;
}

// Asks the server about the account and carries the reply into the account's files in a fixed
// order: account state, de-duplication, quota, then servers. A failed login or a refused state
// ends it early, so the later steps work only with the reply of a usable account. A false result
// can still leave changes behind, such as a recorded state.
bool TarselSchedulerControllerAccount::callUserScriptAndUpdateUserDetails(const TarselSchedulerController::Job& job) {
  if (!s_.services_.userDetails) {
    s_.trace("Account check skipped: no account server in this daemon");
    return false;
  }
  const auto home = s_.homeOf(job.profile);
  // The login file lies in the home of the job's local user. With no home or no readable file the
  // password is empty, and the request is sent all the same.
  const auto login = home ? UserFiles::readDictionary(AccountFiles::loginDetailsPath(*home, job.user)) : std::nullopt;
  const std::string password = login ? MervoExtension::decryptedString(login->stringFor("TarselPassword")) : "";
  s_.trace("Calling user details script");
  const auto reply = s_.services_.userDetails->postUserDetails({{"username", job.user}, {"password", password}});
  if (!reply || reply->empty()) {
    s_.trace("Unable to fetch details from script ");
    s_.trace("\ngetMervoDetailsForUser CGI  sync call  ");
    return false;
  }
  // The parser's own result is ignored; what decides is whether it collected an item. Just the
  // first item is used as the reply.
  MVXMLParserController parser(*reply);
  (void)parser.parseXML();
  if (parser.iTemArray().empty()) return false;
  Value answer = parser.iTemArray().front();
  // The password never reaches the trace: the reply is traced without it.
  s_.trace("User details reply " + answer.toJson());
  const std::string info = accountFile("UserInfoPath", job.user);
  // Maintenance may be reported in cnfgstatus instead of accstat. Copying "M" into accstat here
  // lets the refusal below handle both cases, so this must come before accstat is read.
  if (answer.stringFor("cnfgstatus") == "M") {
    updateExisting(info, {{"cnfgstatus", "M"}});
    answer.set("accstat", Value("M"));
  }
  // A failed login returns before the account state is looked at, so the cancellation files below
  // stay as they are.
  if (answer.stringFor("message") == "FAILURE") {
    const std::string desc = answer.stringFor("desc");
    s_.trace(desc == "passwords do not match" ? std::string("Login failed. Error: password do not match")
                                              : "Login failed wiht error: " + desc);
    return false;
  }
  const std::string state = answer.stringFor("accstat");
  // Any state but cancelled, an empty one included, removes the two files that mark a
  // cancellation. The results are ignored because the files are usually not there.
  if (state != "C") {
    (void)::unlink(accountFile("AccountCanceledFilePath", job.user).c_str());
    (void)::unlink(accountFile("EmailNotificationAccountCanceledFilePath", job.user).c_str());
  }
  // A state other than "C", "E" or "M" gives no refusal, so an unknown or empty one goes on like
  // an active account.
  const char* refusal = state == "C"   ? "Login failed. Error: account has been canceled"
                        : state == "E" ? "Login failed. Error: account has expired"
                        : state == "M" ? "Your account is under maintenance."
                                       : nullptr;
  if (refusal) {
    updateExisting(info, {{"accstat", state}});
    s_.trace(refusal);
    // A cancelled account takes this step whatever its block_flag; an expired one or one under
    // maintenance needs block_flag "Y" for it.
    if (answer.stringFor("block_flag") == "Y" || state == "C") {
      if (s_.services_.accountCheck) s_.services_.accountCheck->updateTrustInfo(job.user, 0);
    }
    return false;
  }
  if (state == "Y") updateExisting(info, {{"accstat", "Y"}});

  // De-duplication: the override file wins over the reply; saving CPU keeps it off.
  const auto override = UserFiles::read(accountFile("DedupFlowOverridePath", job.user));
  // A non-empty override decides alone: "1" means on and any other text means off, so an override
  // of "0" beats a reply of "1". An empty or missing override leaves the choice to the reply.
  bool wanted = override && !override->empty() ? *override == "1" : answer.stringFor("dedup_enabled") == "1";
  const std::string dedupPath = accountFile("DeduplicationSettingFilePath", job.user);
  const auto dedup = UserFiles::readDictionary(dedupPath);
  const bool optimizeCpu = dedup && dedup->boolFor("OptimizeCpu");
  if (optimizeCpu) wanted = false;
  // Writes only on a real change. With no settings file, "off" is already the state and nothing is
  // written; with one, the stored value must differ from the wanted one. The message below is sent
  // under the same condition, so an unchanged setting does not repeat it.
  if ((!dedup && wanted) || (dedup && dedup->boolFor("deduplicationEnabled") != wanted)) {
    (void)writePlistFile(dedupPath, Value::makeDictionary({{"OptimizeCpu", Value(optimizeCpu)},
                                                           {"deduplicationEnabled", Value(wanted)}}));
    // The message needs the device's id, so without a readable device file the setting is stored
    // but not announced.
    const auto device = UserFiles::readDictionary(accountFile("DeviceInfoPath", job.user));
    if (device && s_.services_.accountCheck) {
      MVBackupProgressLogger::progressLogger().logDaemonTrace(
          "--- Sending Deduplication message from ScheduledController to DaemonController ----", true);
      s_.services_.accountCheck->deduplicationCheck(
          Value::makeDictionary({{"Profile", Value(s_.consoleUserName().value_or(""))},
                                 {"UserName", Value(job.user)},
                                 {"Deduplication", Value(wanted)},
                                 {"DeviceId", Value(device->stringFor("device_id"))}}));
    }
  }

  // Quota, in megabytes, scrambled.
  if (answer.contains("quota") || answer.contains("quota_used")) {
    s_.trace("Updating Quota details post schedule script call");
    const std::string path = accountFile("UserDetailsPath", job.user);
    // Starting from the stored dictionary keeps its other members; a missing file starts empty and
    // is created by the write.
    auto details = UserFiles::readDictionary(path).value_or(Value(Value::Dictionary{}));
    const std::string total = megabytes(answer.stringFor("quota"));
    std::string used = megabytes(answer.stringFor("quota_used"));
    // Zero or less is stored as plain "0" instead of "0.000000" or a negative number.
    if (std::strtod(used.c_str(), nullptr) <= 0) used = "0";
    details.set("TOTALQUOTASIZE", Value(MervoExtension::encryptedString(total)));
    details.set("USEDQUOTASIZE", Value(MervoExtension::encryptedString(used)));
    (void)writePlistFile(path, details);
  }

  // Servers of the account, into its schedule items and its login files.
  const bool tunnel = UserFiles::readDictionary(MVLocalizedString("DaemonTunnelPreferencePath")).value_or(Value()).boolFor("SKeyL");
  const Value derived = derivedAccountDetails(job.user, answer, tunnel);
  s_.trace("updating user details fetched from script call");
  // Set when at least one schedule item belongs to the account. It stays false when no server name
  // could be derived, and then the login files are not updated either.
  bool matched = false;
  if (!derived.stringFor("serverName").empty()) {
    const auto console = s_.consoleUserName();
    Status st = s_.file_.update([&](std::vector<TarselScheduleItem>& items) {
      for (auto& item : items) {
        // The item's reference is repaired before the comparison, because the next line relies on
        // its username.
        s_.repairReference(item, console);
        // The account name is the part before ": ", so "anna: x" belongs to "anna". Without that
        // separator find gives npos and the whole text is compared.
        if (item.username.substr(0, item.username.find(": ")) != job.user) continue;
        matched = true;
        item.userAtServer = tunnel ? derived.stringFor("userAtServer") : job.user + "@localhost::mervo";
        item.serverName = derived.stringFor("serverName");
        item.quotaServerName = derived.stringFor("quotaServerName");
      }
      return true;
    });
    if (!st) s_.trace("Schedule file left as it is: " + st.message());
  }
  if (state == "Y") writeChangedRemoteManageIPToLoginPlist(job, answer);
  // This follows the remote management step, which may have written the same three files. Each
  // step reads them afresh, so this one builds on the other's changes; sharing dictionaries read
  // earlier would undo them.
  if (matched) updateUserLoginDetailsPlist(job, derived, tunnel);
  return true;
}

// Picks the server names out of the reply according to the account type. The members are first set
// to empty text, so whatever a type does not supply is present but empty. An unknown type leaves
// serverName empty, which the caller takes as having no servers to store.
Value TarselSchedulerControllerAccount::derivedAccountDetails(const std::string& user, const Value& answer,
                                                              bool tunnel) {
  Value d = Value::makeDictionary({});
  for (const char* key : {"serverName", "serverIP", "quotaServerName", "vexlowebsrvr", "vexlowebsrvrip", "vexlosrvr",
                          "datacenter", "userAtServer"})
    d.set(key, Value(""));
  const std::string kind = answer.stringFor("acctype");
  if (kind == "MVSYNC") {
    d.set("serverName", Value(answer.stringFor("vexlosrvr")));
    d.set("serverIP", Value(answer.stringFor("vexlosrvrip")));
    d.set("quotaServerName", Value(answer.stringFor("vexlowebsrvrip")));
    for (const char* key : {"vexlowebsrvr", "vexlowebsrvrip", "vexlosrvr", "datacenter"})
      d.set(key, Value(answer.stringFor(key)));
  } else if (kind == "MVWIN" || kind == "TARSEL") {
    d.set("serverName", Value(answer.stringFor("server2")));
    d.set("quotaServerName", Value(answer.stringFor("server5")));
  }
  // For user "anna" and server "s1" this gives "anna@s1::mervo", or "anna@localhost::mervo"
  // through the tunnel. Without a server name it stays empty.
  if (!d.stringFor("serverName").empty())
    d.set("userAtServer", Value(user + "@" + (tunnel ? std::string("localhost") : d.stringFor("serverName")) + "::mervo"));
  return d;
}

// Gives the user and group ids that the account files are written for. A name that is not a plain
// path component is turned down before the lookup, and an unknown user gives none.
std::optional<AccountFiles::Owner> TarselSchedulerControllerAccount::ownerOf(const std::string& profile) const {
  if (!s_.services_.accounts || !UserFiles::isNameComponent(profile)) return std::nullopt;
  const auto entry = s_.services_.accounts->byName(profile);
  if (!entry) return std::nullopt;
  return AccountFiles::Owner{entry->uid, entry->gid};
}

// Files holding the account's secrets stay private to the profile's user (0600).
void TarselSchedulerControllerAccount::updateUserLoginDetailsPlist(const TarselSchedulerController::Job& job,
                                                                   const Value& derived, bool tunnel) {
  const auto home = s_.homeOf(job.profile);
  if (!home) return;
  const std::string lastLoginPath = AccountFiles::lastLoginDetailsPath(*home);
  const std::string loginPath = AccountFiles::loginDetailsPath(*home, job.user);
  const std::string infoPath = accountFile("UserInfoPath", job.user);
  // The three dictionaries stand for the last login, this account's login and the account's info
  // file. Unreadable ones start empty and are still written at the end, unlike in updateExisting.
  Value a = UserFiles::readDictionary(lastLoginPath).value_or(Value(Value::Dictionary{}));
  Value b = UserFiles::readDictionary(loginPath).value_or(Value(Value::Dictionary{}));
  Value c = UserFiles::readDictionary(infoPath).value_or(Value(Value::Dictionary{}));
  auto both = [&](const std::string& key, const std::string& value) {
    if (key.empty()) return;  // a member named by an empty server name
    a.set(key, Value(value));
    b.set(key, Value(value));
  };
  both("UserAtServer", tunnel ? job.user + "@localhost::mervo" : derived.stringFor("userAtServer"));
  both("quotaServername", derived.stringFor("vexlowebsrvrip"));
  both("webServerName", derived.stringFor("vexlowebsrvrip"));
  both("serverName", derived.stringFor("serverName"));
  both("serverIP", derived.stringFor("serverIP"));
  // Here the member names are themselves data: a server's address becomes the key under which its
  // name is stored.
  both(derived.stringFor("serverName"), derived.stringFor("vexlosrvr"));
  both(derived.stringFor("vexlowebsrvrip"), derived.stringFor("vexlowebsrvr"));
  both(job.user, derived.stringFor("serverName"));
  c.set("vexlosrvrip", Value(derived.stringFor("serverIP")));
  for (const char* key : {"vexlowebsrvrip", "vexlosrvr", "vexlowebsrvr", "datacenter"})
    c.set(key, Value(derived.stringFor(key)));
  if (auto host = MVUtility::getServername1(derived.stringFor("quotaServerName")))
    both(*host, derived.stringFor("serverName"));
  // Uses the same key as the account's entry set above, so when a host is found it replaces the
  // server name stored there. Swapping the two would change the final value.
  if (auto host = MVUtility::getServername1(derived.stringFor("vexlowebsrvrip"))) both(job.user, *host);
  const auto owner = ownerOf(job.profile);
  // Each file is written on its own: a failure is traced and the remaining files are still tried.
  for (const auto& [path, value] : {std::pair{loginPath, b}, std::pair{lastLoginPath, a}, std::pair{infoPath, c}})
    if (Status st = AccountFiles::writeAccountDictionary(path, value, owner); !st) s_.trace(st.message());
}

void TarselSchedulerControllerAccount::writeChangedRemoteManageIPToLoginPlist(const TarselSchedulerController::Job& job,
                                                                              const Value& answer) {
  const auto home = s_.homeOf(job.profile);
  if (!home) return;
  const std::string lastLoginPath = AccountFiles::lastLoginDetailsPath(*home);
  const std::string loginPath = AccountFiles::loginDetailsPath(*home, job.user);
  const std::string infoPath = accountFile("UserInfoPath", job.user);
  Value a = UserFiles::readDictionary(lastLoginPath).value_or(Value(Value::Dictionary{}));
  // The last login file holds one account at a time. If that is another account, nothing is
  // compared or written, so its remote management settings are not overwritten with this
  // account's.
  if (a.stringFor("TarselUsername") != job.user) return;
  Value b = UserFiles::readDictionary(loginPath).value_or(Value(Value::Dictionary{}));
  Value c = UserFiles::readDictionary(infoPath).value_or(Value(Value::Dictionary{}));
  // A member missing from the reply is no change. Otherwise one of the three files disagreeing is
  // enough, which also brings a single outdated file back in line.
  auto differs = [&](const char* key) {
    if (!answer.contains(key)) return false;
    const std::string v = answer.stringFor(key);
    return a.stringFor(key) != v || b.stringFor(key) != v || c.stringFor(key) != v;
  };
  // Copies all the remote management members the reply has, not just the one that differed. The
  // plain server members have other names in the two login files than in the info file, hence the
  // separate assignments.
  auto copy = [&] {
    for (const char* key : {"remote_manage_server_https", "remote_manage_websock_server", "parent_remote_manage_server_https"})
      if (answer.contains(key))
        for (Value* f : {&a, &b, &c}) f->set(key, Value(answer.stringFor(key)));
    if (answer.contains("remote_manage_server")) {
      a.set("remotemanageServer", Value(answer.stringFor("remote_manage_server")));
      b.set("remotemanageServer", Value(answer.stringFor("remote_manage_server")));
      c.set("remote_manage_server", Value(answer.stringFor("remote_manage_server")));
    }
    if (answer.contains("parent_remote_manage_server")) {
      a.set("ParentRemoteManageServer", Value(answer.stringFor("parent_remote_manage_server")));
      b.set("ParentRemoteManageServer", Value(answer.stringFor("parent_remote_manage_server")));
      c.set("parent_remote_manage_server", Value(answer.stringFor("parent_remote_manage_server")));
    }
  };
  bool changed = false;
  auto& logger = MVBackupProgressLogger::progressLogger();
  // The two https members alone decide whether anything happens; a change of just the websocket or
  // plain server members is not noticed here.
  if (differs("remote_manage_server_https")) {
    logger.logRemoteTrace(fillPlaceholders("Changes Found In Remote Manage Ip for User = %@ Profile = %@\n",
                                           {job.user, job.profile}), true);
    copy();
    changed = true;
  }
  if (differs("parent_remote_manage_server_https")) {
    logger.logRemoteTrace(fillPlaceholders("Changes Found In Parent Remote Manage Ip for User = %@ Profile = %@\n",
                                           {job.user, job.profile}), true);
    copy();
    changed = true;
  }
  // Without a change neither the files are rewritten nor remote management told. With one, the
  // files are written first and the notice follows with the updated last login dictionary.
  if (!changed) return;
  const auto owner = ownerOf(job.profile);
  for (const auto& [path, value] : {std::pair{lastLoginPath, a}, std::pair{loginPath, b}, std::pair{infoPath, c}})
    if (Status st = AccountFiles::writeAccountDictionary(path, value, owner); !st) s_.trace(st.message());
  if (s_.services_.remote)
    s_.services_.remote->checkForRemoteManageIpChange(a, job.profile);
  else
    s_.trace("Remote management restart skipped: not part of this daemon yet");
}

}  // namespace tarsel::daemon
