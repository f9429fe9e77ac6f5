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
  static const std::array<Row, kRowCount> table = {{
      {"--files-from=%@", "MFileFromArgument"},
      {"--o=%@", "MOutputFileArgument"},
      {"--e=%@", "MErrorFileArgument"},
      {"--relative", "MRelativeArgument"},
      {"--add-progress", "MAddProgressArgument"},
      {"--trash", "MTrashArgument"},
      {"--xml-output", "MXmlOutputrgument"},
      {"--encode", "MEncodeArgument"},
      {"--timeout=%d", "MTimeoutArgument"},
      {"--bw-file=%@", "MBandWidthArgument"},
      {"--pvt-key=%@", "MPrivateKeyArgument"},
      {"--password-file=%@", "MPasswordFileArgument"},
      {"--def-local=%d", "MNoAuthArgument"},
      {"--temp=%@", "MtempPathArgument"},
      {"--no-versions", "MNoVersionArgument"},
      {"--enc-opt", "MEncryptedFileOptionArgument"},
      {"--portable", "MPortableArgument"},
      {"--portable-dest=%@/", "MPortableDestinationArgument"},
      {"/", "MRootArgument"},
      {"--chk-cancel=%@", "MChkCancelArgument"},
      {"--nick-name=%@", "MNickNameArgument"},
      {"--device-id=%@", "MDeviceIdArgument"},
      {"--type", "MTypeArgument"},
      {"--proxy=", "MEmptyProxyArgument"},
      {"--seekid", "MSeekIdArgument"},
      {"--mask-name", "MMaskNameArgument"},
      {"--port=", "MPortArgument"},
      {"cluPath", "MCluPath"},
      {"destination", "MDestinationPath"},
      {"proxy", "MProxy"},
      {"userAtServer", "MUserAtServer"},
      {"restoreLocation", "MRestoreLocation"},
      {"--no-relative", "MNoRelativeArgument"},
      {"--progress", "MProgressForRsyncArgument"},
      {"--block-size=30720", "MBlockSize"},
      {"--inplace", "MInplace"},
      {"-t", "MT"},
      {"--compress", "MCompress"},
      {"--bwlimit=%.0f", "Mbwlimit"},
      {"-v", "MV"},
      {"--app-id=MAC", "MAppIDArgument"},
  }};
  return table;
}

std::optional<std::string_view> TarselEngineOptionTable::keyForTemplate(std::string_view text) {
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

// Fills the one placeholder of a template ("%@", "%d" or "%.0f").
std::string fill(std::string_view key, std::string_view value) {
  std::string text(*TarselEngineOptionTable::templateForKey(key));
  for (std::string_view ph : {"%@", "%d", "%.0f"}) {
    const std::size_t at = text.find(ph);
    if (at != std::string::npos) return text.replace(at, ph.size(), value);
  }
  return text;
}

// The "Operation" folder above the operation folder.
std::string parentOfOperationFolder(const std::string& folder) {
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return std::filesystem::path(f).parent_path().string();
}

}  // namespace

TarselEngineOptionTable::OptionDictionary TarselEngineOptionTable::backupArguments(
    const TarselUserData& user, const TarselOperationDataModel& operation, const BackupInputs& in) {
  const std::int32_t type = operation.operationType();
  const std::int32_t server = operation.serverType();
  const bool online = type == OnlineBackup;
  const bool local = type == LocalBackup;
  const std::string destinationForEngine = operation.destinationForEngine();
  OptionDictionary d;

  // 1. Values computed first.
  const std::string privateKey = fill("MPrivateKeyArgument", user.encodedPrivKey());
  const std::string password = fill("MPasswordFileArgument", user.encodedPwd());
  const std::string throttle = fill("MBandWidthArgument", in.throttleFilePath);
  const std::string defaultKey = fill("MNoAuthArgument", local && user.isDefaultKeyAccount() ? "1" : "0");
  const std::string temporary = fill("MtempPathArgument", parentOfOperationFolder(in.operationFolder));

  // 2. and 6. The destination.
  std::string destination;
  if (server == 3) {
    destination = user.isSSL() ? user.loggedUserName() + "@localhost::mervo/"
                               : lowercaseText(user.loggedUserName()) + "@" + user.vexloServerIP() + "::mervo/";
    destination += destinationForEngine;
  } else {
    destination = lowercaseText(user.userName()) + "@" + user.vexloServerIP() + "::home";
    if (local)
      destination += destinationForEngine;
    else if (server == 0)
      destination += "/" + destinationForEngine;
  }

  // 3. Common part.
  if (online) {
    d["MTimeoutArgument"] = fill("MTimeoutArgument", "900");
    d["MChkCancelArgument"] = fill("MChkCancelArgument", in.operationFolder + "intCancel");
  } else if (local) {
    d["MNoVersionArgument"] = "--no-versions";
    d["MNoAuthArgument"] = defaultKey;
    d["MEncryptedFileOptionArgument"] = "--enc-opt";
    d["MPortableArgument"] = "--portable";
    d["MPortableDestinationArgument"] = fill("MPortableDestinationArgument", destinationForEngine);
  }
  d["MRootArgument"] = "/";

  // 4. Executable and device.
  std::string executable;
  if (server == 1 || server == 3) {
    executable = in.dedupExecutablePath;
    if (online) {
      d["MDeviceIdArgument"] = fill("MDeviceIdArgument", user.deviceID());
      d["MNickNameArgument"] = fill("MNickNameArgument", user.mpcName());
      if (operation.operationStartType() != VexloCDPStartType || in.accountType == 1) d["MSeekIdArgument"] = "--seekid";
    }
  } else {
    executable = in.executablePath;
  }

  // 5. Storage-service and de-duplicating accounts.
  if (server == 0 || server == 1) {
    d["MAddProgressArgument"] = "--add-progress";
    d["MEncodeArgument"] = "--encode";
    d["MBandWidthArgument"] = throttle;
    d["MPrivateKeyArgument"] = privateKey;
    d["MtempPathArgument"] = temporary;
  }

  // 6. Rsync-protocol accounts.
  if (server == 3) {
    d["MProgressForRsyncArgument"] = "--progress";
    d["MV"] = "-v";
    d["MT"] = "-t";
    d["MCompress"] = "--compress";
    d["MInplace"] = "--inplace";
    d["Mbwlimit"] = bandwidthLimitOption(in.throttleFilePath);
  }

  // 7. All server types.
  d["MXmlOutputrgument"] = "--xml-output";
  if (in.proxyArgument != "--proxy=") d["MProxy"] = in.proxyArgument;
  d["MCluPath"] = executable;

  // 8. The password travels as an option for these types (rsync: in the environment).
  if (server == 0 || server == 1) d["MPasswordFileArgument"] = password;

  // 9. Destination, relative paths, port.
  d["MUserAtServer"] = destination;
  d["MRelativeArgument"] = "--relative";
  d["MPortArgument"] = user.port();
  return d;
}

float TarselEngineOptionTable::throttlePercentage(const std::string& throttleFilePath) {
  auto text = readWholeFile(throttleFilePath, 4096);
  if (!text) return 0;
  return static_cast<float>(engine_text::numberValue(*text));
}

std::int64_t TarselEngineOptionTable::bandwidthLimitForPercentage(float percentage) {
  const float product = static_cast<float>(static_cast<double>(percentage) * 327.65);
  return static_cast<std::int64_t>(std::ceil(product));
}

std::string TarselEngineOptionTable::bandwidthLimitOption(const std::string& throttleFilePath) {
  return "--bwlimit=" + std::to_string(bandwidthLimitForPercentage(throttlePercentage(throttleFilePath)));
}

bool TarselEngineOptionTable::isThrottlePaused(const std::string& throttleFilePath) {
  return throttlePercentage(throttleFilePath) < 0;
}

}  // namespace tarsel
