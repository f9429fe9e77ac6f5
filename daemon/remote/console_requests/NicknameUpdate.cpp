/*
 * Changes this computer's nickname for an account by running the engine with a nickname command.
 * run has arguments build the command line from the profile's stored login details and the
 * account's device information, then executes it and turns the outcome into a Status. The
 * constructor checks the required services first, so both methods use them without further tests.
 */
#include "daemon/remote/console_requests/NicknameUpdate.h"

#include <cctype>
#include <utility>

#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/engine/EngineCommand.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/process/TSCommandExcecuter.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"

namespace tarsel::remote {

namespace {

// Login details are one small dictionary.
constexpr std::size_t kMaxLoginDetailsBytes = 256u << 10;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

NicknameUpdate::NicknameUpdate(Services services) : s_(std::move(services)) {
  requireService(s_.clock, "NicknameUpdate", "a clock");
  requireService(s_.spawner, "NicknameUpdate", "a spawner");
  requireService(s_.accounts, "NicknameUpdate", "the machine's accounts");
  requireService(s_.machine, "NicknameUpdate", "the machine identity");
  // The localized default applies only when the caller supplied no engine path.
  if (s_.engine.empty()) s_.engine = MVLocalizedString("ExecuterPathDedupVexlo");
}

std::optional<std::vector<std::string>> NicknameUpdate::arguments(const std::string& user, const std::string& profile,
                                                                  const std::string& nickname) const {
  const auto entry = s_.accounts->byName(profile);
  // An unknown profile, the root account and an account without a home are all refused, so the
  // login details are never read as uid 0.
  if (!entry || entry->uid == 0 || entry->home.empty()) return std::nullopt;
  const ProfileFiles files(entry->uid, entry->gid, entry->name);
  const std::string path = fillPlaceholders(MVLocalizedString("LastUserLoginDetailsFilePath"), {entry->home});
  const auto bytes = files.read(path, kMaxLoginDetailsBytes);
  if (!bytes) return std::nullopt;
  auto login = parsePlist(*bytes);
  // Every failure up to here returns none, which run reports as ENOENT without starting the
  // engine.
  if (!login || !login->isDictionary()) return std::nullopt;
  // Device information is optional: without it the command is still built, with an empty device
  // id.
  const auto device = AccountFiles::readDictionary(fillPlaceholders(MVLocalizedString("DeviceInfoPath"), {user}));
  const std::string port = login->contains("vexlosrvrport") ? login->stringFor("vexlosrvrport") : "443";
  using E = EngineOption;
  EngineCommand c;
  c.add({E::NickUpdate, E::XmlOutput, E::Encode});
  c.add(E::PasswordFile, MervoExtension::decryptedString(login->stringFor("EPassword")));
  c.add(E::PrivateKey, MVUtility::privateKeyEncodedStringForUser(login->stringFor("Username")));
  c.add(E::NickName, nickname);
  c.add(E::OperatingSystem, "Linux " + MVUtility::MacOSVersion(*s_.machine));
  c.add(E::Location, "bangalore");
  c.add(E::DeviceId, device ? device->stringFor("device_id") : std::string());
  // The proxy callback may be unset. An empty result adds no argument at all, rather than an empty
  // one.
  const std::string proxy = s_.proxyArgument ? s_.proxyArgument() : std::string();
  c.addIf(!proxy.empty(), proxy);
  // 443 stands in both for a missing port entry and for one that is present but empty.
  c.add(E::Port, port.empty() ? std::string("443") : port);
  // The user name is lowered for the address only; the private key above is looked up with the
  // name as stored. "User1" on server "host" gives "user1@host::home".
  c.add(lower(login->stringFor("Username")) + "@" + login->stringFor("serverName") + "::home");
  return std::move(c).arguments();
}

Status NicknameUpdate::run(const std::string& user, const std::string& profile, const std::string& nickname) const {
  auto args = arguments(user, profile, nickname);
  // Building the arguments comes first, so a profile without usable login details fails before an
  // engine object exists.
  if (!args) {
    remoteTrace("Update mpc name error :===the login details of " + user + " (" + profile + ") cannot be read");
    return Status::error("no login details", ENOENT);
  }
  TSCommandExcecuter engine(*s_.clock, *s_.spawner);
  engine.setCommandString(s_.engine);
  engine.setCommandArguments(std::move(*args));
  engine.shouldShowprogress(false);
  std::optional<std::string> error;
  const auto output = engine.excecute(&error, nullptr);
  // Only a non-empty error text counts as failure. Without one the result is ok even when the
  // engine printed nothing; the output merely decides whether success is traced.
  if (error && !error->empty()) {
    remoteTrace("Update mpc name error :===" + *error);
    return Status::error(*error, EIO);
  }
  if (output && !output->empty()) remoteTrace("MPC name updated successfully");
  return Status::ok();
}

}  // namespace tarsel::remote
