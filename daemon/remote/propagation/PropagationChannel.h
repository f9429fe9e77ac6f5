#pragma once
// PropagationChannel ("<account>_prop"): one per cloud account. It receives
// the settings the account propagates to its machines and hands each message
// once to the propagation receiver, for the account's profiles whose remote
// clients run. It keeps its own server clock (10-second steps on the remote
// run loop), started by propagationServerTime and ended with the channel.
// Every pass ends with a 5 s wait.
//
// Threads: the loop on its queue's thread; the flags from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/remote/long_poll/LongPollChannel.h"
#include "daemon/remote/propagation/PropagationDataReceiver.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/RunLoop.h"

namespace tarsel::remote {

class PropagationChannel final : public LongPollChannel {
 public:
  static constexpr auto kPassWait = std::chrono::seconds(5);

  struct Services {
    RunLoop* loop = nullptr;  // required: where the channel's clock ticks
    // Required: the account's profiles whose remote clients run.
    std::function<std::vector<std::string>(const std::string& user)> runningProfiles;
    // Optional: without it a message is traced and dropped.
    std::shared_ptr<PropagationDataReceiver> receiver;
  };

  PropagationChannel(Clock& clock, LongPollClient client, ChannelIdentity identity, Services services);
  ~PropagationChannel() override;

  // Starts the channel's clock at the instant `encodedServerTime` stands for.
  // Called once, before the channel is queued.
  void propagationServerTime(const std::string& encodedServerTime);
  // The encoded time the requests carry ("" before the clock starts).
  std::string serverTime() const;
  bool clockRunning() const;
  void setRemoteReachability(bool reachable) { reachable_ = reachable; }

 private:
  void pass() override;
  void end() override;
  std::string startLine() const override;
  std::string stopLine() const override;
  void stopClock();

  Services services_;
  std::atomic<bool> reachable_{true};
  mutable Mutex mu_;
  std::unique_ptr<ServerClock> clock_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel::remote
