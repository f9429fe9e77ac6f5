#pragma once
// WebSocketMessageParser: what one profile's notification socket does with
// each server message. It is a second door to the console's command handling
// (the client's ChannelRequestHandler, the one the long-poll channels use):
// commands are answered in the web-socket shape {"bid", "channeltype",
// "content"} with the request's "bid", documents are applied, and the
// program's own pushes go out with "bid" "dummy". It also keeps the count of
// dashboard browsers (progress pushes need one), the account's user groups,
// and the checks of propagated settings, adoption and the computer's removal.
//
// Rights: every command acts for the identity given here (the client's
// account and profile); a name in a message never selects another. A removal
// acts only when account, profile, machine id and host name all match; an
// adoption only when the device id matches; another machine's message
// changes nothing. Malformed content is traced and that one message dropped.
//
// Threads: parseWebsocketResponse runs on the channel's processing queue,
// one message at a time; pushDataForChannel may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/remote/channels/BrowserChannelOwner.h"
#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "daemon/remote/websocket/WebSocketChannel.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/values/Value.h"

namespace tarsel::remote {

// The settings an account or administrator propagates over the notification
// socket: the time store that keeps a field's last applied change, and the
// administrator's "policy" documents. The propagation layer implements it.
//
// Threads: called on the channel's processing queue.
class WebSocketPropagationStore {
 public:
  virtual ~WebSocketPropagationStore() = default;
  // A "policy" message, whole.
  virtual void parseWebsockPropagationData(const Value& message, const std::string& parentName,
                                           const std::string& user, const std::string& profile,
                                           bool isSubAccount) = 0;
  // Whether a propagated change of `key` made at `time` is newer than the
  // last one applied; a yes records `time`. `backupSet`: the set it is for.
  virtual bool shouldAcceptWebsockPropagationChanges(const std::string& key, std::int64_t time,
                                                     const std::string& user,
                                                     const std::optional<std::string>& backupSet,
                                                     const std::string& profile) = 0;
};

class WebSocketMessageParser final : public WebSocketMessageHandler {
 public:
  // Who the parser acts for (the client's values, as the login gave them).
  struct Identity {
    std::string userName;     // the account
    std::string parentName;   // the administrator account; "" for none
    std::string profileName;  // the local user
    std::string machineId;
    std::string machineName;  // the host name a removal names
  };

  struct Services {
    Clock* clock = nullptr;                    // required: the groups call record's hour
    std::shared_ptr<const Accounts> accounts;  // required: the profile's home (exclusions, set sizes)
    // Required: the profile's remote client: its console handler and the
    // dashboard's backup starts. Held weakly and locked per message; a client
    // gone drops the message (traced).
    std::weak_ptr<BrowserChannelOwner> owner;
    // Optional: the settings store (documents of the "get" requests and of
    // pushes, backup-set replacements). Absent or answering none: no
    // document (no reply, no push) and set changes traced and dropped.
    std::function<std::shared_ptr<const persistentStorageReadWrite>()> settingsStore;
    // Optional: the account's log list ("getlog", "log" pushes), an array
    // with one dictionary per log item; absent, none or empty: no list, so
    // no reply.
    std::function<std::optional<Value>()> logList;
    // Optional: queues the server copy of a propagated document ("Settings",
    // "Scheduler", "OnlineBackupSet", "LocalBackupSet", "archivecleanup") and
    // writes it out; absent: traced, no copy.
    std::function<void(const std::string& type)> pushDataToDB;
    // Optional: the time store and "policy" documents of propagation. Absent:
    // no propagated change is applied (traced); "deletecomputer" still
    // reaches its removal check.
    std::shared_ptr<WebSocketPropagationStore> propagation;
    // Optional: the main desktop applications of the account (told of new
    // setting locks); absent: not told.
    std::shared_ptr<MonitorMessageService> messages;
    // Optional: this computer's device id in the account, and the stop of its
    // operations once another machine adopted it. Absent: an adoption is
    // traced and changes nothing.
    std::function<std::optional<std::string>()> deviceId;
    std::function<void(const std::string& user, const std::string& deviceId)> stopForAdoption;
    // Optional: the computer was removed from the dashboard: forget the
    // token fetch time and remove the profile's remote settings, given the
    // account, the profile and the request. Absent: traced, nothing removed.
    std::function<void(const std::string& user, const std::string& profile, const Value& data)> removeComputer;
    // Optional: the account's user groups: none when its login details are
    // not valid or the fetch failed. Absent: groups are never refreshed.
    std::function<std::optional<std::set<std::string>>()> fetchGroups;
  };

  // The kinds the parser handles; any other is dropped.
  static const std::vector<std::string_view>& handledKinds();
  // The user groups are fetched at most once in this time.
  static constexpr std::int64_t kGroupsRefreshSeconds = 3600;

  // Throws std::invalid_argument for a missing required service.
  WebSocketMessageParser(Services services, Identity identity);
  ~WebSocketMessageParser() override;

  // WebSocketMessageHandler: one decoded message.
  void parseWebsocketResponse(WebSocketChannel& channel, const Value& message) override;

  // A push {"bid": "dummy", "channeltype": kind, "content"}. Document kinds
  // ("defaultbackupset", "localbackupset", "settings", "scheduler", "log",
  // "archivecleanup") send the current document; "progress" only while a
  // browser is counted. Nothing without content or document.
  void pushDataForChannel(WebSocketChannel& channel, const std::string& kind, const std::optional<Value>& content);

  // The reply kind and the document of a "get" request; none without one.
  static std::optional<std::string> getChannelTypeFor(const std::string& requestKind);
  std::optional<Value> getDataForChannel(const std::string& requestKind);

  // The propagated content with every field that is JSON text of an object
  // replaced by that object.
  static Value fetchValuesFromContent(const Value& content);
  // A propagated message reduced to what this account and profile take:
  // none when it is not meant for them or nothing of it passes the time rule
  // and the locks. A "deletecomputer" always goes on to its removal check.
  std::optional<Value> parsePropagationdata(const Value& message);

  // The backup set ("OnlineBackupSet", "LocalBackupSet") a propagated path
  // list ({"path", "chk"} entries, or their JSON text) makes of the current
  // one, as records {"path"}; nothing is written here: the caller replaces
  // the set with them (parseBackupSetData), so known sizes stay. None
  // (traced) without a list, a settings store or a set the store can read.
  std::optional<Value> appendToExistingBackupset(const Value& paths, const std::string& setType,
                                                 const std::string& kind);

  // The exclusion merges. Entries are "<path or name><state>" texts, the
  // state one character ("1" or "0"); the current ones are the account's
  // lists in the profile's settings (none without a settings store or a
  // readable file).
  //
  // Partial: the propagated lines (backslashes removed), then the current
  // names the propagation does not name, joined with CR LF. None when the
  // propagated value is no text.
  std::optional<std::string> mergeCurrentPartialExcludePathsWithPropagatedPaths(const Value& propagated);
  std::optional<std::vector<std::string>> getCurrentPartialExcludePaths();
  // Full: the propagated entries (a folder's "/" before its state dropped;
  // built-in default locations left out), then the current user and profile
  // entries of paths the propagation does not name; no entry twice.
  std::vector<std::string> mergeFullExcludePaths(const std::vector<std::string>& propagated);
  std::optional<std::vector<std::string>> getCurrentUserSpecifiedFullExcludePaths();

  // The adopted computer's documents read from the server's tables
  // {"backupset", "settings", "scheduler", "config"}, applied in that order
  // for this parser's account and profile as if the console had sent them:
  // backup sets merged with the current ones, settings without the other
  // computer's nickname and with the exclusions merged, schedule items named
  // for this profile, cleanup options. Missing lists are skipped.
  void applyAdoptedSettings(const Value& content);
  void parseBackupSetFromAdoptedMachine(const Value& list);
  void parseSettimgsDataFromAdoptedMachine(const Value& list);
  void parseSchedulerDataFromAdoptedMachine(const Value& list);
  void parseConfigDataFromAdoptedMachine(const Value& list);

  // A console path without the startup volume's "/Volumes/<name>" prefix.
  static std::string removeCurrentVolumePathComponent(const std::string& path);

  const Identity& identity() const { return id_; }
  std::set<std::string> groupNames() const override;
  void setGroupNames(std::set<std::string> names) override;

 private:
  void parseData(WebSocketChannel& channel, const Value& message);
  void reply(WebSocketChannel& channel, const Value& message, const std::string& kind,
             const std::optional<Value>& answer);
  std::shared_ptr<ChannelRequestHandler> handler();
  std::optional<Value> command(const std::string& kind, const Value& content);
  void countBrowsers(WebSocketChannel& channel, const std::string& kind, const Value& content);
  void refreshGroups(const Value& content);
  void parseProgressChannelData(const Value& content);
  void parseBackupSetData(const Value& records, const std::string& kind);
  void parseAdoptdata(const Value& content);
  void parseDeleteComputerData(const Value& content);
  void parseGroupChange(const std::string& kind, const Value& content);
  void parseLockData(const std::string& text);
  std::string groupsCallRecordPath() const;
  void trace(const std::string& line) const;
  std::string tail() const;
  // The user name as the server spells it (lower case).
  std::string serverUserName() const;

  Services s_;
  const Identity id_;
  mutable Mutex mu_;
  std::set<std::string> groupNames_ TARSEL_GUARDED_BY(mu_);
  bool groupsFetched_ TARSEL_GUARDED_BY(mu_) = false;
};

}  // namespace tarsel::remote
