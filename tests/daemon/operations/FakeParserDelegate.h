#pragma once
// A recording engine operation for the parser tests: a table of answers set by
// the test, and everything the parsers hand back, copied in call order.

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "daemon/operations/progress/TarselCoreOperationParserDelegate.h"
#include "daemon/operations/progress/TarselCoreOperationProgressModel.h"
#include "daemon/operations/errors/TarselOperationErrorDataModel.h"

namespace tarsel::test {

struct RecordedProgress {
  TarselCoreOperationProgressModel record;  // a full copy, quota and flag included
  std::optional<bool> syncFile;
};

class FakeParserDelegate : public TarselCoreOperationParserDelegate {
 public:
  // Answers.
  int operationType = 0;
  int detailedType = 0;
  std::int64_t number = 1;
  int account = 0;
  std::string root = "root";
  bool notifySpecial = false;
  bool slowDown = false;
  std::optional<TarselEngineFileCreationProgress> creation;
  std::set<std::string> backedUp;
  std::set<std::string> inSync;
  std::map<std::string, std::vector<std::string>> backupSets;

  // What came back.
  std::vector<TarselOperationErrorDataModel> errors;
  std::vector<RecordedProgress> progress;
  std::vector<std::string> skippedNonRegular;
  std::vector<Value> linkFailedBatches;
  std::int64_t permissionErrors = 0;

  int engineOperationType() const override { return operationType; }
  int engineOperationDetailedType() const override { return detailedType; }
  std::int64_t engineNumber() const override { return number; }
  int accountType() const override { return account; }
  std::string serverRoot() const override { return root; }
  bool containsFileInBackupList(std::string_view p) const override { return backedUp.count(std::string(p)) > 0; }
  bool containsFileInSyncList(std::string_view p) const override { return inSync.count(std::string(p)) > 0; }
  void addSkippingNonRegularFile(std::string_view line) override { skippedNonRegular.emplace_back(line); }
  bool shouldSlowDownProgress() const override { return slowDown; }
  std::optional<TarselEngineFileCreationProgress> engineFileCreationProgress() const override { return creation; }
  void parserDidReceiveProgressForFileData(const TarselFileProgressResult& r) override {
    RecordedProgress p{r.progressData, r.syncFile};
    progress.push_back(p);
  }
  void errorParserDidReceiveErrorForFileData(const TarselOperationErrorDataModel& e) override {
    errors.push_back(e);
  }
  bool notifySpecialFailureState() const override { return notifySpecial; }
  std::int64_t filePermissionError() const override { return permissionErrors; }
  void setFilePermissionError(std::int64_t n) override { permissionErrors = n; }
  void willSendToCollectLinkFailedDetails(const Value& batch) override { linkFailedBatches.push_back(batch); }
  std::vector<std::string> backupSetForKey(std::string_view key) const override {
    auto it = backupSets.find(std::string(key));
    return it == backupSets.end() ? std::vector<std::string>{} : it->second;
  }

  // Reports that carry a class (type 1-4).
  std::vector<TarselOperationErrorDataModel> classified() const {
    std::vector<TarselOperationErrorDataModel> out;
    for (const auto& e : errors) {
      if (e.FailureType() != 0) out.push_back(e);
    }
    return out;
  }
};

// Local time in the tests is UTC, so time stamps read as the virtual clock says.
inline void useUtc() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

// "aCcOuNt..." : every other letter upper-cased, the rest lower-cased.
inline std::string mixedCase(std::string_view s) {
  std::string out;
  bool up = false;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                       : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      up = !up;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A phrase at the start, in the middle and at the end of an engine line.
inline std::vector<std::string> placements(const std::string& phrase) {
  return {phrase + " (code 12) at io.c(226) [sender=3.1.2]", "kovra: " + phrase + " (code 12)",
          "2024/03/05 21:07:03 [4242] kovra: " + phrase};
}

}  // namespace tarsel::test
