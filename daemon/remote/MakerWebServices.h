#pragma once
// MakerWebServices: what the remote channels ask of the maker's application
// web services directly: the account's group names (the web-socket parser
// keeps and consults them) and the computer's public address (the error
// report's gateway line).
//
// The user-groups form carries the password and the user name enciphered
// (AES-128-CBC, PKCS#7, a random first block) under the parameter key, read
// from the root-only secrets file ("UserGroupsParameterKey"; the built-in value
// is only its default, the one the service knows). Every form value is
// percent-encoded; every request has a 60 s time-out; TLS is verified and proxy
// credentials go through the proxy mechanism only. Neither the password nor the
// form is traced.
//
// Threads: the requests block the calling thread (a channel's); groupNames may
// be read from any thread while a request replaces it.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/services/ProxyServices.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel::remote {

class MakerWebServices {
 public:
  struct Services {
    const ProxySettingsService* proxy = nullptr;    // optional: without it, requests go direct
    const ProxyCheckService* proxyCheck = nullptr;  // optional: without it a proxy is not checked first
  };
  static constexpr double kTimeoutSeconds = 60;
  // Replies are small JSON objects; a longer one is refused.
  static constexpr std::size_t kMaxReplyBytes = 64 * 1024;
  static constexpr const char* kGroupsPath = "/tarsel/remote/websock/user_groups?";
  static constexpr const char* kPublicAddressPath = "/tarsel/app/getRemoteIP";
  // The name of the parameter key in the secrets file, and its default.
  static constexpr const char* kParameterKeyName = "UserGroupsParameterKey";
  static constexpr const char* kDefaultParameterKey = "Rm7Gq2Vx9Lc4Tz8K";

  explicit MakerWebServices(Services services) : services_(services) {}

  // Asks for the account's groups with its stored (scrambled) password. A
  // reply whose "grps" is a text replaces the set (split at ","); any other
  // reply, or a failed request, leaves it. True when the set was replaced.
  bool getGroupNameForUser(const std::string& user, const std::string& scrambledPassword,
                           const std::string& profile);
  std::set<std::string> groupNames() const;

  // The public address the service sees ("remoteIp"), or "" when the proxy is
  // refused, the call fails or the reply lacks it.
  std::string getRemotePublicIPAddress() const;

  // Base64 (lines of 64 characters joined by CR LF) of the text enciphered
  // after 16 random bytes; none when the cipher or the random source fails.
  static std::optional<std::string> encryptURLComponent(const std::string& text);
  // That many bytes of the system's secure random source; none on failure (traced).
  static std::optional<std::vector<std::uint8_t>> randomDataOfLength(std::size_t length);

 private:
  // False (traced with `what`) when a configured proxy fails its check.
  bool proxyAccepted(const char* what) const;

  Services services_;
  mutable Mutex mu_;
  std::set<std::string> groupNames_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel::remote
