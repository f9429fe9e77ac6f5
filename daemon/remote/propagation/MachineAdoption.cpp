/*
 * Carries out the remote side of an adoption as three independent calls, each passing the account
 * on to the service that does the work. Nothing here puts the calls in order, and the only state
 * is the set of services taken at construction.
 */
#include "daemon/remote/propagation/MachineAdoption.h"

#include <stdexcept>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel::remote {

MachineAdoption::MachineAdoption(Services services) : services_(std::move(services)) {
  // These two checks let the methods below dereference remote and machine without a test of their
  // own.
  if (!services_.remote) throw std::invalid_argument("MachineAdoption needs remote access");
  if (!services_.machine) throw std::invalid_argument("MachineAdoption needs the machine's identity");
}

void MachineAdoption::stopChannelsOfAccount(const std::string& account) {
  services_.remote->stopConnectedChannelForUser(account);
  services_.remote->stopAdminChannelForUser(account);
}

void MachineAdoption::cancelServerDownloads(const std::string& account) {
  if (services_.serverDatabase) services_.serverDatabase->cancelAllServerDBDownloadOperationForUserName(account);
  else MVBackupProgressLogger::progressLogger().logRemoteTrace(
      "Server database downloads of " + account + " not cancelled: no server file lists", true);
}

void MachineAdoption::updateTrustInfo(const std::string& account, int value) {
  MVUtility::updateTrustInfoForUser(account, value, *services_.machine);
}

}  // namespace tarsel::remote
