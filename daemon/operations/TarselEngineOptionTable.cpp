/*
 * Turns a backup operation into engine options and translates between option templates and their
 * keys. Both lookups scan one static table. backupArguments branches on the operation type and the
 * server type, and for server type 3 it also reads the throttle file to work out a bandwidth
 * limit. The throttle helpers form a chain: file text to percentage, percentage to limit, limit to
 * option text. They read the file again on each call, so a changed throttle shows up at the next
 * call.
 */
#include "daemon/operations/TarselEngineOptionTable.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "daemon/operations/EngineText.h"
#include "daemon/operations/TarselOperationDataModel.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/users/TarselUserData.h"
#include "foundation/utils/TextCase.h"

namespace tarsel {

const std::array<TarselEngineOptionTable::Row, TarselEngineOptionTable::kRowCount>& TarselEngineOptionTable::rows() {
  using E = EngineOption;
  // Built once on first use and kept until the program ends, so the lookups can hand out views
  // into it. kRowCount has to follow the number of rows: too many rows fail to compile, while too
  // few leave empty rows at the end.
  static const std::array<Row, kRowCount> table = {{
      {E::FilesFrom, "--files-from=%@", "MFileFromArgument"},
      {E::OutputFile, "--o=%@", "MOutputFileArgument"},
      {E::ErrorFile, "--e=%@", "MErrorFileArgument"},
      {E::Relative, "--relative", "MRelativeArgument"},
      {E::AddProgress, "--add-progress", "MAddProgressArgument"},
      {E::Trash, "--trash", "MTrashArgument"},
      {E::XmlOutput, "--xml-output", "MXmlOutputrgument"},
      {E::Encode, "--encode", "MEncodeArgument"},
      {E::Timeout, "--timeout=%d", "MTimeoutArgument"},
      {E::BandwidthFile, "--bw-file=%@", "MBandWidthArgument"},
      {E::PrivateKey, "--pvt-key=%@", "MPrivateKeyArgument"},
      {E::PasswordFile, "--password-file=%@", "MPasswordFileArgument"},
      {E::DefaultKey, "--def-local=%d", "MNoAuthArgument"},
      {E::TemporaryFolder, "--temp=%@", "MtempPathArgument"},
      {E::NoVersions, "--no-versions", "MNoVersionArgument"},
      {E::EncryptedFileOption, "--enc-opt", "MEncryptedFileOptionArgument"},
      {E::Portable, "--portable", "MPortableArgument"},
      {E::PortableDestination, "--portable-dest=%@/", "MPortableDestinationArgument"},
      {E::Root, "/", "MRootArgument"},
      {E::CheckCancel, "--chk-cancel=%@", "MChkCancelArgument"},
      {E::NickName, "--nick-name=%@", "MNickNameArgument"},
      {E::DeviceId, "--device-id=%@", "MDeviceIdArgument"},
      {E::Type, "--type", "MTypeArgument"},
      {E::EmptyProxy, "--proxy=", "MEmptyProxyArgument"},
      {E::SeekId, "--seekid", "MSeekIdArgument"},
      {E::MaskName, "--mask-name", "MMaskNameArgument"},
      {E::Port, "--port=", "MPortArgument"},
      {E::Executable, "cluPath", "MCluPath"},
      {E::Destination, "destination", "MDestinationPath"},
      {E::Proxy, "proxy", "MProxy"},
      {E::UserAtServer, "userAtServer", "MUserAtServer"},
      {E::RestoreLocation, "restoreLocation", "MRestoreLocation"},
      {E::NoRelative, "--no-relative", "MNoRelativeArgument"},
      {E::Progress, "--progress", "MProgressForRsyncArgument"},
      {E::BlockSize, "--block-size=30720", "MBlockSize"},
      {E::Inplace, "--inplace", "MInplace"},
      {E::Times, "-t", "MT"},
      {E::Compress, "--compress", "MCompress"},
      {E::BandwidthLimit, "--bwlimit=%.0f", "Mbwlimit"},
      {E::Verbose, "-v", "MV"},
      {E::AppId, "--app-id=MAC", "MAppIDArgument"},
  }};
  return table;
}

// Compares the template exactly as written, placeholder included: "--timeout=%d" is found,
// "--timeout=900" is not and gives nullopt.
std::optional<std::string_view> TarselEngineOptionTable::keyForTemplate(std::string_view text) {
  for (const Row& row : rows())
    if (row.text == text) return row.key;
  return std::nullopt;
}

// The reverse lookup, with the same exact, case-sensitive comparison. An unknown key gives
// nullopt.
std::optional<std::string_view> TarselEngineOptionTable::templateForKey(std::string_view key) {
  for (const Row& row : rows())
    if (row.key == key) return row.text;
  return std::nullopt;
}

namespace {

// The "Operation" folder above the operation folder.
std::string parentOfOperationFolder(const std::string& folder) {
  // Trailing slashes must go first, because parent_path of "/a/Operation/Job/" is only
  // "/a/Operation/Job". Once stripped, the result is "/a/Operation". The size check keeps a lone
  // "/" from becoming empty.
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return std::filesystem::path(f).parent_path().string();
}

}  // namespace

EngineOptions TarselEngineOptionTable::backupArguments(const TarselUserData& user,
                                                       const TarselOperationDataModel& operation,
                                                       const BackupInputs& in) {
  using E = EngineOption;
  const std::int32_t type = operation.operationType();
  const std::int32_t server = operation.serverType();
  const bool online = type == OnlineBackup;
  const bool local = type == LocalBackup;
  const std::string destinationForEngine = operation.destinationForEngine();
  EngineOptions d;

  // 1. and 6. The destination.
  std::string destination;
  if (server == 3) {
    // With SSL the address is localhost and the user name keeps its case; without it the name is
    // lowercased and the server's IP is used. The module part is the same in both cases.
    destination = user.isSSL() ? user.loggedUserName() + "@localhost::mervo/"
                               : lowercaseText(user.loggedUserName()) + "@" + user.vexloServerIP() + "::mervo/";
    destination += destinationForEngine;
  } else {
    destination = lowercaseText(user.userName()) + "@" + user.vexloServerIP() + "::home";
    // Starting from "::home", a local backup appends its destination directly, while server type 0
    // puts a "/" in between. Other types get no folder here, so the address ends at "::home".
    if (local)
      destination += destinationForEngine;
    else if (server == 0)
      destination += "/" + destinationForEngine;
  }

  // 2. Common part.
  if (online) {
    d.set(E::Timeout, "900");
    // The name is joined without a separator, so operationFolder has to end in "/": "/a/Job/"
    // gives "/a/Job/intCancel".
    d.set(E::CheckCancel, in.operationFolder + "intCancel");
  } else if (local) {
    d.set(E::NoVersions);
    d.set(E::DefaultKey, user.isDefaultKeyAccount() ? "1" : "0");
    d.set(E::EncryptedFileOption);
    d.set(E::Portable);
    d.set(E::PortableDestination, destinationForEngine);
  }
  d.set(E::Root);

  // 3. Executable and device.
  std::string executable;
  // Server types 1 and 3 share the de-duplicating executable, yet part ways below: type 1 takes
  // the options of step 4, type 3 those of step 5.
  if (server == 1 || server == 3) {
    executable = in.dedupExecutablePath;
    if (online) {
      d.set(E::DeviceId, user.deviceID());
      d.set(E::NickName, user.mpcName());
      // SeekId is left out in one case only: a VexloCDPStartType run whose account type is not 1.
      if (operation.operationStartType() != VexloCDPStartType || in.accountType == 1) d.set(E::SeekId);
    }
  } else {
    executable = in.executablePath;
  }

  // 4. Storage-service and de-duplicating accounts; the password travels as
  // an option for these types (rsync: in the environment).
  if (server == 0 || server == 1) {
    d.set(E::AddProgress);
    d.set(E::Encode);
    d.set(E::BandwidthFile, in.throttleFilePath);
    d.set(E::PrivateKey, user.encodedPrivKey());
    d.set(E::TemporaryFolder, parentOfOperationFolder(in.operationFolder));
    d.set(E::PasswordFile, user.encodedPwd());
  }

  // 5. Rsync-protocol accounts.
  if (server == 3) {
    d.set(E::Progress);
    d.set(E::Verbose);
    d.set(E::Times);
    d.set(E::Compress);
    d.set(E::Inplace);
    // Uses setText because bandwidthLimitOption returns the finished option with the number
    // already in it, not a value for the template.
    d.setText(E::BandwidthLimit, bandwidthLimitOption(in.throttleFilePath));
  }

  // 6. All server types: destination, relative paths, port.
  d.set(E::XmlOutput);
  // A bare "--proxy=" carries no proxy address, so the Proxy option is then not set at all.
  if (in.proxyArgument != "--proxy=") d.setText(E::Proxy, in.proxyArgument);
  d.setText(E::Executable, executable);
  // This one option carries user, server and folder together, as put together in step 1.
  d.setText(E::UserAtServer, destination);
  d.set(E::Relative);
  d.setText(E::Port, user.port());
  return d;
}

float TarselEngineOptionTable::throttlePercentage(const std::string& throttleFilePath) {
  auto text = readWholeFile(throttleFilePath, 4096);
  // An unreadable file counts as 0 percent, which leads to "--bwlimit=0" and to "not paused" in
  // isThrottlePaused.
  if (!text) return 0;
  return static_cast<float>(engine_text::numberValue(*text));
}

std::int64_t TarselEngineOptionTable::bandwidthLimitForPercentage(float percentage) {
  // Narrowing to float before rounding up drops the tiny excess a double product can carry, which
  // ceil would otherwise turn into a whole extra unit. 50 percent gives 16382.5 and so 16383; 100
  // percent gives 32765.
  const float product = static_cast<float>(static_cast<double>(percentage) * 327.65);
  return static_cast<std::int64_t>(std::ceil(product));
}

std::string TarselEngineOptionTable::bandwidthLimitOption(const std::string& throttleFilePath) {
  return "--bwlimit=" + std::to_string(bandwidthLimitForPercentage(throttlePercentage(throttleFilePath)));
}

bool TarselEngineOptionTable::isThrottlePaused(const std::string& throttleFilePath) {
  // A negative percentage marks a pause. Zero does not, so a missing file never pauses a run.
  return throttlePercentage(throttleFilePath) < 0;
}

}  // namespace tarsel
