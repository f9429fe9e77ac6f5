/*
 * Decides what becomes of each message that arrives on the local socket: dropped, refused with a
 * trace, held for a sign-in, or handed to the daemon's handler. The order of the steps matters:
 * the root-only script commands are settled by name first, then the name becomes a number, the
 * sign-in hook sees it, and the guard checks it last before handling. The sender's uid, read once
 * from the connection, is what these decisions rest on. The guard looks senders up through a small
 * adapter over the account table and the handler.
 */
#include "daemon/core/messages/MessageDispatcher.h"

#include <sys/stat.h>

#include "daemon/core/messages/MessageTable.h"
#include "daemon/core/controller/TarselApplication.h"

namespace tarsel {

namespace {

// Senders are the machine's accounts; the cloud account of a profile is the
// handler's record.
class AccountSenders final : public MessageSenderService {
 public:
  AccountSenders(const Accounts* users, const DaemonMessageHandler& handler) : users_(users), handler_(handler) {}
  std::optional<std::string> userNameOfUid(uid_t uid) const override {
    if (!users_) return std::nullopt;
    if (auto entry = users_->byUid(uid)) return entry->name;
    return std::nullopt;
  }
  std::optional<std::string> accountOfProfile(const std::string& profile) const override {
    return handler_.accountOfProfile(profile);
  }
  // True only when the uid has an account whose home is set and exists as a directory; stat
  // follows a symbolic link to its target.
  bool hasProfile(uid_t uid) const override {
    if (!users_) return false;
    auto entry = users_->byUid(uid);
    struct stat st {};
    return entry && !entry->home.empty() && ::stat(entry->home.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

 private:
  const Accounts* users_;
  const DaemonMessageHandler& handler_;
};

}  // namespace

MessageDispatcher::MessageDispatcher(std::shared_ptr<const Accounts> accounts, DaemonMessageHandler& handler)
    : accounts_(std::move(accounts)), handler_(handler) {
  // Takes the raw pointer from the member, since the parameter was already moved from; accounts_
  // keeps the table alive for the adapter.
  guard_.senders = std::make_shared<AccountSenders>(accounts_.get(), handler_);
}

void MessageDispatcher::dispatch(const Value& type, const Value& data,
                                 const std::shared_ptr<MonitorConnection>& connection) {
  if (!type.isString()) {
    handler_.traceDispatch("Local socket: a message without a text \"type\" skipped");
    return;
  }
  const std::string& name = type.string();
  // No connection at all counts as uid 0, while a connection that can't tell its uid leaves peer
  // empty, which the root check below refuses.
  const std::optional<uid_t> peer = connection ? connection->peerUid() : std::optional<uid_t>(0);
  if (name == TarselApplication::kCancelBackupCommand || name == TarselApplication::kShowProgressCommand) {
    if (!peer || *peer != 0) {
      handler_.traceDispatch("Message " + name + " refused: only root may send it");
      return;
    }
    handler_.handleScriptCommand(name);
    return;
  }
  const std::int32_t number = MessageTable::messageEnum(name);
  // Names that map to no handled number are dropped without a trace.
  if (!MessageTable::isHandled(number)) return;
  // True means the handler has taken the message over, so dispatch stops. The callback holds
  // copies of the message and the connection and runs the whole dispatch again, guard included; it
  // also holds a bare this, so the dispatcher must still exist when it is called.
  if (handler_.recordSignIn(number, data, peer, [this, type, data, connection] { dispatch(type, data, connection); }))
    return;
  if (std::string why = MessageGuard::check(number, data, peer, guard_); !why.empty()) {
    handler_.traceDispatch("Message " + name + " refused: " + why);
    return;
  }
  if (number == static_cast<std::int32_t>(DaemonMessage::MachineDelete) && peer && *peer != 0 && data.isDictionary()) {
    // A user's monitor removes the computer for its own profile only: the
    // account's other profiles on this machine are not the sender's.
    const auto sender = guard_.senders->userNameOfUid(*peer);
    if (!sender) {
      handler_.traceDispatch("Message " + name + " refused: the sender's user id " + std::to_string(*peer) +
                             " has no account on this machine");
      return;
    }
    // Works on a copy because data is const. If uid 501 resolves to "sam" and the message says
    // profileName "kim", the handler gets "sam"; the other keys stay as sent.
    Value own = data;
    own.set("profileName", Value(*sender));
    handler_.handleMessage(number, name, own, connection);
    return;
  }
  handler_.handleMessage(number, name, data, connection);
}

}  // namespace tarsel
