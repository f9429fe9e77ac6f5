/*
 * Classifies the engine's error text by searching it for known phrases and stores a code, a
 * description and a failure type in the model. Critical errors come from an ordered table, other
 * errors from an ordered chain of tests, and network errors from EngineRetryRule. The sync and
 * search entry points first decide whether a text is critical and then pass it to the matching
 * lookup. A text that matches nothing leaves the fields as they were, so earlier values remain.
 */
#include "daemon/operations/TarselOperationErrorDataModel.h"

#include <array>
#include <initializer_list>

#include "daemon/operations/EngineText.h"
#include "foundation/process/EngineRetryRule.h"

namespace tarsel {

namespace {

using engine_text::contains;
using engine_text::containsCaseInsensitive;

// One critical error: any one of the phrases selects the row. The initializer_list does not own
// its phrases; they last because the rows are built in place inside a static table.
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

// Ignores case, so the spelling in the tables need not match the engine's capitals. An empty
// phrase list matches nothing.
bool holdsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (containsCaseInsensitive(text, p)) return true;
  }
  return false;
}

constexpr std::string_view kRetainedPhrase = "failed verification -- update retained (will try again)";

}  // namespace

// Stops at the first matching row: a text with both "account has been expired" and "password
// mismatch" gets 1001, not 1005. It leaves failureType_ alone; callers that need it set it
// themselves.
void TarselOperationErrorDataModel::erroCodeAndDescriptionForCriticalError(std::string_view text) {
  for (const CriticalRow& row : criticalRows()) {
    if (holdsAny(text, row.phrases)) {
      errorCode_ = row.code;
      errorDescription_ = std::string(row.description);
      return;
    }
  }
}

// The first match wins, so the file-specific phrases stand before the general "some files could
// not be transferred", which would otherwise hide them in a text holding both. Several branches
// set only the description, and errorCode_ then keeps its previous value.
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
    // The short phrase above is enough for the description. The code and the file failure type
    // need the full retained phrase as well. The test asks whether a result exists, not whether it
    // holds any text.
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
  // The description changes only if the rule knows the text; otherwise an earlier one stays in
  // place.
  if (auto reason = EngineRetryRule::networkFailureReason(text)) errorDescription_ = std::string(*reason);
}

void TarselOperationErrorDataModel::errorDescriptionForSyncCheckErrors(std::string_view text) {
  // Each phrase listed here also has a row in the critical table, so the lookup below is sure to
  // find a code. Quota, disk space and deleted-device texts are not listed and do not by
  // themselves count as critical in this check.
  if (holdsAny(text, {"Invalid device id", "failed to get the device information", "encryption verification failed",
                      "account has been cancelled", "account has been expired", "password mismatch",
                      "account is under maintenance", "account has been blocked", "protocol version mismatch",
                      "user information not found", "unauthorized user"})) {
    failureType_ = kFailureCritical;
    erroCodeAndDescriptionForCriticalError(text);
  } else if (containsCaseInsensitive(text, "kovra: getaddrinfo")) {
    // Set before the lookup and independent of it: a failed name lookup is marked for retry even
    // if no network reason is found.
    failureType_ = kFailureRetry;
    errorDescriptionForNetworkErros(text);
  }
}

void TarselOperationErrorDataModel::errorDescriptionForSearchFailureErrors(std::string_view text) {
  // A shorter list than the sync check has: cancelled, expired, maintenance and protocol version
  // texts are not treated as critical here and go on to the tests below.
  if (holdsAny(text, {"Invalid device id", "failed to get the device information", "encryption verification failed",
                      "account has been blocked", "unauthorized user", "password mismatch",
                      "user information not found"})) {
    failureType_ = kFailureCritical;
    erroCodeAndDescriptionForCriticalError(text);
  } else if (containsCaseInsensitive(text, "connection timed out")) {
    // Sets the description only; unlike the sync check, this method marks nothing for retry.
    errorDescription_ = "Reason: Network is unreachable";
  } else {
    errorDescriptionForNetworkErros(text);
  }
}

std::optional<std::string> TarselOperationErrorDataModel::updateVerificationFailed(std::string_view text) {
  // The gate for the retained case: without the complete phrase there is no result, which keeps
  // errorDescriptionForKnownErrors from setting its code.
  if (!contains(text, kRetainedPhrase)) return std::nullopt;
  std::string_view t = engine_text::trimSet(text, kRetainedPhrase);
  t = engine_text::trimSet(t, "WARNING:");
  return std::string(t);
}

}  // namespace tarsel
