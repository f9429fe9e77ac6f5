#pragma once
// AccountStatus: whether remote management is switched on for a profile's
// account, read in the profile's flow. The polling flow subscribes to the
// account-status channel (checkAccountStatus); the
// web-socket flow reads the account's record in the server's
// "userinformation" table through an AccountRecordReader, which the
// web-socket transport provides. Either way a status the server gave goes to
// the profile's monitor as "RemoteManage" "StartStop" and is held for a
// monitor that connects later.
//
// Threads: every call blocks the calling thread for its request (never the
// remote run loop).

#include <functional>
#include <optional>
#include <string>

#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/remote/long_poll/LongPollClient.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

// The "RemoteManage" "StartStop" message of a profile's monitor.
Value startStopMessage(const std::string& profile, bool disable, bool block);

// The account status as the polling flow reads it.
struct AccountStatus {
  bool on = false;              // remote management is on for the account
  bool answered = false;        // a "file" reply came (a status to pass on)
  bool disable = false;
  bool block = false;
  bool hidden = false;
};
// One account-status subscription of `profile`'s account on `client`'s server.
// No server time or no reply: off. A "noop": on, nothing to pass on. This is
// the one reading of the polling flow's status: the start-up pass, the
// profile's client and accountStatusValue all go through it. `stop`
// (optional) ends the request early: off, as without a reply.
AccountStatus checkAccountStatus(const LongPollClient& client, const std::string& serverTime,
                                 const std::string& user, const std::string& machineId, const std::string& profile,
                                 StopSignal* stop = nullptr);
// Passes an answered status to the profile's monitor as "StartStop" (now, and
// through `hold` for a monitor that connects later); nothing otherwise.
void passAccountStatus(const AccountStatus& status, const std::string& user, const std::string& profile,
                       MonitorMessageService& monitors,
                       const std::function<void(const std::string&, const Value&)>& hold);

// One value of the polling flow's account status: "hidden", "disable" or
// "block". Nothing goes to the monitor. No server time, no server, no reply,
// a reply that is not a document, or any other parameter: false.
bool accountStatusValue(const LongPollClient& client, const std::string& serverTime, const std::string& user,
                        const std::string& machineId, const std::string& profile, const std::string& parameter);

// A synchronous read of one server table over a one-shot web socket.
class AccountRecordReader {
 public:
  struct Request {
    std::string url;         // wss://<server>:443/ws/vexlonotifydb/<account key>/
    Value content;           // {"cname", "aname", "pname", "mid", "operation": "pkey"}
    std::string table;       // "userinformation"
    std::string serverTime;  // the stored server time, as given
  };
  virtual ~AccountRecordReader() = default;
  // The table's reply ({"content": [records...]}); nullopt when the read failed.
  virtual std::optional<Value> read(const Request& request) = 0;
};

// Who asks for the account record, and where.
struct AccountRecordQuery {
  std::string serverTime;
  std::string user;
  std::string profile;
  std::string machineId;
  std::string server;
  std::string parentName;  // "" for none
  std::string port = "443";  // the remote-management server's port
};

// The table read of the account status: the URL names the parent account (the
// user without one), Base64 with every "/" written "D6FE392AC567".
AccountRecordReader::Request accountRecordRequest(const AccountRecordQuery& query);

// The web-socket flow's account status: the first record of the reply, or an
// empty dictionary when the reply holds none. A record's "dk" switches
// remote management off; the monitor gets "disable" and "block" both set to
// it, also when the reply held no record. A failed read or a reply that is
// not a table's (no "content" list) says nothing: it is traced, nothing
// reaches the monitor and the result is nullopt, so a server that cannot be
// read never switches web access on. Without a reader the read is traced as
// skipped (nullopt as well).
std::optional<Value> checkAccountRecord(
    AccountRecordReader* reader, const AccountRecordQuery& query, MonitorMessageService& monitors,
    const std::function<void(const std::string& profile, const Value& message)>& holdForMonitor);

}  // namespace tarsel::remote
