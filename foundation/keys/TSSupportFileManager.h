#pragma once
// TSSupportFileManager: the catalog of application files (codes 0-121) for one
// cloud account and one macOS profile, with an optional destination drive.
//
// Each owner (an operation controller, a manager, a channel, the scheduler)
// creates its own instance, calls setTarselUserName, setProfileName and, for
// local backups and restores, setDestinationDrive, then asks for paths; the
// answers follow the last values set.
//
// Thread safety: none; an instance belongs to the thread of its owner. The
// Accounts seam must outlive the object.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/platform_api/Accounts.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TSSupportFileManager {
 public:
  static constexpr std::int32_t kHighestCode = 121;

  explicit TSSupportFileManager(const Accounts& accounts);

  // Sets the account user name (and its second copy); nullopt changes nothing.
  void setTarselUserName(const std::optional<std::string>& name);
  // Sets the second copy only; nullopt changes nothing.
  void setUserName(const std::optional<std::string>& name);
  // Sets the profile and looks up its home folder. For a name the system knows
  // no home folder for, logs "Could not fetch home directory for profile <name>"
  // to the daemon trace and uses the name itself as the home folder.
  void setProfileName(const std::string& name);
  // Sets the destination drive; nullopt changes nothing. The flag has no effect.
  void setDestinationDrive(const std::optional<std::string>& path, bool isChanged);

  const std::string& destinationDrive() const { return gDestinationDrive_; }
  const std::string& tarselUserName() const { return gTarselUserName_; }
  const std::string& userName() const { return guserName_; }
  const std::string& profile() const { return profile_; }
  const std::string& homeDirectory() const { return homeDirectory_; }

  // The value of "ApplicationFullName".
  std::string applicationName() const;
  bool isTarselApplication() const { return true; }

  // The member `key` of the profile's last-login details (code 52); the empty
  // string when the file does not exist or has no such member.
  Value loginDetailForKey(std::string_view key) const;

  // The path of a code; the empty string for a code without entry and for a
  // code outside 0-121 (negative codes included).
  std::string pathForApplicationFile(std::int32_t code) const;

 private:
  const Accounts& accounts_;
  std::string gTarselUserName_;
  std::string guserName_;
  std::string gDestinationDrive_;
  std::string profile_;
  std::string homeDirectory_;
};

}  // namespace tarsel
