#pragma once
// TarselEngineOptionTable: the keyed engine options of the core pipeline, as
// data. Each of its 41 rows names an option (`EngineOption`, in row order),
// its text template (from the engine's one option table, EngineOption.h) and
// its key; the keys give the order options render in (EngineOptions) and
// name them in traces. Rows 28 to 32 are no
// engine options: their "text" is only a lookup name and their values are
// plain (an executable path, the proxy option, the destination, a folder).
//
// It also builds the options of a backup (online and local, all three
// server types) and the bandwidth limit of rsync-protocol engines.
//
// Stateless; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/operations/engine/EngineOptions.h"

namespace tarsel {

class TarselOperationDataModel;
class TarselUserData;

class TarselEngineOptionTable {
 public:
  struct Row {
    EngineOption option;
    std::string_view text;  // the option's template ("--port=", "--timeout=%d")
    std::string_view key;   // its key ("MPortArgument"): render order and trace name
  };
  static constexpr std::size_t kRowCount = 41;
  static const std::array<Row, kRowCount>& rows();

  // The key of the exact template text; none for a text not in the table.
  static std::optional<std::string_view> keyForTemplate(std::string_view text);
  // The template of a key; none for a key not in the table.
  static std::optional<std::string_view> templateForKey(std::string_view key);

  // What the backup options are built from besides the account record and
  // the operation data.
  struct BackupInputs {
    std::string operationFolder;    // ends with "/"
    std::string throttleFilePath;   // the operation folder's "MVThrottle"
    std::string proxyArgument;      // "--proxy=" when no proxy is set
    std::int32_t accountType = 0;   // typeOfUser of the account's user
    std::string executablePath;     // the engine for non-de-duplicating accounts
    std::string dedupExecutablePath;  // the engine for every other account
  };
  // The options of a backup (operation types 0 and 1).
  static EngineOptions backupArguments(const TarselUserData& user, const TarselOperationDataModel& operation,
                                          const BackupInputs& inputs);

  // The throttle file's percentage as the rsync-protocol bandwidth limit:
  // ceil(p × 327.65) with the product in single precision ("-1", paused, gives
  // -327); 0 when the file is missing or holds no number.
  static float throttlePercentage(const std::string& throttleFilePath);
  static std::int64_t bandwidthLimitForPercentage(float percentage);
  // "--bwlimit=%.0f" of the limit the throttle file gives now.
  static std::string bandwidthLimitOption(const std::string& throttleFilePath);
  // The throttle file says the operation is paused (a negative percentage).
  static bool isThrottlePaused(const std::string& throttleFilePath);
};

}  // namespace tarsel
