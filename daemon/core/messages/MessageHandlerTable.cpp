/*
 * Turns a message number into one call on the handler object. A fixed array pairs each number with
 * a small adapter function; callOf searches it, handle runs the adapter it finds on the caller's
 * thread, and hasHandler reports only whether there is one. The adapters give methods with three
 * different parameter lists the same function type, so that one array can hold them all. The array
 * is a compile-time constant, so looking a number up needs no lock.
 */
#include "daemon/core/messages/MessageHandlerTable.h"

#include <array>

#include "daemon/core/messages/MessageTable.h"

namespace tarsel {

namespace {

using Connection = MessageHandlers::Connection;
using Call = void (*)(MessageHandlers&, const Value&, const Connection&);

// Adapters from the table's one call shape to the handlers' own.
template <void (MessageHandlers::*Method)(const Value&)>
void withData(MessageHandlers& handlers, const Value& data, const Connection&) {
  (handlers.*Method)(data);
}
// For the handlers that register a peer and so need the connection itself. The method is a
// template argument, so an entry whose method has another parameter list does not compile; the
// call is still virtual and reaches the override of the object passed in.
template <void (MessageHandlers::*Method)(const Value&, const Connection&)>
void withConnection(MessageHandlers& handlers, const Value& data, const Connection& connection) {
  (handlers.*Method)(data, connection);
}
template <void (MessageHandlers::*Method)()>
void withNothing(MessageHandlers& handlers, const Value&, const Connection&) {
  (handlers.*Method)();
}

struct Entry {
  DaemonMessage message;
  Call call;
};

using H = MessageHandlers;
// An entry here also makes MessageTable::isHandled true for its number. The checks on the data are
// kept apart, in MessageGuard's rules under the same number, so a new handler that reads an object
// needs a rule there as well. The array's size follows from the entries.
constexpr std::array kHandlers{
    Entry{DaemonMessage::PingMessage, &withConnection<&H::registerClient>},
    Entry{DaemonMessage::SetPermisson, &withNothing<&H::openProductFolderToMonitors>},
    Entry{DaemonMessage::BackupRestore, &withData<&H::checkForBackup>},
    Entry{DaemonMessage::StopLocalBackupAndRestartOnlineBackup, &withData<&H::stopLocalBackupAndStartOnlineBackup>},
    Entry{DaemonMessage::ScThrottlechanged, &withData<&H::scheduleThrottleChanged>},
    Entry{DaemonMessage::PingFromMonitor, &withConnection<&H::registerMonitor>},
    Entry{DaemonMessage::Logout, &withData<&H::handleLogout>},
    Entry{DaemonMessage::RemoteManage, &withData<&H::remoteManage>},
    Entry{DaemonMessage::AutoLogin, &withData<&H::handleAutoLogin>},
    Entry{DaemonMessage::NormalLogin, &withData<&H::handleNormalLogin>},
    Entry{DaemonMessage::FullDiskAccess, &withData<&H::checkFullDiskAccess>},
    Entry{DaemonMessage::LogReports, &withData<&H::postLastActivity>},
    Entry{DaemonMessage::RegisterAlerts, &withData<&H::registerAlerts>},
    Entry{DaemonMessage::Enumeration, &withData<&H::handleEnumeration>},
    Entry{DaemonMessage::DeleteOperation, &withData<&H::deleteFilesOfOperation>},
    Entry{DaemonMessage::DeleteFilesFromDB, &withData<&H::deleteFilesFromDatabase>},
    Entry{DaemonMessage::ExcludeChanged, &withData<&H::excludeSettingsChanged>},
    Entry{DaemonMessage::SaveRootDeviceInfo, &withData<&H::saveRootDeviceInfo>},
    Entry{DaemonMessage::ArchiveCleanup, &withData<&H::performArchiveCleanup>},
    Entry{DaemonMessage::FireBackupTimer, &withData<&H::fireBackupTimer>},
    Entry{DaemonMessage::BackupSetChanged, &withData<&H::handleBackupSetChanged>},
    Entry{DaemonMessage::ResetBackupStatus, &withData<&H::resetBackupStatus>},
    Entry{DaemonMessage::clientCoreOperation, &withData<&H::coreOperationRequest>},
    Entry{DaemonMessage::bandwidthThrottleChanged, &withData<&H::bandwidthThrottleChanged>},
    Entry{DaemonMessage::CDPTimer, &withData<&H::continuousProtectionTimer>},
    Entry{DaemonMessage::StopSizeCalculation, &withNothing<&H::stopSizeCalculation>},
    Entry{DaemonMessage::CalculateSize, &withData<&H::calculateSize>},
    Entry{DaemonMessage::RecreateArchiveCleanupDB, &withData<&H::recreateArchiveCleanupDatabase>},
    Entry{DaemonMessage::LocalReIndexing, &withData<&H::recreateLocalDbConnections>},
    Entry{DaemonMessage::StopAllChannel, &withData<&H::stopAllChannels>},
    Entry{DaemonMessage::DeduplicationState, &withData<&H::deduplicationState>},
    Entry{DaemonMessage::FDAMessage, &withData<&H::sendFullDiskAccessState>},
    Entry{DaemonMessage::MachineDelete, &withData<&H::machineDeleted>},
    Entry{DaemonMessage::StopSync, &withData<&H::stopSync>},
};

// The first entry with the number wins, so a second entry for the same message would never be
// called. Null means that no entry matches.
Call callOf(std::int32_t number) {
  for (const auto& e : kHandlers)
    if (static_cast<std::int32_t>(e.message) == number) return e.call;
  return nullptr;
}

}  // namespace

bool MessageHandlerTable::handle(MessageHandlers& handlers, std::int32_t number, const Value& data,
                                 const MessageHandlers::Connection& connection) {
  const Call call = callOf(number);
  if (!call) {
    const std::string_view name = MessageTable::nameOf(number);
    // The name is used when the table has one, else the digits: a nameless 60 is traced as
    // "Message 60: no handler; skipped".
    handlers.traceHandling("Message " + (name.empty() ? std::to_string(number) : std::string(name)) +
                           ": no handler; skipped");
    return false;
  }
  // The handlers return nothing, so true means only that one was called and came back, not that
  // its work succeeded.
  call(handlers, data, connection);
  return true;
}

// Uses the same search as handle, so the two cannot disagree about a number.
bool MessageHandlerTable::hasHandler(std::int32_t number) { return callOf(number) != nullptr; }

}  // namespace tarsel
