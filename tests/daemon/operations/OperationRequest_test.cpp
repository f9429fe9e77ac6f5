// Operation requests: which start requests are complete, which slot an
// operation takes, and the texts read from a request.
#include <gtest/gtest.h>

#include "daemon/operations/OperationRequest.h"

namespace tarsel {
namespace {

Value request(const std::string& json) {
  auto v = Value::fromJson(json);
  EXPECT_TRUE(v) << json;
  return v ? v.value() : Value();
}

TEST(OperationRequest, StartRequestsAreCheckedBeforeAnythingIsRecorded) {
  struct Case {
    const char* json;
    bool valid;
  };
  const Case cases[] = {
      {R"({"userName":"a@x.com","profileName":"alice","operationType":0,"operationDetailedType":0,"operationStartType":1})", true},
      {R"({"userName":"a@x.com","profileName":"alice","operationType":1,"operationDetailedType":8,"operationStartType":0})", true},
      {R"({"userName":"a@x.com","profileName":"alice","operationType":3,"operationDetailedType":6,"operationStartType":0})", true},
      {R"({"userName":"a@x.com","profileName":"alice","operationType":2,"operationDetailedType":5,"operationStartType":"0"})", true},
      // a missing key of the current-jobs record
      {R"({"userName":"a@x.com","profileName":"alice","operationType":0,"operationDetailedType":0})", false},
      {R"({"userName":"a@x.com","profileName":"alice","operationDetailedType":0,"operationStartType":1})", false},
      {R"({"profileName":"alice","operationType":0,"operationDetailedType":0,"operationStartType":1})", false},
      {R"({"userName":"a@x.com","operationType":0,"operationDetailedType":0,"operationStartType":1})", false},
      // out of range, or not a backup the daemon runs
      {R"({"userName":"a@x.com","profileName":"alice","operationType":4,"operationDetailedType":0,"operationStartType":1})", false},
      {R"({"userName":"a@x.com","profileName":"alice","operationType":0,"operationDetailedType":12,"operationStartType":1})", false},
      {R"({"userName":"a@x.com","profileName":"alice","operationType":1,"operationDetailedType":9,"operationStartType":1})", false},
      {R"({"userName":"a@x.com","profileName":"alice","operationType":0,"operationDetailedType":2,"operationStartType":1})", false},
      {R"({"userName":"a@x.com","profileName":"alice","operationType":2,"operationDetailedType":10,"operationStartType":1})", false},
      // names that would climb out of a folder
      {R"({"userName":"../root","profileName":"alice","operationType":0,"operationDetailedType":0,"operationStartType":1})", false},
      {R"({"userName":"a@x.com","profileName":"al/ice","operationType":0,"operationDetailedType":0,"operationStartType":1})", false},
      {R"({"userName":"a@x.com","profileName":7,"operationType":0,"operationDetailedType":0,"operationStartType":1})", false},
      {R"({"userName":"a@x.com","profileName":"alice","operationType":"zero","operationDetailedType":0,"operationStartType":1})", false},
      {R"([1,2])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validateStartRequest(request(c.json)).isOk(), c.valid) << c.json;
}

TEST(OperationRequest, AStartRequestIsReadOnceIntoItsTypedForm) {
  auto parsed = parseStartRequest(request(
      R"({"userName":"a@x.com","profileName":"alice","operationType":"2","operationDetailedType":6,)"
      R"("operationStartType":1,"serverType":3,"operationData":{"isRemoteAction":true,"versionForRestore":4},)"
      R"("vexloCDPBackupSet":["/Users/alice/Docs",7]})"));
  ASSERT_TRUE(parsed.isOk()) << parsed.status().message();
  const OperationStartRequest& r = parsed.value();
  EXPECT_EQ(r.userName, "a@x.com");
  EXPECT_EQ(r.profileName, "alice");
  EXPECT_EQ(r.operationType, OnlineRestore);
  EXPECT_EQ(r.detailedType, ERestoreVersionOp);
  EXPECT_EQ(r.startType, ScheduleStartType);
  EXPECT_EQ(r.serverType, 3);
  EXPECT_TRUE(r.isRemoteAction);
  EXPECT_EQ(r.operationData.integerFor("versionForRestore", 0), 4);
  EXPECT_EQ(r.vexloCDPBackupSet, std::vector<std::string>{"/Users/alice/Docs"});
  EXPECT_EQ(r.slot(), "Restore");
  EXPECT_FALSE(r.isBackup());
  // A start type outside the table never becomes a start request.
  EXPECT_FALSE(parseStartRequest(request(R"({"userName":"a@x.com","profileName":"alice","operationType":0,)"
                                         R"("operationDetailedType":0,"operationStartType":4})"))
                   .isOk());
}

TEST(OperationRequest, BackupTypesShareOneSlotAndRestoreTypesTheOther) {
  EXPECT_EQ(slotForOperationType(0), "Backup");
  EXPECT_EQ(slotForOperationType(1), "Backup");
  EXPECT_EQ(slotForOperationType(2), "Restore");
  EXPECT_EQ(slotForOperationType(3), "Restore");
  EXPECT_EQ(slotForOperationType(7), "Backup");
  EXPECT_EQ(slotForOperationType(-1), "Backup");
}

TEST(OperationRequest, AMissingActionStartsAndAMissingOperationTypeReadsAsOnlineBackup) {
  const Value r = request(R"({"userName":"a@x.com","operationData":{"cancelType":4}})");
  EXPECT_EQ(requestAction(r), EStartAction);
  EXPECT_EQ(slotForOperationType(requestInteger(r, request_keys::kOperationType).value_or(0)), "Backup");
  EXPECT_EQ(requestOperationData(r).integerFor("cancelType"), 4);
  EXPECT_EQ(requestOperationData(request(R"({"operationData":"x"})")).size(), 0u);
}

TEST(OperationRequest, StopReasonsCarryTheirPhrasesAndTheRestartOnes) {
  EXPECT_EQ(stopReasonPhrase(0), "by the user");
  EXPECT_EQ(stopReasonPhrase(1, "10:00"),
            "due to cut off time (10:00) set by you.\nSome files selected for backup may not have been backed up");
  EXPECT_EQ(stopReasonPhrase(8), "Device deleted from account");
  EXPECT_EQ(stopReasonPhrase(7), "");
  EXPECT_EQ(stopReasonPhrase(42), "");
  for (int reason = 0; reason <= 10; ++reason)
    EXPECT_EQ(isRestartReason(reason), reason == 3 || reason == 4 || reason == 5 || reason == 9) << reason;
}

TEST(OperationRequest, NamesOfTypesForTraces) {
  EXPECT_EQ(detailedTypeName(0), "OnlineBackupOp");
  EXPECT_EQ(detailedTypeName(9), "LocalBackupWifiOp");
  EXPECT_EQ(detailedTypeName(11), "LocalRestoreSearchOp");
  EXPECT_EQ(detailedTypeName(12), "");
  EXPECT_EQ(traceNameForOperationType(3), "LocalRestore");
  EXPECT_EQ(traceNameForOperationType(5), "OnlineBackup");
}

}  // namespace
}  // namespace tarsel
