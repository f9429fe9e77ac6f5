#pragma once
// HttpMultiLoop: runs non-blocking transfers on one network thread (libcurl's
// multi interface). The request classes that return at once use it.
//
// Thread safety: start() and cancel() may be called from any thread, also from
// inside a completion. Completions run on the loop's thread, one at a time.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "foundation/http/CurlTransfer.h"

namespace tarsel {

class HttpMultiLoop {
 public:
  using Completion = std::function<void(TransferResult)>;

  HttpMultiLoop();
  ~HttpMultiLoop();  // ends transfers still running without calling their completions
  HttpMultiLoop(const HttpMultiLoop&) = delete;
  HttpMultiLoop& operator=(const HttpMultiLoop&) = delete;

  // The loop of the process, created on first use.
  static HttpMultiLoop& shared();

  // Starts the transfer; its completion runs exactly once on the loop's thread,
  // unless cancel() comes first. A request that cannot be sent completes with
  // an error too. Returns the transfer's id (never 0).
  std::uint64_t start(HttpRequest request, TransferOptions options, Completion completion);

  // After cancel() returns, the completion of that transfer will not start; when
  // it is running on the loop's thread at that moment, cancel() from another
  // thread waits for it to end. From another thread it also waits until the
  // loop has dropped the transfer, so nothing more of it is sent (a stopped
  // caller's request does not go out after its stop). Unknown or finished ids
  // are ignored.
  void cancel(std::uint64_t id);

 private:
  struct Pending {
    std::uint64_t id;
    std::unique_ptr<CurlTransfer> transfer;
    Completion completion;
  };
  void run();
  void complete(std::uint64_t id, Completion& completion, TransferResult result);

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Pending> toAdd_;           // guarded by mu_
  std::set<std::uint64_t> live_;         // started, not cancelled, completion not begun; guarded by mu_
  std::set<std::uint64_t> toCancel_;     // guarded by mu_
  std::uint64_t runningCompletion_ = 0;  // guarded by mu_
  // Passes of the loop that took the cancels (taken, and their transfers
  // dropped): a cancel waits for the pass after its own request.
  std::uint64_t cancelPassesTaken_ = 0;    // guarded by mu_
  std::uint64_t cancelPassesDone_ = 0;     // guarded by mu_
  std::uint64_t nextId_ = 1;             // guarded by mu_
  bool stop_ = false;                    // guarded by mu_
  void* multi_ = nullptr;                // CURLM*, used by the loop's thread (and start's wake-up)
  std::map<void*, Pending> active_;      // by easy handle; loop thread only
  std::thread thread_;
};

}  // namespace tarsel
