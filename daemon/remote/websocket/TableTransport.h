#pragma once
// TableTransport: the table writes and reads of the settings store over the
// web-socket table connection, with their attempts: at most kAttempts, the
// later ones kRetryPause after the one before; a reply that is not Base64 is
// tried again, one that decodes but is not JSON is not. A close with status
// 4009 renews the server time (at once, or after kRenewWait, as below) and the
// remaining attempts use the renewed time. No server time: no request is
// sent and the attempt fails. The program's stop (Services::stop) ends the
// attempts: no attempt starts after it and a pause under way ends at once
// (the exchange under way ends through its own connection's stop).
//
//            attempt 0 fails        attempt 1 fails         attempt 2 fails
//   write    renew at once          wait, renew             wait, renew, none
//   read     renew at once          renew at once           wait, renew, none
//
// Threads: the calls block their caller for the attempts, the pauses and the
// exchanges (never call them on the remote queue the exchanges use); an
// asynchronous call hands the same work to `background` and returns at once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/remote/ServerTime.h"
#include "daemon/remote/websocket/DBReadWriteWebSocketConnection.h"
#include "foundation/http/WebSocketClient.h"
#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

// One exchange with the server's tables; the seam the attempts run over.
class TableExchange {
 public:
  virtual ~TableExchange() = default;
  // The reply text, or none with `end` saying why.
  virtual std::optional<std::string> exchange(const std::string& url, const Value& content, const std::string& table,
                                              int operationType, const std::string& serverTime, WebSocketEnd* end) = 0;
};

// The real exchange: one DBReadWriteWebSocketConnection per call.
class WebSocketTableExchange final : public TableExchange {
 public:
  explicit WebSocketTableExchange(DBReadWriteWebSocketConnection::Services services) : s_(std::move(services)) {}
  std::optional<std::string> exchange(const std::string& url, const Value& content, const std::string& table,
                                      int operationType, const std::string& serverTime, WebSocketEnd* end) override;

 private:
  DBReadWriteWebSocketConnection::Services s_;
};

class TableTransport {
 public:
  struct Services {
    Clock* clock = nullptr;                   // required
    std::shared_ptr<TableExchange> exchange;  // required
    // Required: a fresh server time for an account user and profile, or none.
    std::function<std::optional<std::string>(const std::string& user, const std::string& profile)> resetServerTime;
    // Optional: runs an asynchronous call's work; without it an asynchronous
    // call is traced and sends nothing.
    std::function<void(std::function<void()>)> background;
    // Optional (must outlive the transport's calls): the program's stop;
    // without it the attempts and pauses run their course.
    StopSignal* stop = nullptr;
  };
  static constexpr int kAttempts = 3;
  static constexpr auto kRetryPause = std::chrono::seconds(2);
  static constexpr auto kRenewWait = std::chrono::seconds(120);
  static constexpr int kRenewServerTimeClose = 4009;

  // Throws std::invalid_argument for a missing required service.
  explicit TableTransport(Services services);

  // The parsed reply (dictionary or array), or none. `synchronous` false:
  // none at once, the work runs in the background and its result is dropped.
  std::optional<Value> writeToDB(const std::string& url, const Value& content, const std::string& table,
                                 const std::optional<std::string>& token, bool synchronous) const;
  std::optional<Value> readFromDB(const std::string& url, const Value& content, const std::string& table,
                                  const std::optional<std::string>& token, bool synchronous) const;
  // From attempt `attempt` (0 first) on; above the last, none at once.
  std::optional<Value> writeToDBwithRetry(const std::string& url, const Value& content, const std::string& table,
                                          std::optional<std::string> token, int attempt) const;
  std::optional<Value> readFromDBwithRetry(const std::string& url, const Value& content, const std::string& table,
                                           std::optional<std::string> token, int attempt) const;

 private:
  std::optional<Value> attempts(bool write, const std::string& url, const Value& content, const std::string& table,
                                std::optional<std::string> token, int attempt) const;
  // Pauses `d` of the clock; true when the program's stop ended the pause
  // (or came before it).
  bool pauseStopped(Clock::Duration d) const;
  bool stopped() const { return s_.stop && s_.stop->stopped(); }
  Services s_;
};

}  // namespace tarsel::remote
