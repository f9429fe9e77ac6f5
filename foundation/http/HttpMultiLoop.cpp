/*
 * Drives transfers on one thread and hands each result to its completion. start and cancel queue
 * their work under mu_ and wake the loop; each pass of run takes both queues, drops cancelled
 * transfers, adds new ones, lets libcurl move data and reports finished transfers through
 * complete. The live_ set settles races: whichever of cancel and complete removes an id first
 * decides whether its completion runs. Completions are called without mu_ held, so they can call
 * start or cancel.
 */
#include "foundation/http/HttpMultiLoop.h"

#include <curl/curl.h>

namespace tarsel {

HttpMultiLoop::HttpMultiLoop() {
  ensureCurlGlobalInit();
  multi_ = curl_multi_init();
  // Started last, because run uses multi_ at once.
  thread_ = std::thread([this] { run(); });
}

HttpMultiLoop::~HttpMultiLoop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  thread_.join();
  // The join above makes it possible to touch active_ from this thread. libcurl wants easy handles
  // out of the multi handle before either is cleaned up, hence this order.
  for (auto& [easy, pending] : active_) {
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), easy);
  }
  active_.clear();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

HttpMultiLoop& HttpMultiLoop::shared() {
  static HttpMultiLoop loop;
  return loop;
}

std::uint64_t HttpMultiLoop::start(HttpRequest request, TransferOptions options, Completion completion) {
  auto transfer = std::make_unique<CurlTransfer>(std::move(request), std::move(options));
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    live_.insert(id);
    toAdd_.push_back(Pending{id, std::move(transfer), std::move(completion)});
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  return id;
}

void HttpMultiLoop::cancel(std::uint64_t id) {
  std::unique_lock lock(mu_);
  live_.erase(id);
  toCancel_.insert(id);
  // Read under the same lock as the insert: with 4 passes taken, the pass that swaps out this id
  // is number 5, so waiting for 5 is enough.
  const std::uint64_t pass = cancelPassesTaken_ + 1;  // the next pass takes this cancel
  // On the loop's own thread the wait would block the very pass it waits for, so a cancel from
  // inside a completion returns without waiting.
  const bool onLoopThread = std::this_thread::get_id() == thread_.get_id();
  lock.unlock();
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  lock.lock();
  if (!onLoopThread)
    changed_.wait(lock, [&] { return stop_ || (runningCompletion_ != id && cancelPassesDone_ >= pass); });
}

void HttpMultiLoop::complete(std::uint64_t id, Completion& completion, TransferResult result) {
  {
    std::lock_guard lock(mu_);
    if (!live_.erase(id)) return;  // cancelled
    runningCompletion_ = id;
  }
  if (completion) completion(std::move(result));
  {
    std::lock_guard lock(mu_);
    runningCompletion_ = 0;
  }
  changed_.notify_all();
}

void HttpMultiLoop::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  for (;;) {
    std::vector<Pending> adds;
    std::set<std::uint64_t> cancels;
    std::uint64_t pass;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      adds.swap(toAdd_);
      cancels.swap(toCancel_);
      pass = ++cancelPassesTaken_;
    }
    for (auto it = active_.begin(); it != active_.end();) {
      if (cancels.count(it->second.id)) {
        curl_multi_remove_handle(multi, it->first);
        it = active_.erase(it);
      } else {
        ++it;
      }
    }
    // A transfer cancelled before the loop first saw it is still in adds, not in active_, and is
    // dropped here before prepare runs.
    std::erase_if(adds, [&](const Pending& p) { return cancels.count(p.id) > 0; });
    {
      std::lock_guard lock(mu_);
      cancelPassesDone_ = pass;
    }
    changed_.notify_all();
    for (auto& p : adds) {
      if (Status s = p.transfer->prepare(); !s) {
        complete(p.id, p.completion, CurlTransfer::refused(s));
        continue;
      }
      CURL* easy = p.transfer->handle();
      if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        complete(p.id, p.completion, CurlTransfer::refused(Status::error("cannot start the transfer")));
        continue;
      }
      active_.emplace(easy, std::move(p));
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      // Copied now, because the message is no longer valid once the handle is removed.
      const CURLcode code = msg->data.result;
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      Pending done = std::move(it->second);
      active_.erase(it);
      curl_multi_remove_handle(multi, easy);
      TransferResult result = done.transfer->finish(code);
      complete(done.id, done.completion, std::move(result));
    }
    // Sleeps for at most a second, less when a socket or libcurl timer needs attention. A wake-up
    // sent before the poll begins is not lost: it ends the poll at once.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace tarsel
