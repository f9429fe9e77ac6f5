/*
 * Turns one backup's account record, operation data and file paths into the options its engine
 * process starts with, and turns the throttle file into a bandwidth limit. A fixed table ties each
 * option to its template text and its key, and two lookups search it in opposite directions. The
 * backup builder crosses two choices, operation type and server type, so an option may depend on
 * either or both. Nothing but the table is kept between calls; the throttle percentage is read
 * from the file each time it is needed.
 */
#include "daemon/operations/engine/TarselEngineOptionTable.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "daemon/operations/engine/EngineText.h"
#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/users/TarselUserData.h"
#include "foundation/utils/TextCase.h"

namespace tarsel {

// The table is built on the first call and shared from then on; a local static is initialised once
// even when several threads arrive together.
const std::array<TarselEngineOptionTable::Row, TarselEngineOptionTable::kRowCount>& TarselEngineOptionTable::rows() {
  using E = EngineOption;
  struct Key {
    EngineOption option;
    std::string_view key;
  };
  // A new row needs kRowCount raised with it: too many entries do not compile, but too few do, and
  // leave blank rows at the end. Lookups compare keys exactly, so their spelling has to stay as it
  // is.
  static constexpr std::array<Key, kRowCount> keys = {{
      {E::FilesFrom, "MFileFromArgument"},
      {E::OutputFile, "MOutputFileArgument"},
      {E::ErrorFile, "MErrorFileArgument"},
      {E::Relative, "MRelativeArgument"},
      {E::AddProgress, "MAddProgressArgument"},
      {E::Trash, "MTrashArgument"},
      {E::XmlOutput, "MXmlOutputrgument"},
      {E::Encode, "MEncodeArgument"},
      {E::Timeout, "MTimeoutArgument"},
      {E::BandwidthFile, "MBandWidthArgument"},
      {E::PrivateKey, "MPrivateKeyArgument"},
      {E::PasswordFile, "MPasswordFileArgument"},
      {E::DefaultKey, "MNoAuthArgument"},
      {E::TemporaryFolder, "MtempPathArgument"},
      {E::NoVersions, "MNoVersionArgument"},
      {E::EncryptedFileOption, "MEncryptedFileOptionArgument"},
      {E::Portable, "MPortableArgument"},
      {E::PortableDestination, "MPortableDestinationArgument"},
      {E::Root, "MRootArgument"},
      {E::CheckCancel, "MChkCancelArgument"},
      {E::NickName, "MNickNameArgument"},
      {E::DeviceId, "MDeviceIdArgument"},
      {E::Type, "MTypeArgument"},
      {E::EmptyProxy, "MEmptyProxyArgument"},
      {E::SeekId, "MSeekIdArgument"},
      {E::MaskName, "MMaskNameArgument"},
      {E::Port, "MPortArgument"},
      {E::Executable, "MCluPath"},
      {E::Destination, "MDestinationPath"},
      {E::Proxy, "MProxy"},
      {E::UserAtServer, "MUserAtServer"},
      {E::RestoreLocation, "MRestoreLocation"},
      {E::NoRelative, "MNoRelativeArgument"},
      {E::Progress, "MProgressForRsyncArgument"},
      {E::BlockSize, "MBlockSize"},
      {E::Inplace, "MInplace"},
      {E::Times, "MT"},
      {E::Compress, "MCompress"},
      {E::BandwidthLimit, "Mbwlimit"},
      {E::Verbose, "MV"},
      {E::AppId, "MAppIDArgument"},
  }};
  // The texts are the one option table's.
  static const std::array<Row, kRowCount> table = [] {
    std::array<Row, kRowCount> t{};
    for (std::size_t i = 0; i < keys.size(); ++i) t[i] = {keys[i].option, engineOptionTemplate(keys[i].option), keys[i].key};
    return t;
  }();
  return table;
}

std::optional<std::string_view> TarselEngineOptionTable::keyForTemplate(std::string_view text) {
  // A linear scan for an exact match; if two rows had the same text, the earlier one would win.
  for (const Row& row : rows())
    if (row.text == text) return row.key;
  return std::nullopt;
}

std::optional<std::string_view> TarselEngineOptionTable::templateForKey(std::string_view key) {
  for (const Row& row : rows())
    if (row.key == key) return row.text;
  return std::nullopt;
}

namespace {

// The "Operation" folder above the operation folder.
std::string parentOfOperationFolder(const std::string& folder) {
  // Trailing slashes have to go first, because parent_path() of "/a/Operation/b/" is
  // "/a/Operation/b", while without the slash it is "/a/Operation". The size check keeps a lone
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
  // With the tunnel on, the host is localhost and the user name keeps its case; without it, the
  // name is lower-cased and the server's address is used. This branch comes before any test for a
  // local backup, so server type 3 takes it for both operation types.
  if (server == 3) {
    destination = user.isSSL() ? user.loggedUserName() + "@localhost::mervo/"
                               : lowercaseText(user.loggedUserName()) + "@" + user.vexloServerIP() + "::mervo/";
    destination += destinationForEngine;
  } else {
    destination = lowercaseText(user.userName()) + "@" + user.vexloServerIP() + "::home";
    // A local destination is appended without a separator, so it must bring its own leading "/".
    // Server type 0 gets one added here, and an online backup to server type 1 stays at the bare
    // "::home".
    if (local)
      destination += destinationForEngine;
    else if (server == 0)
      destination += "/" + destinationForEngine;
  }

  // 2. Common part.
  if (online) {
    d.set(E::Timeout, "900");
    // Plain concatenation, which is why the operation folder must end with "/".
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
  if (server == 1 || server == 3) {
    executable = in.dedupExecutablePath;
    if (online) {
      d.set(E::DeviceId, user.deviceID());
      d.set(E::NickName, user.mpcName());
      // Left out in one case only: a start of type VexloCDPStartType on an account whose type is
      // not 1.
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
    // bandwidthLimitOption() returns the finished option, hence setText(). The limit is fixed at
    // the percentage the file holds now, whereas server types 0 and 1 are given the file's path.
    d.setText(E::BandwidthLimit, bandwidthLimitOption(in.throttleFilePath));
  }

  // 6. All server types: destination, relative paths, port.
  d.set(E::XmlOutput);
  // "No proxy" is recognised by the bare option text, so callers must pass that and not an empty
  // string.
  if (in.proxyArgument != engineOption(E::EmptyProxy)) d.setText(E::Proxy, in.proxyArgument);
  d.setText(E::Executable, executable);
  d.setText(E::UserAtServer, destination);
  d.set(E::Relative);
  d.setText(E::Port, user.port());
  return d;
}

float TarselEngineOptionTable::throttlePercentage(const std::string& throttleFilePath) {
  auto text = readWholeFile(throttleFilePath, 4096);
  // A missing file counts as 0, which is not negative and so does not read as paused.
  if (!text) return 0;
  return static_cast<float>(engine_text::numberValue(*text));
}

std::int64_t TarselEngineOptionTable::bandwidthLimitForPercentage(float percentage) {
  // Rounding to single precision before ceil() drops tiny double-precision errors that could push
  // a whole product up by one: 100 gives 32765, not 32766. A real fraction still rounds up: 50
  // gives 16382.5, then 16383.
  const float product = static_cast<float>(static_cast<double>(percentage) * 327.65);
  return static_cast<std::int64_t>(std::ceil(product));
}

std::string TarselEngineOptionTable::bandwidthLimitOption(const std::string& throttleFilePath) {
  return engineOption(EngineOption::BandwidthLimit,
                      std::to_string(bandwidthLimitForPercentage(throttlePercentage(throttleFilePath))));
}

bool TarselEngineOptionTable::isThrottlePaused(const std::string& throttleFilePath) {
  // Strictly below zero, so a percentage of 0 is not a pause.
  return throttlePercentage(throttleFilePath) < 0;
}

}  // namespace tarsel
