/*
 * Builds the engine's argument vector for a version restore, and the line its list file holds for
 * the chosen file. Options are added in one fixed order, with the source and then the target last;
 * those that turn out not to apply are taken out again at the end by comparing whole arguments.
 */
#include "daemon/two_engine/controllers/VersionRestoreCommandLine.h"

#include <algorithm>

#include "foundation/engine/EngineCommand.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/utils/TextCase.h"

namespace tarsel::two_engine_command_line {

std::vector<std::string> versionRestoreArguments(const VersionRestoreFacts& f) {
  using E = EngineOption;
  const std::string temp = engineOption(E::TemporaryFolder, f.temporaryFolder);
  const std::string defaultKey = engineOption(E::DefaultKey, f.isDefaultKey ? "1" : "0");
  const std::string user = lowercaseText(f.userName);
  const std::string nick = fillPlaceholders("%@/%@/", {f.restoreLocation, f.onlineNickName});
  // A de-duplicating account restores into the device's own folder: location "/r" and nickname
  // "Mac" give "/r/Mac/". Otherwise the location is passed unchanged.
  const std::string target = f.dedupAccount ? nick : f.restoreLocation;

  EngineCommand c(f.executable);
  // The trash option needs all three conditions, so a drive run never carries it.
  c.add(E::NoRelative).addIf(!f.localDisk && f.dedupAccount && f.trash, E::Trash);
  c.add({E::AddProgress, E::XmlOutput, E::Encode});
  if (f.localDisk) c.add({E::EncryptedFileOption, E::MaskName}).add(defaultKey);
  c.add(E::ErrorLog, f.errorLogFile).add(temp).add(f.portOption).add(E::Timeout, "900").add(f.proxyArgument);
  c.add(E::PasswordFile, f.passwordFile).add(E::PrivateKey, f.privateKeyFile);
  c.add(E::OutputFile, f.outputFile).add(E::ErrorFile, f.errorFile);
  if (f.localDisk) {
    c.add(E::Portable).addIf(f.dedupAccount, E::DeviceId, f.deviceId);
    c.add(E::PortableFolder, f.driveFolder);
  } else {
    c.addIf(f.dedupAccount, E::DeviceId, f.deviceId);
  }
  c.add(E::CheckCancel, f.cancelFile).add(E::FilesFrom, f.listFile);
  c.add(f.localDisk ? fillPlaceholders("%@@%@::home/%@/", {user, f.server, f.driveFolder})
                    : fillPlaceholders("%@@%@::home/", {user, f.server}));
  c.add(target);
  std::vector<std::string> a = std::move(c).arguments();

  // Each erase needs the exact text that was added, hence `defaultKey` and `temp` are built once
  // above and reused here.
  if (f.localDisk && !f.checkSumsValid) std::erase(a, defaultKey);
  if (f.proxyArgument == engineOption(E::EmptyProxy)) std::erase(a, engineOption(E::EmptyProxy));
  if (f.temporaryFolder.empty()) std::erase(a, temp);
  return a;
}

std::string versionListLine(const std::string& serverPath, long long version) {
  // Pads the number to three digits: 7 gives "_MVVER007", 42 gives "_MVVER042" and 142 gives
  // "_MVVER142".
  const char* suffix = version < 10 ? "_MVVER00" : version < 100 ? "_MVVER0" : "_MVVER";
  return serverPath + suffix + std::to_string(version);
}

}  // namespace tarsel::two_engine_command_line
