/*
 * Describes a user's backup folder on this computer in a small XML document, saves it beside the
 * account's session files and uploads it through the shared session-log controller.
 * SystemInfoUpdate collects the inputs from the user's stored details, the console user's last
 * login, the folder size and the files of the last backup. It gives up early when a name cannot
 * serve as a path component, when no backup time exists or when a write fails. The local files are
 * written before the upload is prepared, since the upload is given the list file that names the
 * document.
 */
#include "daemon/schedule_logs/reports/MachineDetailsReport.h"

#include "daemon/core/accounts/UserFiles.h"
#include "daemon/schedule_logs/logs/OnlineLogController.h"
#include "daemon/schedule_logs/reports/RemoteFolderName.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/runtime/RequireService.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

// The value becomes part of a path before it is standardized, so callers first check that it is a
// single path component.
std::string keyPath(const char* key, const std::string& value) {
  return standardizePath(fillPlaceholders(MVLocalizedString(key), {value}));
}

}  // namespace

MachineDetailsReport::MachineDetailsReport(Services services) : services_(std::move(services)) {
  (void)requireService(services_.sessionLogs, "MachineDetailsReport", "a session log controller");
}

std::string MachineDetailsReport::machineDetailsDocument(const std::string& lastBackup,
                                                         const std::optional<Value>& counts,
                                                         const std::string& folderSizeText) {
  // Missing counts turn into an empty dictionary, so the lookups below need no separate case.
  const Value c = counts ? *counts : Value(Value::Dictionary{});
  // A total size from the counts wins over the computed folder size whenever the key is present.
  const std::string quota = c.contains("totalSize") ? c.stringFor("totalSize") : folderSizeText;
  std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\" ?> <machinedetails> <QuotaSize>" + stringByEncodingXMLEntities(quota) +
                    "</QuotaSize> <LastBackup>" + stringByEncodingXMLEntities(lastBackup) + "</LastBackup> ";
  // A count that is absent is left out rather than written as zero: counts holding only FileCount
  // 12 give one FileCount element and no other count.
  for (const char* key : {"FileCount", "SuccessCount", "FailureCount", "AlreadyPresent"})
    if (const Value* v = c.get(key))
      doc += std::string("<") + key + ">" + std::to_string(v->asInteger(0)) + "</" + key + ">";
  return doc + "</machinedetails>";
}

void MachineDetailsReport::SystemInfoUpdate(const std::string& user) {
  // The name is placed in several file paths below, so anything but one component is refused
  // before the first read.
  if (!isSinglePathComponent(user)) {
    daemonTrace("SystemInfoUpdate: not an account name; skipped");
    return;
  }
  // Stays empty when the details file cannot be read; the later lookups then run on an empty
  // dictionary.
  Value ldb(Value::Dictionary{});
  if (auto d = UserFiles::readDictionary(keyPath("LDBDetailsFilePath", user))) ldb = *d;
  Value lastLogin(Value::Dictionary{});
  // The last login belongs to whoever is at the console, who may not be `user`. If any link is
  // absent (service, console user, account entry or file), the details stay empty and the report
  // goes on.
  if (auto console = services_.computer ? services_.computer->consoleUserName() : std::nullopt;
      console && services_.accounts && isSinglePathComponent(*console))
    if (auto entry = services_.accounts->byName(*console))
      if (auto d = UserFiles::readDictionary(
              fillPlaceholders(MVLocalizedString("LastUserLoginDetailsFilePath"), {entry->home})))
        lastLogin = *d;
  const std::string tarselUser = lastLogin.stringFor("TarselUsername");
  // The name check comes first, so an unsuitable name from the login file never reaches keyPath.
  const bool vexlo = isSinglePathComponent(tarselUser) && MVUtility::isFileExists(keyPath("VexloUserDetails", tarselUser));

  // Folder name and the server root of its size.
  const std::string computerFolder = multipleComputerFolderName(user);
  // Uses the configured name unchanged, while the log folder below loses its "_MAC" ending:
  // "Office_MAC" is measured at "/Office_MAC" but logged under "Office".
  const std::string serverRoot = computerFolder.empty() ? "/" : "/" + computerFolder;
  const std::string folder =
      accountLogFolderName(user, services_.computer ? services_.computer->currentMachineName() : "");
  // The folder name also names the XML file and the upload's server path, so nothing is written
  // without a usable one.
  if (!isSinglePathComponent(folder)) {
    daemonTrace("SystemInfoUpdate: no computer folder name; skipped");
    return;
  }
  const double kb = services_.folderSizes ? services_.folderSizes->folderSizeKB(serverRoot, user) : 0;
  // Kilobytes to whole bytes, with the fraction dropped: 1.5 KB becomes 1536 bytes.
  const std::string sizeText = MVUtility::formatedFileSizeAsString(static_cast<std::uint64_t>(kb * 1024.0));

  const std::string session = keyPath("RootUserFolder", user) + "/SessionUpload/" + folder + "/";
  auto backupTime = UserFiles::read(session + "BackupTime.txt");
  if (!backupTime) return;  // no backup yet: nothing to tell
  std::optional<Value> counts;
  if (auto d = UserFiles::readDictionary(session + "FileCountInfo.plist")) counts = *d;
  // The document goes first and the list file naming it is written only if that succeeded, so a
  // failed write never leaves a new list entry for a document that was not saved.
  if (!writeFileAtomically(session + folder + ".xml", machineDetailsDocument(*backupTime, counts, sizeText), 0644) ||
      !writeFileAtomically(session + "SystemInfoUpdate.txt", "/" + folder + ".xml", 0644)) {
    daemonTrace("SystemInfoUpdate: the machine details could not be written in " + session);
    return;
  }

  const std::int32_t type = services_.accountDetails ? services_.accountDetails->typeOfUser(user) : 0;
  const std::string engine =
      standardizePath(MVLocalizedString(type == 1 || type == 2 ? "ExecuterPathDedupVexlo" : "ExecuterPathVexlo"));
  std::string privateKey;
  // A stored encrypted key takes precedence; otherwise the key is looked up by the account name
  // that fits the isVexlo flag.
  if (ldb.contains("encpvtkey")) privateKey = MervoExtension::decryptedString(ldb.stringFor("encpvtkey"));
  else privateKey = MVUtility::privateKeyEncodedStringForUser(
           ldb.boolFor("isVexlo", false) ? ldb.stringFor("Username") : ldb.stringFor("TarselUsername"));
  // With this file present the run ends here: the local documents are already updated and only the
  // upload is skipped.
  if (MVUtility::isFileExists(standardizePath(MVLocalizedString("MagicFile")))) return;

  const std::string profile = services_.daemonState ? services_.daemonState->currentProfile() : std::string();
  const std::string port = services_.accountDetails ? services_.accountDetails->vexloServerPort(profile) : std::string("443");
  daemonTrace("SystemInfoUpdate: uploading the machine details of " + user + " on port " + port);
  OnlineLogController& shared = *services_.sessionLogs;
  // The controller is shared, so its settings and the upload that depends on them stay within one
  // flow; split up, another caller's settings could mix with these.
  shared.withFlow([&](OnlineLogController& c) {
    c.SetUserName(user);
    c.SetPassword(MervoExtension::decryptedString(ldb.stringFor("Password")));
    c.SetServerIP(ldb.stringFor("Server IP"));
    c.setNewServerIP(lastLogin.stringFor("serverIP"));
    c.SetPort(engineOption(EngineOption::Port, port));
    c.setProfileName(profile);
    c.SetExecuterPath(engine);
    c.SetVexloUser(vexlo);
    c.SetDefaultKeyFlag(ldb.stringFor("EncType") == "DEFAULT");
    c.SetPrivateKeyPath(privateKey);
    c.backupSessionFile(Value::makeDictionary({{"Seesion file", Value(session + "SystemInfoUpdate.txt")},
                                               {"Server Path", Value("/backup_restore_logs_do_not_delete/" + folder)},
                                               {"Relative Path", Value(session)}}));
  });
}

}  // namespace tarsel
