/*
 * Passes what a settings change means on to the daemon's services, and answers the account
 * questions that building and applying settings raise. DaemonSettingsApplyTargets forwards to a
 * service when it is there and otherwise leaves a trace line through skipped, so a caller gets no
 * error and need not test for services. DaemonStoreAccountFacts instead insists on its registry,
 * accounts and machine identity at construction, and treats only the builder of account objects as
 * optional. Neither class caches an answer; both hold just the services they were given.
 */
#include "daemon/remote/settings/DaemonSettingsStore.h"

#include <utility>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel::remote {

namespace {

void skipped(const std::string& what) {
  MVBackupProgressLogger::progressLogger().logRemoteTrace("Settings store: " + what + " not told (no service)", true);
}

}  // namespace

void DaemonSettingsApplyTargets::receivedCDPUpdateMessageWithDetails(const Value& details) {
  if (s_.continuousProtection) s_.continuousProtection->receivedCDPUpdateMessageWithDetails(details);
  else skipped("continuous protection");
}

void DaemonSettingsApplyTargets::receivedBandwidthThrottleChangedMessageWithDetails(const Value& details) {
  if (s_.operations) s_.operations->receivedBandwidthThrottleChangedMessageWithDetails(details);
  else skipped("the bandwidth change");
}

void DaemonSettingsApplyTargets::exclusionsChanged(const std::string& user, const std::string& profile,
                                                   std::int64_t accountType) {
  // The watcher is told only when it is running for this very account; a watcher of another
  // account, or none, is passed over without a trace line. Account types other than 1 and 2 end
  // here, as the enumeration restart concerns de-duplicating accounts.
  const auto& cdp = s_.continuousProtection;
  if (cdp && cdp->userName() == user && cdp->isCDPRunning()) cdp->excludeChanged();
  if (accountType != 1 && accountType != 2) return;
  if (s_.enumeration)
    s_.enumeration->excludeSettingsChangesObservedForDedupUserFromRemote(
        Value::makeDictionary({{"Profile", Value(profile)}, {"UserName", Value(user)}}));
  else skipped("the exclusion restart");
}

void DaemonSettingsApplyTargets::enumerationNowFromSetting(const std::string& user, const std::string& profile) {
  if (s_.enumeration) s_.enumeration->enumerationNowFromSetting(user, profile);
  else skipped("verify now");
}

void DaemonSettingsApplyTargets::initiateBackupTimer(const Value& details) {
  if (s_.enumeration) s_.enumeration->initiateBackupTimer(details);
  else skipped("the backup timer");
}

void DaemonSettingsApplyTargets::sendData(const Value& data, int tag, const std::string& profile,
                                          const std::string& user) {
  if (s_.messages) s_.messages->toClientOfProfile(data, tag, profile, user);
  else skipped("the change notice");
}

void DaemonSettingsApplyTargets::stopBackgroundSizeCalculator(bool local) {
  // The service is looked up on each call because it is made after this object; a pointer taken at
  // construction would be missing.
  SizeCalculationService* sizes = s_.sizeCalculation ? s_.sizeCalculation() : nullptr;
  if (!sizes) {
    skipped("the size calculation's stop");
    return;
  }
  if (local) sizes->stopLocalBackgroundSizeCalculator();
  else sizes->stopOnlineBackgroundSizeCalculator();
}

void DaemonSettingsApplyTargets::sendDataToAccount(const Value& data, int tag, const std::string& user) {
  if (s_.messages) s_.messages->toClientsOfAccount(data, tag, user);
  else skipped("the change notice");
}

void DaemonSettingsApplyTargets::deduplicationCheckMethodWithDetails(const Value& details) {
  if (s_.serverDatabase) s_.serverDatabase->deduplicationCheckMethodWithDetails(details);
  else skipped("the de-duplication check");
}

void DaemonSettingsApplyTargets::onlineSetReplacedForDedupAccount(const std::string& user,
                                                                  const std::string& profile, bool followers) {
  // With followers false, the cache database and the continuous-protection set are left alone and
  // only the backup's stop and restart below is asked for.
  if (followers) {
    ServiceRequestsService* requests = s_.serviceRequests ? s_.serviceRequests() : nullptr;
    if (requests) requests->updateCacheDBSkip(user, profile);
    else skipped("the cache database's skip");
    if (s_.continuousProtection) s_.continuousProtection->changeBackupSetArray();
    else skipped("the continuous-protection set");
  }
  if (!s_.operations || !s_.onMainQueue) {
    skipped("the backup's stop and restart");
    return;
  }
  // The task may run after this call has returned, so it holds its own share of the operations
  // service and copies of both names rather than references to the arguments or to this object.
  s_.onMainQueue([operations = s_.operations, user, profile] {
    operations->stopBackupAndRestartEnumerationAndBackupWithDetails(Value::makeDictionary(
        {{"userName", Value(user)}, {"profileName", Value(profile)}, {"cancelType", Value(5)}}));
  });
}

// Checked here so that the methods below can use these three services without testing them again.
DaemonStoreAccountFacts::DaemonStoreAccountFacts(Services services) : s_(std::move(services)) {
  requireService(s_.registry, "DaemonStoreAccountFacts", "the user registry");
  requireService(s_.accounts.get(), "DaemonStoreAccountFacts", "the machine's accounts");
  requireService(s_.machine.get(), "DaemonStoreAccountFacts", "the machine identity");
}

DaemonStoreAccountFacts::Servers DaemonStoreAccountFacts::serversOf(const std::string& account,
                                                                   const std::string& profile) const {
  Servers out;
  // Without a builder the defaults stand: no storage-service account and two empty server
  // addresses.
  if (!s_.buildUser) return out;
  // A fresh account object is filled on each call, so asking for the service flag and both
  // addresses builds it three times, each time from the login details of that moment.
  User user;
  s_.buildUser(account, profile, user);
  out.storageService = user.isVexloUser();
  out.vexloServerIP = user.VexloServerIP();
  out.webServerIP = user.WebServerIP();
  return out;
}

bool DaemonStoreAccountFacts::isStorageServiceAccount(const std::string& account, const std::string& profile) const {
  return serversOf(account, profile).storageService;
}

std::string DaemonStoreAccountFacts::vexloServerIP(const std::string& account, const std::string& profile) const {
  return serversOf(account, profile).vexloServerIP;
}

std::string DaemonStoreAccountFacts::webServerIP(const std::string& account, const std::string& profile) const {
  return serversOf(account, profile).webServerIP;
}

std::int64_t DaemonStoreAccountFacts::typeOfUser(const std::string& account) const {
  return s_.registry->typeOfUser(account);
}

bool DaemonStoreAccountFacts::isRealDedupUser(const std::string& account, const std::string& profile) const {
  return MVUtility::isRealDedupUser(account, profile, *s_.accounts);
}

bool DaemonStoreAccountFacts::optimizeCpuDefaultValue() const {
  return MVUtility::optimizeCpuDefaultValue(*s_.machine);
}

std::string DaemonStoreAccountFacts::mpcName(const std::string& account) const {
  return MVUtility::mpcName(account, *s_.machine);
}

}  // namespace tarsel::remote
