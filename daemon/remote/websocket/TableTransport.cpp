/*
 * Turns a table write or read into a bounded series of exchanges and returns the parsed reply. The
 * four public calls differ only in direction, in the attempt they start from and in whether the
 * work is handed to the background function; all end in one loop. That loop carries the server
 * time as its own copy, so a renewed time serves the later attempts of the same call and is not
 * handed back to the caller.
 */
#include "daemon/remote/websocket/TableTransport.h"

#include <stdexcept>

#include "daemon/remote/websocket/WebSocketProtocol.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/socket/FrameReader.h"

namespace tarsel::remote {


std::optional<std::string> WebSocketTableExchange::exchange(const std::string& url, const Value& content,
                                                            const std::string& table, int operationType,
                                                            const std::string& serverTime, WebSocketEnd* end) {
  DBReadWriteWebSocketConnection connection(s_);
  connection.setContent(content);
  connection.setDbTableName(table);
  connection.setOperationType(operationType);
  return connection.sendSynchronousRequestWithURL(url, serverTime, end);
}

// The attempt loop uses these three without testing them, so they are refused here; `background`
// and `stop` may be empty and are tested at each use.
TableTransport::TableTransport(Services services) : s_(std::move(services)) {
  if (!s_.clock) throw std::invalid_argument("TableTransport: no clock");
  if (!s_.exchange) throw std::invalid_argument("TableTransport: no table exchange");
  if (!s_.resetServerTime) throw std::invalid_argument("TableTransport: no server-time reset");
}

std::optional<Value> TableTransport::writeToDB(const std::string& url, const Value& content, const std::string& table,
                                               const std::optional<std::string>& token, bool synchronous) const {
  if (synchronous) return attempts(true, url, content, table, token, 0);
  if (!s_.background) {
    remoteTrace("(writeToDBwithURL) no background queue: not sent. For channel : " + table);
    return std::nullopt;
  }
  // The arguments are copied into the task because the caller's references may be gone when it
  // runs. The transport itself is held by plain pointer and must outlive the queued work.
  s_.background([this, url, content, table, token] { (void)attempts(true, url, content, table, token, 0); });
  return std::nullopt;
}

std::optional<Value> TableTransport::readFromDB(const std::string& url, const Value& content, const std::string& table,
                                                const std::optional<std::string>& token, bool synchronous) const {
  if (synchronous) return attempts(false, url, content, table, token, 0);
  if (!s_.background) {
    remoteTrace("(readFromDBwithURL) no background queue: not sent. For channel : " + table);
    return std::nullopt;
  }
  s_.background([this, url, content, table, token] { (void)attempts(false, url, content, table, token, 0); });
  return std::nullopt;
}

// Starting above 0 counts as a retry: with `attempt` 1 the loop pauses 2 s before its first send
// and has two sends left; with 3 it sends nothing.
std::optional<Value> TableTransport::writeToDBwithRetry(const std::string& url, const Value& content,
                                                        const std::string& table, std::optional<std::string> token,
                                                        int attempt) const {
  return attempts(true, url, content, table, std::move(token), attempt);
}

std::optional<Value> TableTransport::readFromDBwithRetry(const std::string& url, const Value& content,
                                                         const std::string& table, std::optional<std::string> token,
                                                         int attempt) const {
  return attempts(false, url, content, table, std::move(token), attempt);
}

bool TableTransport::pauseStopped(Clock::Duration d) const {
  if (s_.stop) return s_.stop->waitFor(*s_.clock, d);
  s_.clock->sleepFor(d);
  return false;
}

std::optional<Value> TableTransport::attempts(bool write, const std::string& url, const Value& content,
                                              const std::string& table, std::optional<std::string> token,
                                              int attempt) const {
  const std::string tag = write ? "(writeToDBwithURL)" : "(readFromDBwithURL)";
  const std::string cname = content.stringFor("cname");
  const std::string pname = content.stringFor("pname");
  const std::string who = " For channel : " + table + " User: " + cname + " profile:" + pname;
  for (; attempt < kAttempts; ++attempt) {
    // The pause comes only before a later attempt, but the stop is checked before the first one
    // too.
    if ((attempt > 0 && pauseStopped(kRetryPause)) || stopped()) {
      remoteTrace(tag + " not sent: the program stops." + who);
      return std::nullopt;
    }
    std::optional<std::string> reply;
    WebSocketEnd end;
    // Without a server time the exchange is skipped and `reply` stays empty; the loop still runs
    // through its remaining attempts and pauses. The numbers 2 and 1 match kWrite and kRead of the
    // connection.
    if (token) reply = s_.exchange->exchange(url, content, table, write ? 2 : 1, *token, &end);
    if (reply) {
      const auto bytes = strictBase64Decode(*reply);
      if (!bytes) {
        if (write)
          remoteTrace("JSON parsing failed, response received(writeToDBwithURL) " + *reply + who + " retry " +
                      std::to_string(attempt));
        else
          remoteTrace("(readFromDBwithURL) Error parsing data " + *reply + who + " retry " + std::to_string(attempt));
        if (!write) token = std::string();
        continue;
      }
      // Nesting is measured before parsing, so a reply that is too deep never reaches the JSON
      // parser and ends the call like malformed JSON.
      Result<Value> value = FrameReader::nestsDeeperThan(*bytes) ? Result<Value>(Status::error("nested too deeply"))
                                                                  : Value::fromJson(*bytes);
      if (!value || !(value->isDictionary() || value->isArray())) {
        remoteTrace(tag + " reply is not JSON: not tried again." + who);
        return std::nullopt;
      }
      remoteTrace(tag + " Websocket Data : " + value->toJson() + " \n" + who + " retry " + std::to_string(attempt));
      return std::move(*value);
    }
    // If the server closes with 4009 every time, a write from attempt 0 pauses 2 + 120 + 2 + 120 =
    // 244 s, a read 2 + 2 + 120 = 124 s, exchanges not counted.
    if (token && end.closedByServer && end.code == kRenewServerTimeClose) {
      std::string profile = pname;
      if (!write && content.get("profile")) profile = content.stringFor("profile");
      const bool wait = write ? attempt >= 1 : attempt >= 2;
      if (wait && pauseStopped(kRenewWait)) {
        remoteTrace(tag + " not sent again: the program stops." + who);
        return std::nullopt;
      }
      const auto renewed = s_.resetServerTime(cname, profile);
      if (write && attempt == 0) remoteTrace("\n\n retry 1 " + renewed.value_or("(null)") + " " + cname + " " + pname);
      // A failed renewal keeps the old time, so the next attempt is still sent.
      if (renewed) token = renewed;
    }
    remoteTrace(tag + " Websocket error : " + (token ? end.description : std::string()) + " \n" + who);
  }
  return std::nullopt;
}

}  // namespace tarsel::remote
