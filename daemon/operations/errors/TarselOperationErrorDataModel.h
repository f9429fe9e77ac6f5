#pragma once
// TarselOperationErrorDataModel: one error the transfer engine reported, as the
// engine operation, the operation manager and the operation logs see it: its
// class, a numeric code, the text for the logs, and the file it concerns.
//
// The same class holds the tables that turn the engine's error texts into codes
// and "Reason:" texts. Each table is tried top to bottom and the first matching
// row wins; a text that matches no row leaves the model unchanged.
//
// A model is a plain value: copy it to keep it. Not thread-safe; one thread at
// a time (the parser that fills it, then the receiver of a copy).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarsel {

class TarselOperationErrorDataModel {
 public:
  // Failure classes.
  static constexpr std::int32_t kFailureNone = 0;      // nothing counted
  static constexpr std::int32_t kFailureCritical = 1;  // the operation ends
  static constexpr std::int32_t kFailureRetry = 2;     // the engine restarts
  static constexpr std::int32_t kFailureSkip = 3;      // the file is skipped
  static constexpr std::int32_t kFailureFile = 4;      // the file (or the run) failed

  // Codes outside the critical table.
  static constexpr std::int64_t kCodeUpdateRetained = 1012;
  static constexpr std::int64_t kCodeFileDoesNotExist = 3001;
  static constexpr std::int64_t kCodePathNotFound = 3002;

  // An error that ends the operation, with the text for the logs.
  static TarselOperationErrorDataModel critical(std::string description) {
    TarselOperationErrorDataModel e;
    e.setErrorDescription(std::move(description));
    e.setFailureType(kFailureCritical);
    return e;
  }

  std::int64_t errorCode() const { return errorCode_; }
  void setErrorCode(std::int64_t code) { errorCode_ = code; }
  const std::string& errorDescription() const { return errorDescription_; }
  void setErrorDescription(std::string text) { errorDescription_ = std::move(text); }
  const std::string& errorFileName() const { return errorFileName_; }
  void setErrorFileName(std::string name) { errorFileName_ = std::move(name); }
  const std::string& errorChecksum() const { return errorChecksum_; }
  void setErrorChecksum(std::string checksum) { errorChecksum_ = std::move(checksum); }
  const std::string& errorCompleteSeekID() const { return errorCompleteSeekID_; }
  void setErrorCompleteSeekID(std::string seekId) { errorCompleteSeekID_ = std::move(seekId); }
  std::int32_t FailureType() const { return failureType_; }
  void setFailureType(std::int32_t type) { failureType_ = type; }

  // Critical-error table: sets errorCode and errorDescription when a row
  // matches (substrings ignore case); leaves FailureType to the caller.
  void erroCodeAndDescriptionForCriticalError(std::string_view text);
  // Per-file texts of the engine; the "update retained" row also sets code
  // 1012 and class 4 when the engine's full retry phrase is present.
  void errorDescriptionForKnownErrors(std::string_view text);
  // Network texts; sets only errorDescription.
  void errorDescriptionForNetworkErros(std::string_view text);
  // The sync check's reading of the engine's error output: class 1 with the
  // critical table for account and device errors, class 2 with the network
  // text for a failed name lookup, nothing otherwise.
  void errorDescriptionForSyncCheckErrors(std::string_view text);
  // A failed server search: class 1 with the critical table for account and
  // device errors; otherwise only a network description.
  void errorDescriptionForSearchFailureErrors(std::string_view text);

  // One row of a description table: a phrase, matched in any case, and the
  // text for people it stands for.
  struct DescriptionRow {
    std::string_view phrase;
    std::string_view description;
  };
  // The description of the first row, of the tables in their order, whose
  // phrase the text holds; none when no row's phrase is there.
  static std::optional<std::string> firstDescription(std::string_view text,
                                                     std::initializer_list<std::span<const DescriptionRow>> tables);
  // The rows that both two-engine managers describe alike, in their order.
  // Each manager sets its own text for a path not found between the first
  // two, and the two-engine manager its device rows between the last two.
  static std::span<const DescriptionRow> sharedRowsBeforePath();
  static std::span<const DescriptionRow> sharedRowsBeforeDevice();
  static std::span<const DescriptionRow> sharedRowsAfterDevice();

  // The two-engine managers' text for people: the first phrase of their
  // description table the text holds (ignoring case) gives it; the network
  // rows take the engine retry rule's texts ("Error: Network is down", ...).
  // With no phrase found the text itself.
  static std::string getErrorDescription(std::string_view text);

  // When the text holds "failed verification -- update retained (will try
  // again)" (exact case): the text with the characters of that phrase, then
  // those of "WARNING:", trimmed from both ends. Otherwise none.
  static std::optional<std::string> updateVerificationFailed(std::string_view text);

  bool operator==(const TarselOperationErrorDataModel&) const = default;

 private:
  std::int64_t errorCode_ = 0;
  std::string errorDescription_;
  std::string errorFileName_;
  std::string errorChecksum_;
  std::string errorCompleteSeekID_;
  std::int32_t failureType_ = kFailureNone;
};

}  // namespace tarsel
