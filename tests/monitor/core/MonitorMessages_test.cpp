/*
 * Feeds tables of literal inputs to routeDaemonMessage, messageEnum and GetMessageforID and
 * compares each result with a fixed expectation. The three are tested apart and share no state. A
 * failing row prints its input, except that a wrong progress payload shows the compared values
 * alone.
 */
#include "monitor/core/link/MonitorMessages.h"

#include <gtest/gtest.h>

namespace tarsel::monitor {
namespace {

// Dereferences the parse result unchecked, so pass only literals known to be valid JSON.
Value json(const char* text) { return *Value::fromJson(text); }

// The list follows a fixed order, not that of the body: type, data, State, UserName, operation,
// newOperation. The last row gives its members in another order and still comes out as Progress,
// d, s, u, o, n.
TEST(RouteDaemonMessage, ProgressGoesWholeOthersAsListsOfTheirPresentMembers) {
  struct Case {
    const char* body;
    bool progress;
    const char* list;  // for the others
  } cases[] = {
      {R"({"type":"operationProgress","userName":"a","progressType":1})", true, ""},
      {R"({"type":"SetToolTip","data":{"message":"m"}})", false, R"(["SetToolTip",{"message":"m"}])"},
      {R"({"type":"PingMessage"})", false, R"(["PingMessage"])"},
      // No "data": the later members move forward.
      {R"({"type":"Progress","State":"s","UserName":"u"})", false, R"(["Progress","s","u"])"},
      {R"({"newOperation":"n","operation":"o","UserName":"u","State":"s","data":"d","type":"Progress"})", false,
       R"(["Progress","d","s","u","o","n"])"},
  };
  for (const Case& c : cases) {
    DaemonMessageRoute route = routeDaemonMessage(json(c.body));
    EXPECT_EQ(route.isProgress, c.progress) << c.body;
    if (c.progress)
      EXPECT_EQ(route.progress, json(c.body));
    else
      EXPECT_EQ(route.list, json(c.list)) << c.body;
  }
}

// The match is exact in case and spelling: "SetPauseState" gives 7 and "setpausestate" 0,
// "SetPermisson" gives 9 and "SetPermission" 0.
TEST(MessageEnum, KnownNamesExactlyAndZeroForAnyOther) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"ShowDesktopNotification", 1}, {"SetToolTip", 2}, {"ScheduledBackupStatus", 4}, {"SetPauseState", 7},
      {"SetResumeState", 8},         {"SetPermisson", 9}, {"InProgressLog", 10},       {"ResetProfileUser", 16},
      {"RemoteManage", 19},          {"FDAMessage", 48},  {"setpausestate", 0},        {"SetPermission", 0},
      {"operationProgress", 0},      {"", 0},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(messageEnum(name), number) << name;
}

// The number of arguments is part of the table key: "T1005||a.txt||Docs" has two, so "T1005-2" is
// looked up and its %@ marks are filled from left to right. Text after "::" is a path that gets
// the sync folder in front and keeps its place behind the message's line end.
TEST(GetMessageforID, LooksUpIdentifiersArgumentsAndSyncLinks) {
  const Value table = json(R"({"T1001":"All files are up to date","T1002":"Syncing",
      "T1004-1":"Syncing %@","T1005-2":"%@ was added to %@","T1009-1":"100%% of %@"})");
  const std::string folder = "/home/alice/Sync";
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"T1001", "All files are up to date"},    // the one identifier without a line end
      {"T1002", "Syncing\n"},
      {"T1004||a.txt", "Syncing a.txt\n"},
      {"T1005||a.txt||Docs", "a.txt was added to Docs\n"},
      {"T1009||%s%n", "100%% of %s%n\n"},       // no printf: arguments and percents stay text
      {"T1099||x", "(null)\n"},                 // a missing format
      {"SetToolTip", "SetToolTip"},             // unknown: the input comes back
      {"T1004||a.txt::/Docs/a.txt", "Syncing a.txt\n::/home/alice/Sync/Docs/a.txt"},
      {"T1002\nT1004||b", "Syncing\nSyncing b\n"},
      {"a||b||c||d||e||f", "a||b||c||d||e||f"},  // six parts: looked up whole, unknown
  };
  for (const Case& c : cases) EXPECT_EQ(GetMessageforID(c.input, table, folder), c.expected) << c.input;
}

}  // namespace
}  // namespace tarsel::monitor
