#pragma once
// RemoteAccessAdmin: the administrator channels of RemoteAccess, one per
// parent account, and the administrators' pulls. It holds no state of its
// own: the channels, their lock and queue are the layer's, reached through
// its reference to it (RemoteAccess names it a friend and makes it in its
// constructor).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/remote/RemoteAccess.h"

namespace tarsel::remote {

class RemoteAccessAdmin {
 public:
  explicit RemoteAccessAdmin(RemoteAccess& r) : r_(r) {}
  RemoteAccessAdmin(const RemoteAccessAdmin&) = delete;
  RemoteAccessAdmin& operator=(const RemoteAccessAdmin&) = delete;

  // The start pass of the administrator channels (RemoteAccessService).
  void startAdminChannel();
  // The administrator channel of one sub-account profile (started unless its
  // parent has one; then the profile joins it). Blocks for the requests.
  void startAdminChannelforUser(const std::string& user, const std::string& profile);
  // The sub-account leaves its parent's channel on this profile (all its
  // profiles without `profile`); the channel stops with its last sub-account.
  void stopAdminChannelForUser(const std::string& user, const std::string& profile);
  void stopAdminChannelForUser(const std::string& user);
  void stopAndStartAdminChannelforUser(const std::string& user, const std::string& profile,
                                       const std::optional<std::string>& previousUser);
  void resetAdminChannelForAdmin(const std::string& parent, const std::string& subAccount,
                                 const std::string& profile);
  void pullLockDetailsForUser(const std::string& user, const std::string& profile);
  // The administrator's full pull for one sub-account profile. Blocks.
  void pullAdminPropagationDataForUser(const std::string& user, const std::string& server,
                                       const std::string& serverTime, const std::string& profile,
                                       const std::string& parent, bool shouldSkipPropagation);
  // The administrators' pulls after a network return or a wake: each
  // running administrator channel with a server time pulls its parent's
  // document once and applies it to every sub-account profile of the parent
  // here. Blocks.
  void checkForAdminPropagatedDataForAllUsers();
  bool hasAdminOperationForParentWithOtherServer(const std::string& parent, const std::string& server);
  // The administrator channels now running.
  std::vector<std::shared_ptr<AdminConsoleChannel>> adminChannels() const;
  std::shared_ptr<AdminConsoleChannel> adminChannelOf(const std::string& parent) const;

 private:
  using AdminChannel = RemoteAccess::AdminChannel;
  enum class AdminStart { AtDaemonStart, ForProfile };
  // The administrator steps of one profile (start pass and one profile).
  void startAdminChannelForProfile(const RemoteProfile& profile, AdminStart when);
  // The parent's stored administrator document ("file" reply); none
  // without a server time, a server or such a reply. Blocks.
  std::optional<std::string> fetchAdminDocument(const std::string& server, const std::string& serverTime,
                                                const std::string& parent);
  // Stops and forgets the parent's first channel; true when there was one.
  bool stopAdminChannelOf(const std::string& parent);
  // The first parent whose sub-accounts here hold `user`.
  std::optional<std::string> parentOfSubAccount(const std::string& user) const;
  // A fresh server time for the parent's channel (its first sub-account profile).
  std::optional<std::string> freshAdminServerTime(const std::string& parent);

  RemoteAccess& r_;
};

}  // namespace tarsel::remote
