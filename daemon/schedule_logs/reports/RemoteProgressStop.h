#pragma once
// The stop item of a profile's remote progress: when the daemon refuses or
// cancels an operation outside the normal progress flow, every progress
// channel of the profile's remote-management client drops the items it has
// not sent yet and holds one stop item in their place.
//
// The channels belong to the remote-management layer: its client (the
// registry's channel of the profile) implements RemoteProgressChannels.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarsel {

class RegistryChannel;

class RemoteProgressChannels {
 public:
  virtual ~RemoteProgressChannels() = default;
  // For each progress channel now in the client's channel queue, in queue
  // order: under that channel's own lock (the one its sending thread takes),
  // every pending item is dropped and `item` becomes its only pending item.
  // Other kinds of channel are left alone. Any thread.
  virtual void replacePendingProgressItems(const std::string& item) = 0;

  // What the interactive two-engine backups use. A client that does not
  // offer them answers none and does nothing (no push, nothing queued).
  // The channel's server time, the server's address and this machine's id
  // as the server knows it.
  virtual std::optional<std::string> serverTime() const { return std::nullopt; }
  virtual std::optional<std::string> serverAddress() const { return std::nullopt; }
  virtual std::optional<std::string> machineId() const { return std::nullopt; }
  // Appends `item` to every progress channel's pending items.
  virtual void appendProgressItem(const std::string& item) { (void)item; }
  // Drops every progress channel's pending items.
  virtual void emptyPendingProgressItems() {}
  // Sends a backup-status push (its path and query, "/push?…") to the
  // channel's server over verified HTTPS; the reply is not awaited.
  virtual void handOverBackupStatusPush(const std::string& pathAndQuery) { (void)pathAndQuery; }
  // The same push at a backup's end, with its answer: `answered` is called
  // once, on the connection's thread, true when the reply came without an
  // error and with a body. A client that does not offer it answers false at
  // once (the item was not delivered).
  virtual void sendBackupStatusPush(const std::string& pathAndQuery, std::function<void(bool delivered)> answered) {
    (void)pathAndQuery;
    if (answered) answered(false);
  }
  // The web-socket flow's dashboard status. A client of that flow answers
  // true; its status goes as the record "<plain server time>_<state>_<0|1>"
  // through postBackupStatusToDashboard, which writes it into the account's
  // dashboard row off the caller's thread and keeps a final status the server
  // did not take for the next connection. The polling flow's clients answer
  // false: their status is the push above.
  virtual bool followsWebSocketFlow() const { return false; }
  virtual void postBackupStatusToDashboard(const std::string& record, bool inProgress) {
    (void)record;
    (void)inProgress;
  }
};

// The stop item, one line: `desc` "?stop", the transfer attributes empty,
// `bckstart` "0", then the operation word, the account name and the progress
// type, each escaped as an XML attribute value.
// `bkpSetName`: the items of an operation of the pipeline end with the
// dashboard's set attributes (the two file counts empty, then the set's name).
std::string remoteProgressStopItem(const std::string& operation, const std::string& userName,
                                   const std::string& progressType,
                                   const std::optional<std::string>& bkpSetName = std::nullopt);

// The end-of-progress item ("?fullstop") that ends a progress display a
// dashboard browser may still show; the same layout as the stop item.
std::string remoteProgressFullStopItem(const std::string& operation, const std::string& userName,
                                       const std::string& progressType);

// The preparing item ("MSG_PREP_FILE_LIST") of a backup or restore whose
// file list is still being gathered; the same layout as the stop item.
std::string remoteProgressPreparingItem(const std::string& operation, const std::string& userName,
                                        const std::string& progressType,
                                        const std::optional<std::string>& bkpSetName = std::nullopt);

// Queues the stop item on the profile's channels; nothing when the profile
// has no remote-management client or it has no progress channel.
void stopProgressChannel(const std::shared_ptr<RegistryChannel>& client, const std::string& operation,
                         const std::string& progressType, const std::string& userName);

}  // namespace tarsel
