#pragma once
// PropagationPulls: fetches what an account propagated while this computer
// was offline or asleep. Once when remote management starts for a profile:
// the account's stored propagation ("<account>_prop_serv", polling flow) or
// the account's row of the server's "prop" table (web-socket flow). And for
// every account again after the network returned or the machine woke: the
// account pulls of the polling flow's clients, the administrators' pulls
// (AdminPropagationPulls), then every client's server copy rewritten.
//
// Threads: the pulls block their caller (a long-poll call waits up to its
// time-out); never call them on the remote run loop. A pull given the
// program's stop ends as soon as it stops: the request under way ends, and
// nothing more is asked or applied.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/services/ProxyServices.h"
#include "daemon/remote/propagation/AccountPropagation.h"
#include "daemon/remote/ServerTime.h"
#include "daemon/remote/websocket/TableTransport.h"
#include "daemon/remote/websocket/WebSocketMessageParser.h"
#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

// The administrators' propagation pulls after a network return or wake: the
// administrator channels' owner implements it.
class AdminPropagationPulls {
 public:
  virtual ~AdminPropagationPulls() = default;
  // Pulls each administrator channel's stored propagation and applies it to
  // the parent's sub-accounts. Blocks.
  virtual void checkForAdminPropagatedDataForAllUsers() = 0;
};

class PropagationPulls {
 public:
  // The pause before a pull of everything (the network settles).
  static constexpr auto kSettlePause = std::chrono::seconds(1);

  struct Services {
    Clock* clock = nullptr;                         // required
    std::shared_ptr<AccountPropagation> account;    // required
    // Optional: the web-socket flow's time rule and sections; without it a
    // table row is traced and dropped.
    std::shared_ptr<WebSocketPropagationStore> websocket;
    // Optional: the table reads of the web-socket flow; without it no table
    // is read (traced).
    std::function<std::shared_ptr<const TableTransport>()> tables;
    // Optional: without it the pulls go direct (no proxy).
    const ProxySettingsService* proxy = nullptr;
    // Optional: the administrators' pulls; without them traced and skipped.
    std::shared_ptr<AdminPropagationPulls> admin;
  };

  // One profile's remote client as the pull of everything sees it.
  struct Client {
    std::string user;
    std::string profile;
    std::string server;
    std::string port;
    std::string serverTime;  // the client's encoded server time
    bool polling = true;
  };

  // Throws std::invalid_argument for a missing required service.
  explicit PropagationPulls(Services services);

  // The account pull at start: `serverTime` the server's token; `port` the
  // server's long-poll port.
  void pullPropagationDataForUser(const std::string& user, const std::string& server, const std::string& port,
                                  const std::string& serverTime, const std::string& profile,
                                  StopSignal* stop = nullptr);
  // The table read at start (web-socket flow); the read itself ends with the
  // stop of the table transport.
  void pullPropagationDataFromDBForUser(const std::string& user, const std::string& parentName,
                                        const std::string& server, const std::string& port,
                                        const std::string& serverTime, const std::string& profile, bool isSubAcc,
                                        StopSignal* stop = nullptr);
  // The URL of the table read: the parent's (else the user's) lower-cased
  // name as its key.
  static std::string fetchWebSocketURLForPropagationDBReadWrite(const std::string& user,
                                                                const std::optional<std::string>& parent,
                                                                const std::string& server, const std::string& port);
  // The pull of everything: pauses kSettlePause, pulls each polling-flow
  // account once (its profiles in the order met), the administrators, then
  // rewrites the server copies of every client's profile. Blocks.
  void pullPropagatedDataForAllUsersAndPropfilesAfterNetworkRechabilityAndMachineWake(
      const std::vector<Client>& clients, bool reachable, bool awake, StopSignal* stop = nullptr);

 private:
  Services s_;
};

}  // namespace tarsel::remote
