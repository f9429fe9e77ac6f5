#pragma once
// TarselWifiWebDavTransferring: the upload of the small files of a backup to
// the product's own Wi-Fi storage device, beside the engines. The engines
// prepare the "Wifi_File" lists into the transfer's temporary folder; the
// transfer receives their reports, uploads each file and tells the manager
// when its last upload has ended.
//
// Ownership: the enumeration backup manager owns it for one operation.
// Threads: reports arrive on engine threads; the completion callback may come
// from the transfer's own queue.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "daemon/operations/engine/TarselEngineOperationManagerProtocol.h"

namespace tarsel {

class Clock;

// What a transfer is made with: the operation's manager, which hears of every
// uploaded file and of the engines' ends (not owned; it owns the transfer),
// the account and the engines' destination folder. `engineOwner` is the
// user (uid, gid) the small-file engines run as: the folder they write into is
// lent to that user, and only files of that user are uploaded from it;
// nullopt when the engines keep the daemon's rights.
struct WifiTransferContext {
  TarselEngineOperationManagerProtocol* mainManager = nullptr;
  std::string userName;
  std::string destinationForEngine;
  Clock* clock = nullptr;
  std::optional<std::pair<uid_t, gid_t>> engineOwner;
};

class TarselWifiWebDavTransferring {
 public:
  virtual ~TarselWifiWebDavTransferring() = default;
  // Prepares the transfer; `completed` is called once its last upload ended.
  virtual void initialize(std::function<void()> completed) = 0;
  // Receiver of the small-file engines' reports.
  virtual TarselEngineOperationManagerProtocol* engineReports() = 0;
  // Folder the engines write the prepared small files into.
  virtual std::string temporaryFolder() const = 0;
  // Removes the temporary folder and its parent (the operation has ended).
  virtual void removeTemporaryFolder() = 0;
  virtual bool didCompleteTransfer() const = 0;
  virtual bool shouldStopTransfer() const = 0;
  virtual void stopTransferOperation() = 0;
};

}  // namespace tarsel
