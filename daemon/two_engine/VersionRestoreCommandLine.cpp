/*
 * Builds the engine arguments for restoring file versions and formats a server path with its
 * version suffix. One ordered list covers online and local-disk restores, for ordinary and
 * de-duplicating accounts; options that do not apply are removed at the end.
 */
#include "daemon/two_engine/VersionRestoreCommandLine.h"

#include <algorithm>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/utils/TextCase.h"

namespace tarsel::two_engine_command_line {

std::vector<std::string> versionRestoreArguments(const VersionRestoreFacts& f) {
  const std::string errorLog = "--errlog-from=" + f.errorLogFile;
  const std::string temp = "--temp=" + f.temporaryFolder;
  const std::string defaultKey = std::string("--def-local=") + (f.isDefaultKey ? "1" : "0");
  const std::string device = "--device-id=" + f.deviceId;
  const std::string cancel = "--chk-cancel=" + f.cancelFile;
  const std::string files = "--files-from=" + f.listFile;
  const std::string user = lowercaseText(f.userName);
  const std::string nick = fillPlaceholders("%@/%@/", {f.restoreLocation, f.onlineNickName});
  const std::string target = f.dedupAccount ? nick : f.restoreLocation;

  std::vector<std::string> a{f.executable, "--no-relative"};
  // Applies only to online restores of de-duplicating accounts; on a local disk the trash fact is
  // ignored.
  if (!f.localDisk && f.dedupAccount && f.trash) a.push_back("--trash");
  a.insert(a.end(), {"--add-progress", "--xml-output", "--encode"});
  if (f.localDisk) a.insert(a.end(), {"--enc-opt", "--mask-name", defaultKey});
  a.insert(a.end(), {errorLog, temp, f.portOption, "--timeout=900", f.proxyArgument, "--password-file=" + f.passwordFile,
                     "--pvt-key=" + f.privateKeyFile, "--o=" + f.outputFile, "--e=" + f.errorFile});
  if (f.localDisk) {
    a.push_back("--portable");
    if (f.dedupAccount) a.push_back(device);
    a.push_back("--portable-dest=" + f.driveFolder);
  } else if (f.dedupAccount) {
    a.push_back(device);
  }
  a.insert(a.end(), {cancel, files});
  // A local disk adds its folder: "anna@srv1::home/drive/" instead of "anna@srv1::home/".
  a.push_back(f.localDisk ? fillPlaceholders("%@@%@::home/%@/", {user, f.server, f.driveFolder})
                          : fillPlaceholders("%@@%@::home/", {user, f.server}));
  a.push_back(target);

  // Removal compares whole strings, so these options must stay exactly as they were inserted.
  // Without it an empty folder would leave a bare "--temp=".
  if (f.localDisk && !f.checkSumsValid) std::erase(a, defaultKey);
  if (f.proxyArgument == "--proxy=") std::erase(a, std::string("--proxy="));
  if (f.temporaryFolder.empty()) std::erase(a, temp);
  return a;
}

std::string versionListLine(const std::string& serverPath, long long version) {
  // Pads the version to three digits: 7 gives "_MVVER007", 42 gives "_MVVER042" and 123 gives
  // "_MVVER123".
  const char* suffix = version < 10 ? "_MVVER00" : version < 100 ? "_MVVER0" : "_MVVER";
  return serverPath + suffix + std::to_string(version);
}

}  // namespace tarsel::two_engine_command_line
