// The typed frames of the socket protocol: every frame reads the golden
// frames the two programs exchange and writes them back byte for byte, and a
// malformed frame is refused with a text naming what is wrong.
#include <gtest/gtest.h>

#include <functional>

#include "foundation/protocol/InProgressLogFrame.h"
#include "foundation/protocol/OperationStartRequest.h"
#include "foundation/protocol/PingFrames.h"
#include "foundation/protocol/ProgressFrame.h"

namespace tarsel {
namespace {

// A text that does not parse is marked as a failure and yields a default Value. In the table of
// malformed frames this keeps a typing slip in a row from passing as the refusal the row is after.
Value jsonValue(const std::string& text) {
  auto v = Value::fromJson(text);
  EXPECT_TRUE(v) << text;
  return v ? v.value() : Value();
}

// Reads the text with the frame's fromValue and writes it back with toValue.
using RoundTrip = std::function<Result<std::string>(const Value&)>;

// Builds the reader and writer for one frame type and hides that type behind RoundTrip, so that
// rows for different frames can share one table and one loop. Frame needs a static fromValue that
// gives a Result and a toValue that gives something with toJson.
template <typename Frame>
RoundTrip through() {
  return [](const Value& v) -> Result<std::string> {
    auto frame = Frame::fromValue(v);
    // A refusal leaves here with the reader's own status, so the tests see its text unchanged.
    // This is the one way for the function to fail.
    if (!frame.isOk()) return frame.status();
    return frame.value().toValue().toJson();
  };
}

// The daemon's answer has a single form, so its toValue is static and takes nothing from the frame
// that was read. That does not fit through(), which calls toValue on the value read, hence a
// function of its own.
RoundTrip pingAnswer() {
  return [](const Value& v) -> Result<std::string> {
    auto frame = PingAnswer::fromValue(v);
    if (!frame.isOk()) return frame.status();
    // Reading served only as the check; what is written is the fixed answer, which the golden row
    // then compares with the frame.
    return PingAnswer::toValue().toJson();
  };
}

// Frames as the programs write them (compact JSON, members in name order).
TEST(ProtocolFrames, EveryTypedFrameGivesBackTheGoldenFrameByteForByte) {
  // The frames have to be in the writer's own order, or a correct round trip would fail. Names
  // sort by byte value, capitals before small letters: "TotalFileCount" comes before "duration",
  // and "logFilePath" before "logfile" because F sorts before f.
  struct Case {
    const char* what;
    RoundTrip roundTrip;
    // Spelling counts as well: a name such as "tansferMode" is part of the bytes compared, so
    // changing it in the frame class breaks the row. Value types count too, as with the text "40"
    // for the percentage beside the number 2 for the completion status.
    const char* frame;
  };
  // A member that may be left out has to come back as it came, absent or empty. The controller's
  // template carries an empty "operationData" and must not lose it; the monitor test's frame has
  // none and must not gain one. In the same way the monitor's pause must not come back with an
  // "operationDetailedType" of 0. A frame class therefore has to remember whether a member was
  // there, beyond the value it reads as.
  const Case cases[] = {
      {"progress, started (the controller's template)", through<ProgressFrame>(),
       R"({"operationData":{},"operationDetailedType":0,"operationStartType":1,"operationType":0,)"
       R"("profileName":"alice","progressType":0,"type":"operationProgress","userName":"alice@example.com"})"},
      {"progress, a file with the extras", through<ProgressFrame>(),
       R"({"operationData":{"enumCompleted":true,"pauseState":true,"progressData":{"elapsedtime":"00:00:05",)"
       R"("filename":"/home/alice/Documents/a.txt","filesize":"12 bytes","percentage":"40","tansferMode":"[Full Backup]"}},)"
       R"("operationDetailedType":8,"operationStartType":1,"operationType":1,"profileName":"alice",)"
       R"("progressType":1,"type":"operationProgress","userName":"alice@example.com"})"},
      {"progress, a version restore's template", through<ProgressFrame>(),
       R"({"operationData":{"versionRestoreType":1},"operationDetailedType":6,"operationStartType":0,)"
       R"("operationType":2,"profileName":"alice","progressType":3,"type":"operationProgress","userName":"a@x.com"})"},
      {"progress, completion as the logs send it", through<ProgressFrame>(),
       R"({"operationData":{"completionStatus":2,"restoreLocation":"/home/alice/Restored",)"
       R"("shouldShowDisplaySummary":"1","statsData":{"DidFailureCountMismatchOccur":false,)"
       R"("endTime":"12/15/2026 01:00:00","errorString":"x","fileCountConsideredForEngine":"3",)"
       R"("fileCountSuccessForEngine":"3","startTime":"12/15/2026 00:59:00","totalBackedUpFileSizeForEngine":"36"}},)"
       R"("operationDetailedType":2,"operationStartType":0,"operationType":2,"profileName":"alice",)"
       R"("progressType":6,"type":"operationProgress","userName":"a@x.com"})"},
      {"progress, as a monitor test sends it", through<ProgressFrame>(),
       R"({"operationType":0,"progressType":0,"type":"operationProgress","userName":"alice@example.com"})"},
      {"in-progress row, from the operation logs", through<InProgressLogFrame>(),
       R"({"OperationCode":"2","StartTime":"12/15/2026 00:59:00","Status":"In Progress","SyncFileCount":"0",)"
       R"("TotalFileCount":"3","duration":"--:--:--","logFilePath":"/home/alice/logs/12-15-2026.log",)"
       R"("logfile":"12-15-2026","opType":"Scheduled Backup","username":"a@x.com"})"},
      {"in-progress row, from the daemon", through<InProgressLogFrame>(),
       R"({"Status":"Completed","SyncFileCount":"0","TotalFileCount":"7","opType":"Backup","tarselUserName":"a@x.com"})"},
      {"a monitor's announcement", through<PingFrame>(),
       R"({"inProgress":["12-15-2026"],"profileName":"alice","tarselUserName":"alice@example.com"})"},
      {"a client's announcement", through<PingFrame>(), R"({"profileName":"alice","tarselUserName":"a@x.com"})"},
      {"the daemon's answer", pingAnswer(), R"({"data":"","type":"PingMessage"})"},
      {"start, the scheduler's online backup", through<OperationStartRequest>(),
       R"({"actionType":0,"operationData":{},"operationDetailedType":0,"operationStartType":1,)"
       R"("operationType":0,"profileName":"alice","serverType":1,"userName":"alice@example.com"})"},
      {"start, the scheduler's local backup", through<OperationStartRequest>(),
       R"({"actionType":0,"operationData":{"localBackupDestination":"/media/alice/Disk"},"operationDetailedType":8,)"
       R"("operationStartType":1,"operationType":1,"profileName":"alice","serverType":0,"userName":"a@x.com"})"},
      {"start, a version restore from remote", through<OperationStartRequest>(),
       R"({"actionType":0,"operationData":{"OVersionRestoreFileModificationDate":"Dec 1","OVersionRestoreFileSize":"1 KB",)"
       R"("OVersionRestoreFileSizeInBytes":1024.5,"deviceID":"D1","isRemoteAction":true,"nickName":"desk",)"
       R"("restoreLocation":"/home/alice/R","restoreSetDictionary":{"/a":{"restoreSetSize":3}},"restoreSetSize":3,)"
       R"("versionForRestore":4,"versionRestoreFileName":"a.txt","versionRestoreType":1},)"
       R"("operationDetailedType":6,"operationStartType":0,"operationType":2,"profileName":"alice","serverType":3,)"
       R"("userName":"a@x.com"})"},
      {"start, continuous protection", through<OperationStartRequest>(),
       R"({"operationDetailedType":0,"operationStartType":2,"operationType":0,"profileName":"alice",)"
       R"("userName":"a@x.com","vexloCDPBackupSet":["/home/alice/Docs"]})"},
      {"pause, from the monitor (no detailed type)", through<OperationStartRequest>(),
       R"({"actionType":1,"operationStartType":1,"operationType":0,"profileName":"alice","serverType":0,"userName":"a@x.com"})"},
      {"stop, the pipeline's own", through<OperationStartRequest>(),
       R"({"actionType":3,"operationData":{"cancelType":4,"extraOperationSetting":[0,1]},"operationType":1,)"
       R"("profileName":"alice","userName":"a@x.com"})"},
  };
  for (const auto& c : cases) {
    auto out = c.roundTrip(jsonValue(c.frame));
    // Needed before out.value() below. A refusal ends the test here, so later rows are not tried
    // until this one is read again.
    ASSERT_TRUE(out.isOk()) << c.what << ": " << out.status().message();
    // Compares text with text, with no JSON parsing in between, so member order, spacing and
    // number format all count. A difference is reported and the loop goes on.
    EXPECT_EQ(out.value(), c.frame) << c.what;
  }
}

// Covers the kinds of refusal: a wrong JSON type, a number out of range, a missing member, an
// unknown member, and values that are good alone but not together.
TEST(ProtocolFrames, AMalformedFrameIsRefusedWithTheMemberNamed) {
  struct Case {
    const char* what;
    // The same functions as in the golden table. Since they fail only when fromValue refuses, a
    // failure seen here comes from reading and not from writing.
    RoundTrip read;
    const char* frame;
    // A part of the expected message, long enough to name the member or the reason.
    const char* error;
  };
  // The ranges are mostly tried one past their end: 4 for 0-3, 12 for 0-11, 7 for 0-6. Operation
  // type 0 with detailed type 2 is in range on both counts and refused as a pair. Rows about a
  // single member often use action 3, a stop, which needs no start members, so nothing else is
  // wrong with them. The rows with action 9 and with "operationData" as text lack the start
  // members too, yet expect the complaint about the member itself: that check has to come before
  // the one for missing members.
  const Case cases[] = {
      {"not an object", through<OperationStartRequest>(), R"([1,2])", "not an object"},
      {"operation type as text", through<OperationStartRequest>(),
       R"({"userName":"a@x.com","profileName":"alice","operationType":"0","operationDetailedType":0,"operationStartType":1})",
       "\"operationType\" is not an integer"},
      {"an unknown operation type", through<OperationStartRequest>(),
       R"({"userName":"a@x.com","profileName":"alice","operationType":4,"operationDetailedType":0,"operationStartType":1})",
       "\"operationType\" is outside 0-3"},
      {"an unknown detailed type", through<OperationStartRequest>(),
       R"({"userName":"a@x.com","profileName":"alice","operationType":0,"operationDetailedType":12,"operationStartType":1})",
       "\"operationDetailedType\" is outside 0-11"},
      {"an unknown start type", through<OperationStartRequest>(),
       R"({"userName":"a@x.com","profileName":"alice","operationType":0,"operationDetailedType":0,"operationStartType":4})",
       "\"operationStartType\" is outside 0-3"},
      {"an unknown action", through<OperationStartRequest>(), R"({"userName":"a@x.com","actionType":9})",
       "\"actionType\" is outside 0-3"},
      {"a start without its start type", through<OperationStartRequest>(),
       R"({"userName":"a@x.com","profileName":"alice","operationType":0,"operationDetailedType":0})",
       "missing operationStartType"},
      {"a start without a profile", through<OperationStartRequest>(),
       R"({"userName":"a@x.com","operationType":0,"operationDetailedType":0,"operationStartType":1})",
       "missing or invalid profileName"},
      {"a profile that climbs out of its folder", through<OperationStartRequest>(),
       R"({"userName":"a@x.com","profileName":"..","operationType":0,"operationDetailedType":0,"operationStartType":1})",
       "missing or invalid profileName"},
      {"a backup of a restore's detailed type", through<OperationStartRequest>(),
       R"({"userName":"a@x.com","profileName":"alice","operationType":0,"operationDetailedType":2,"operationStartType":1})",
       "no backup of this detailed type"},
      {"an unknown member", through<OperationStartRequest>(),
       R"({"userName":"a@x.com","actionType":3,"operationTyp":0})", "unknown member \"operationTyp\""},
      {"an unknown member of operationData", through<OperationStartRequest>(),
       R"({"userName":"a@x.com","actionType":3,"operationData":{"cancelTyp":1}})",
       "operationData: unknown member \"cancelTyp\""},
      {"a stop reason as text", through<OperationStartRequest>(),
       R"({"userName":"a@x.com","actionType":3,"operationData":{"cancelType":"1"}})", "\"cancelType\" is not an integer"},
      {"operationData not an object", through<OperationStartRequest>(), R"({"userName":"a@x.com","operationData":"x"})",
       "\"operationData\" is not an object"},
      {"a continuous set with a number in it", through<OperationStartRequest>(),
       R"({"userName":"a@x.com","actionType":3,"vexloCDPBackupSet":["/a",7]})", "not a string"},
      {"progress without its type", through<ProgressFrame>(), R"({"type":"operationProgress","userName":"a"})",
       "\"progressType\" is missing"},
      {"progress of an unknown type", through<ProgressFrame>(),
       R"({"type":"operationProgress","userName":"a","progressType":7})", "\"progressType\" is outside 0-6"},
      {"progress with the type as text", through<ProgressFrame>(),
       R"({"type":"operationProgress","userName":"a","progressType":"1"})", "\"progressType\" is not an integer"},
      {"another message read as progress", through<ProgressFrame>(),
       R"({"type":"InProgressLog","userName":"a","progressType":1})", "of type \"InProgressLog\""},
      {"progress with a pause state as text", through<ProgressFrame>(),
       R"({"type":"operationProgress","userName":"a","progressType":4,"operationData":{"pauseState":"1"}})",
       "\"pauseState\" is not a boolean"},
      {"progress with an unknown member", through<ProgressFrame>(),
       R"({"type":"operationProgress","userName":"a","progressType":4,"extra":1})", "unknown member \"extra\""},
      {"an in-progress row without its status", through<InProgressLogFrame>(), R"({"opType":"Backup"})",
       "\"Status\" is missing"},
      {"an in-progress row with a count as a number", through<InProgressLogFrame>(),
       R"({"opType":"Backup","Status":"Completed","TotalFileCount":7})", "\"TotalFileCount\" is not a string"},
      {"an announcement without its profile", through<PingFrame>(), R"({"tarselUserName":"a@x.com"})",
       "\"profileName\" is missing"},
      {"an announcement with a row that is not text", through<PingFrame>(),
       R"({"profileName":"alice","inProgress":[1]})", "not a string"},
      {"an answer with data", pingAnswer(), R"({"type":"PingMessage","data":"x"})", "not the empty text"},
      {"an answer of another type", pingAnswer(), R"({"type":"PingFromMonitor","data":""})", "of type"},
  };
  for (const auto& c : cases) {
    auto out = c.read(jsonValue(c.frame));
    // The message may call out.value(), because gtest evaluates the streamed part only when the
    // check fails, and then the frame was taken and there is a value.
    ASSERT_FALSE(out.isOk()) << c.what << " was taken: " << out.value();
    // On a miss both texts are printed, the one received and the one looked for, since the row's
    // name alone would not show how they differ.
    EXPECT_NE(out.status().message().find(c.error), std::string::npos)
        << c.what << ": \"" << out.status().message() << "\" does not say \"" << c.error << "\"";
  }
}

// Looks at the values a caller gets when the frame leaves members out, which the round trips
// cannot show because they see only the text written back.
TEST(ProtocolFrames, AStartRequestReadsWithTheWireDefaults) {
  auto r = OperationStartRequest::fromValue(jsonValue(
      R"({"userName":"a@x.com","profileName":"alice","operationType":2,"operationDetailedType":6,"operationStartType":1})"));
  ASSERT_TRUE(r.isOk()) << r.status().message();
  // These three come from the frame: 2 is the restore, 6 the version restore and 1 the scheduled
  // start.
  EXPECT_EQ(r.value().type(), OnlineRestore);
  EXPECT_EQ(r.value().detailed(), ERestoreVersionOp);
  EXPECT_EQ(r.value().start(), ScheduleStartType);
  // The frame has no "serverType", and the accessor answers 0. The absence itself must still be
  // kept, because the continuous protection frame above has none either and has to come back
  // without one.
  EXPECT_EQ(r.value().server(), 0);
  // Without "actionType" a request is a start, which is why the frames above that leave it out are
  // held to the members a start needs.
  EXPECT_EQ(r.value().actionType(), EStartAction);
  EXPECT_FALSE(r.value().isRemoteAction());
  EXPECT_TRUE(r.value().cdpBackupSet().empty());
  // The slot follows from the operation type: type 2 gives "Restore".
  EXPECT_EQ(r.value().slot(), "Restore");
  // A stop needs nothing but well-typed members.
  auto stop = OperationStartRequest::fromValue(jsonValue(R"({"actionType":3})"));
  ASSERT_TRUE(stop.isOk()) << stop.status().message();
  // With no operation type in the frame the slot is "Backup", so a bare stop is aimed at the
  // backup.
  EXPECT_EQ(stop.value().slot(), "Backup");
  // A missing user name reads as the empty text and is not refused, so whoever handles a stop has
  // to expect an empty name.
  EXPECT_EQ(stop.value().userName, "");
}

}  // namespace
}  // namespace tarsel
