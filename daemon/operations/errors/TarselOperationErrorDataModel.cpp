#include "daemon/operations/errors/TarselOperationErrorDataModel.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "daemon/operations/engine/EngineText.h"
#include "foundation/process/EngineRetryRule.h"

namespace tarsel {

namespace {

using engine_text::contains;
using engine_text::containsCaseInsensitive;

struct CriticalRow {
  std::initializer_list<std::string_view> phrases;
  std::int64_t code;
  std::string_view description;
};

// Order matters: a text holding two phrases gets the earlier row.
const std::array<CriticalRow, 13>& criticalRows() {
  static const std::array<CriticalRow, 13> rows = {{
      {{"account has been cancelled"}, 1001, "Reason: Account has been cancelled."},
      {{"Invalid device id", "failed to get the device information"}, 1007,
       "Reason: Failed to get the device information."},
      {{"account has been expired"}, 1001, "Reason: Account has been expired."},
      {{"password mismatch"}, 1005, "Reason: Password mismatch."},
      {{"encryption verification failed"}, 1008, "Reason: Encryption verification failed."},
      {{"Unable to proceed as device is deleted/removed",
        "Unable to perform the restore operation.\nReason: Device is deleted/removed."},
       1014, "Reason: Device deleted from account."},
      {{"some files could not be transferred due to quota over limit", "skipped-over limit"}, 1009,
       "Reason: Quota exceeded. For further backups, upgrade your account."},
      {{"account is under maintenance"}, 1004, "Reason: Account is under maintenance."},
      {{"account has been blocked"}, 1006, "Reason: Account has been blocked."},
      {{"No space left on device", "not enough free space on device"}, 1010,
       "Reason: Not enough free space on device."},
      {{"user information not found"}, 1013, "Reason: User information not found."},
      {{"unauthorized user"}, 1011, "Reason: Unexpected error."},
      {{"protocol version mismatch"}, 1003, "Reason: Protocol version mismatch."},
  }};
  return rows;
}

bool holdsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (containsCaseInsensitive(text, p)) return true;
  }
  return false;
}

using DescriptionRow = TarselOperationErrorDataModel::DescriptionRow;

// Before the network rows: the shared rows, with the two-engine manager's text
// for a path not found and its device rows.
constexpr DescriptionRow kRowsBeforePath[] = {
    {"device is not connected", "Reason: Device is not connected"},
    {"failed verification -- update retained", "Reason: update retained"},
    {": syntax or usage error", "Unable to proceed. Reason : Command compatibility issue with syntax error."},
    {"no such file or directory", "Reason : No such file or directory"},
};
constexpr DescriptionRow kPathNotFound[] = {{"path not Found", "Reason: Path not Found"}};
constexpr DescriptionRow kRowsBeforeDevice[] = {
    {"permission denied", "Reason: permission denied"},
    {"file name too long", "Reason: File path too long"},
    {"skipped-over limit", "Reason: Quota exceeded. For further backups, upgrade your account"},
    {"device or resource busy", "Reason: Read error, file possibly open for access"},
    {"mount device busy", "Reason: Read error, file possibly open for access"},
    {"not enough free space on device", "Reason: Not enough free space on device"},
    {"no space left on device", "Reason: Not enough free space on device"},
    {"account has been cancelled", "Error: Account has been cancelled"},
};
constexpr DescriptionRow kDeviceRows[] = {
    {"Invalid device id", "\nUnable to perform backup operation.\nReason: Failed to get the device information"},
    {"failed to get the device information",
     "\nUnable to perform backup operation.\nReason: Failed to get the device information"},
    {"Unable to perform the backup operation.\nReason: Device is deleted/removed.",
     "\nUnable to perform backup operation.\nReason: Device is deleted/removed"},
    {"Unable to perform the restore operation.\nReason: Device is deleted/removed.",
     "\nUnable to perform restore operation.\nReason: Device is deleted/removed"},
};
constexpr DescriptionRow kRowsAfterDevice[] = {
    {"account has been expired", "Error: Account has been expired"},
    {"password mismatch", "Error: Password Mismatch"},
    {"error in file write", "Reason: error in file write"},
    {"some files could not be transferred", "Error: some files could not be transferred"},
};

// After the network rows.
constexpr DescriptionRow kDescriptionsAfter[] = {
    {"encryption verification failed",
     "\nUnable to perform backup operation. \nReason : encryption verification failed"},
    {"unauthorized user", "\nUnable to continue the backup operation. \nReason : Unexpected error."},
    {"protocol version mismatch", "Error: Protocol version mismatch."},
    {"account has been blocked", "Error: Account has been blocked."},
    {"account is under maintenance", "Account is under maintenance."},
};

constexpr std::string_view kRetainedPhrase = "failed verification -- update retained (will try again)";

}  // namespace

void TarselOperationErrorDataModel::erroCodeAndDescriptionForCriticalError(std::string_view text) {
  for (const CriticalRow& row : criticalRows()) {
    if (holdsAny(text, row.phrases)) {
      errorCode_ = row.code;
      errorDescription_ = std::string(row.description);
      return;
    }
  }
}

void TarselOperationErrorDataModel::errorDescriptionForKnownErrors(std::string_view text) {
  if (containsCaseInsensitive(text, "Path not Found")) {
    errorCode_ = kCodePathNotFound;
    errorDescription_ = "Reason: Path not Found";
  } else if (containsCaseInsensitive(text, "No such file or directory")) {
    errorCode_ = kCodeFileDoesNotExist;
    errorDescription_ = "Reason : File / Folder does not exist";
  } else if (containsCaseInsensitive(text, "file name too long")) {
    errorDescription_ = "Reason: File path too long";
  } else if (holdsAny(text, {"device or resource busy", "mount device busy"})) {
    errorDescription_ = "Reason: Read error, file possibly open for access";
  } else if (containsCaseInsensitive(text, "error in file write")) {
    errorDescription_ = "Reason: error in file write";
  } else if (containsCaseInsensitive(text, "some files could not be transferred")) {
    errorDescription_ = "Reason: some files could not be transferred";
  } else if (containsCaseInsensitive(text, "device is not connected")) {
    errorDescription_ = "Reason: Device is not connected";
  } else if (containsCaseInsensitive(text, "failed verification -- update")) {
    errorDescription_ = "Reason: update retained";
    if (updateVerificationFailed(text)) {
      errorCode_ = kCodeUpdateRetained;
      failureType_ = kFailureFile;
    }
  } else if (containsCaseInsensitive(text, "syntax or usage error")) {
    errorDescription_ = "Reason : Command compatibility issue with syntax error.";
  } else if (containsCaseInsensitive(text, "Permission denied")) {
    errorDescription_ = "Reason: permission denied";
  } else if (containsCaseInsensitive(text, "operation not permitted")) {
    errorDescription_ = "Reason: Missing permission";
  }
}

void TarselOperationErrorDataModel::errorDescriptionForNetworkErros(std::string_view text) {
  if (auto reason = EngineRetryRule::networkFailureReason(text)) errorDescription_ = std::string(*reason);
}

void TarselOperationErrorDataModel::errorDescriptionForSyncCheckErrors(std::string_view text) {
  if (holdsAny(text, {"Invalid device id", "failed to get the device information", "encryption verification failed",
                      "account has been cancelled", "account has been expired", "password mismatch",
                      "account is under maintenance", "account has been blocked", "protocol version mismatch",
                      "user information not found", "unauthorized user"})) {
    failureType_ = kFailureCritical;
    erroCodeAndDescriptionForCriticalError(text);
  } else if (containsCaseInsensitive(text, "kovra: getaddrinfo")) {
    failureType_ = kFailureRetry;
    errorDescriptionForNetworkErros(text);
  }
}

void TarselOperationErrorDataModel::errorDescriptionForSearchFailureErrors(std::string_view text) {
  if (holdsAny(text, {"Invalid device id", "failed to get the device information", "encryption verification failed",
                      "account has been blocked", "unauthorized user", "password mismatch",
                      "user information not found"})) {
    failureType_ = kFailureCritical;
    erroCodeAndDescriptionForCriticalError(text);
  } else if (containsCaseInsensitive(text, "connection timed out")) {
    errorDescription_ = "Reason: Network is unreachable";
  } else {
    errorDescriptionForNetworkErros(text);
  }
}

std::optional<std::string> TarselOperationErrorDataModel::firstDescription(
    std::string_view text, std::initializer_list<std::span<const DescriptionRow>> tables) {
  for (std::span<const DescriptionRow> rows : tables)
    for (const DescriptionRow& row : rows)
      if (containsCaseInsensitive(text, row.phrase)) return std::string(row.description);
  return std::nullopt;
}

std::span<const DescriptionRow> TarselOperationErrorDataModel::sharedRowsBeforePath() { return kRowsBeforePath; }
std::span<const DescriptionRow> TarselOperationErrorDataModel::sharedRowsBeforeDevice() { return kRowsBeforeDevice; }
std::span<const DescriptionRow> TarselOperationErrorDataModel::sharedRowsAfterDevice() { return kRowsAfterDevice; }

std::string TarselOperationErrorDataModel::getErrorDescription(std::string_view text) {
  if (auto described = firstDescription(text, {kRowsBeforePath, kPathNotFound, kRowsBeforeDevice, kDeviceRows,
                                               kRowsAfterDevice}))
    return std::move(*described);
  // The engine retry rule's network texts that carry a reason, its reason
  // told as an error ("Reason: Network is down" -> "Error: Network is down").
  for (const NetworkFailureText& t : EngineRetryRule::networkFailureTexts()) {
    if (t.kind == NetworkFailureText::Kind::NameResolution || t.reason.empty()) continue;
    if (!containsCaseInsensitive(text, t.phrase)) continue;
    std::string_view reason = t.reason;
    constexpr std::string_view kReason = "Reason: ";
    if (reason.substr(0, kReason.size()) == kReason) reason.remove_prefix(kReason.size());
    return "Error: " + std::string(reason);
  }
  return firstDescription(text, {kDescriptionsAfter}).value_or(std::string(text));
}

std::optional<std::string> TarselOperationErrorDataModel::updateVerificationFailed(std::string_view text) {
  if (!contains(text, kRetainedPhrase)) return std::nullopt;
  std::string_view t = engine_text::trimSet(text, kRetainedPhrase);
  t = engine_text::trimSet(t, "WARNING:");
  return std::string(t);
}

}  // namespace tarsel
