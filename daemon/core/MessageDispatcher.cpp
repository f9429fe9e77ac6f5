/*
 * Takes each raw message through a fixed order: type check, script commands, table lookup, sign-in
 * recording, guard, handler. A message stops at the first step that turns it away, and the
 * connection is left alone.
 */
#include "daemon/core/MessageDispatcher.h"

#include <sys/stat.h>

#include "daemon/core/MessageTable.h"
#include "daemon/core/TarselApplication.h"

namespace tarsel {

MessageDispatcher::MessageDispatcher(std::shared_ptr<const Accounts> accounts, DaemonMessageHandler& handler)
    : accounts_(std::move(accounts)), handler_(handler) {
  const Accounts* users = accounts_.get();
  // The lookups capture plain pointers to the accounts object, which accounts_ keeps alive, and to
  // the handler, which must outlive this dispatcher.
  lookups_.userNameOfUid = [users](uid_t uid) -> std::optional<std::string> {
    if (!users) return std::nullopt;
    if (auto entry = users->byUid(uid)) return entry->name;
    return std::nullopt;
  };
  DaemonMessageHandler* target = &handler_;
  lookups_.accountOfProfile = [target](const std::string& profile) { return target->accountOfProfile(profile); };
  lookups_.hasProfile = [users](uid_t uid) {
    if (!users) return false;
    auto entry = users->byUid(uid);
    struct stat st {};
    return entry && !entry->home.empty() && ::stat(entry->home.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
}

void MessageDispatcher::dispatch(const Value& type, const Value& data,
                                 const std::shared_ptr<MonitorConnection>& connection) {
  if (!type.isString()) {
    handler_.traceDispatch("Local socket: a message without a text \"type\" skipped");
    return;
  }
  const std::string& name = type.string();
  // Without a connection the sender counts as root; a connection whose user id is unknown gives
  // nullopt, which never equals root.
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
  if (!MessageTable::isHandled(number)) return;
  // Comes before the guard, which compares named accounts with the recorded ones: a sign-in names
  // an account that may not be recorded yet.
  handler_.recordSignIn(number, data, peer);
  if (std::string why = MessageGuard::check(number, data, peer, lookups_); !why.empty()) {
    handler_.traceDispatch("Message " + name + " refused: " + why);
    return;
  }
  handler_.handleMessage(number, name, data, connection);
}

}  // namespace tarsel
