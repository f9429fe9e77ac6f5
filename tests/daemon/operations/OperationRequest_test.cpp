// Operation requests: which start requests are complete, which slot an
// operation takes, and the texts read from a request.
#include <gtest/gtest.h>

#include "daemon/operations/OperationRequest.h"

namespace tarsel {
namespace {

// Bad JSON is a non-fatal failure that prints the text, and the test goes on with an empty Value.
// A typing slip in a row is therefore reported as such and not only as a refused request.
Value request(const std::string& json) {
  auto v = Value::fromJson(json);
  EXPECT_TRUE(v) << json;
  return v ? v.value() : Value();
}

// The first four rows are accepted and cover the operation types 0 to 3; the refused rows after
// them change or drop one thing at a time, so a wrong result points at one rule.
TEST(OperationRequest, StartRequestsAreCheckedBeforeAnythingIsRecorded) {
  struct Case {
    const char* json;
    bool valid;
  };
  // A detailed type has to fit its operation type, not just lie in range: 9 has a trace name, as
  // the last test shows, and is still refused with operation type 1.
  const Case cases[] = {
      {R"({"userName":"a@x.com","profileName":"alice","operationType":0,"operationDetailedType":0,"operationStartType":1})", true},
      {R"({"userName":"a@x.com","profileName":"alice","operationType":1,"operationDetailedType":8,"operationStartType":0})", true},
      {R"({"userName":"a@x.com","profileName":"alice","operationType":3,"operationDetailedType":6,"operationStartType":0})", true},
      {R"({"userName":"a@x.com","profileName":"alice","operationType":2,"operationDetailedType":5,"operationStartType":0})", true},
      // a number as text is not a number
      {R"({"userName":"a@x.com","profileName":"alice","operationType":2,"operationDetailedType":5,"operationStartType":"0"})", false},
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
  // The array row is valid JSON, so it passes the check in request() and its refusal comes from
  // fromValue().
  for (const auto& c : cases) EXPECT_EQ(OperationStartRequest::fromValue(request(c.json)).isOk(), c.valid) << c.json;
}

// One request fills the typed fields from three places: the top-level keys, the nested
// operationData and the backup set list. The numbers are checked against the enum names, so a
// renumbered enum fails here.
TEST(OperationRequest, AStartRequestIsReadOnceIntoItsTypedForm) {
  auto parsed = OperationStartRequest::fromValue(request(
      R"({"userName":"a@x.com","profileName":"alice","operationType":2,"operationDetailedType":6,)"
      R"("operationStartType":1,"serverType":3,"operationData":{"isRemoteAction":true,"versionForRestore":4},)"
      R"("vexloCDPBackupSet":["/Users/alice/Docs"]})"));
  // This has to stop the test on failure, since value() is read from the result right after.
  ASSERT_TRUE(parsed.isOk()) << parsed.status().message();
  const OperationStartRequest& r = parsed.value();
  EXPECT_EQ(r.userName, "a@x.com");
  EXPECT_EQ(r.profile(), "alice");
  EXPECT_EQ(r.type(), OnlineRestore);
  EXPECT_EQ(r.detailed(), ERestoreVersionOp);
  EXPECT_EQ(r.start(), ScheduleStartType);
  EXPECT_EQ(r.server(), 3);
  // isRemoteAction and versionForRestore come from inside operationData, while the backup set in
  // the same request is a top-level key beside it.
  EXPECT_TRUE(r.isRemoteAction());
  EXPECT_EQ(r.data().versionForRestore, 4);
  EXPECT_EQ(r.cdpBackupSet(), std::vector<std::string>{"/Users/alice/Docs"});
  // The slot follows from operation type 2 alone; the schedule start and the remote flag do not
  // change it.
  EXPECT_EQ(r.slot(), "Restore");
  EXPECT_FALSE(r.isBackup());
  // A start type outside the table never becomes a start request.
  EXPECT_FALSE(OperationStartRequest::fromValue(request(R"({"userName":"a@x.com","profileName":"alice","operationType":0,)"
                                                        R"("operationDetailedType":0,"operationStartType":4})"))
                   .isOk());
}

// Only 2 and 3 lead to the restore slot. Numbers outside the table, such as 7 and -1, fall back to
// the backup slot instead of giving an empty name.
TEST(OperationRequest, BackupTypesShareOneSlotAndRestoreTypesTheOther) {
  EXPECT_EQ(slotForOperationType(0), "Backup");
  EXPECT_EQ(slotForOperationType(1), "Backup");
  EXPECT_EQ(slotForOperationType(2), "Restore");
  EXPECT_EQ(slotForOperationType(3), "Restore");
  EXPECT_EQ(slotForOperationType(7), "Backup");
  EXPECT_EQ(slotForOperationType(-1), "Backup");
}

TEST(OperationRequest, AMissingActionStartsAndAMissingOperationTypeReadsAsOnlineBackup) {
  // This request lacks profileName and the three type keys, which would refuse it as a start
  // request. With action 3 it is accepted, and the absent operation type leaves it in the backup
  // slot.
  auto r = OperationStartRequest::fromValue(request(R"({"userName":"a@x.com","actionType":3,"operationData":{"cancelType":4}})"));
  ASSERT_TRUE(r.isOk()) << r.status().message();
  EXPECT_EQ(r.value().slot(), "Backup");
  EXPECT_EQ(r.value().data().cancelType, 4);
  // A default-built request already carries the start action, so a request without actionType is
  // held to the rules for starts.
  EXPECT_EQ(OperationStartRequest{}.actionType(), EStartAction);
  EXPECT_FALSE(OperationStartRequest::fromValue(request(R"({"actionType":3,"operationData":"x"})")).isOk());
}

TEST(OperationRequest, StopReasonsCarryTheirPhrasesAndTheRestartOnes) {
  EXPECT_EQ(stopReasonPhrase(0), "by the user");
  // The second argument is the cut-off time and is set into the phrase of reason 1; the other
  // calls leave it out.
  EXPECT_EQ(stopReasonPhrase(1, "10:00"),
            "due to cut off time (10:00) set by you.\nSome files selected for backup may not have been backed up");
  EXPECT_EQ(stopReasonPhrase(8), "Device deleted from account");
  // A known number without a phrase (7) and an unknown one (42) both give an empty text, so a
  // caller cannot tell them apart by the phrase.
  EXPECT_EQ(stopReasonPhrase(7), "");
  EXPECT_EQ(stopReasonPhrase(42), "");
  // The loop runs over 0 to 10, so it also proves the negatives: reason 8 has a phrase but is no
  // restart reason.
  for (int reason = 0; reason <= 10; ++reason)
    EXPECT_EQ(isRestartReason(reason), reason == 3 || reason == 4 || reason == 5 || reason == 9) << reason;
}

// The two lookups treat unknown numbers differently: detailed type 12 has an empty name, while
// operation type 5 is traced as OnlineBackup, the same fallback the slots use.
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
