// The two-engine manager's command lines: each kind of operation in the
// order of an engine's first batch and of its later batches, and what the
// account, the phase and the restore's choices add or drop.

#include "daemon/two_engine/shared_flows/TwoEngineCommandLine.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarsel {
namespace {

namespace tcl = two_engine_command_line;
using Args = std::vector<std::string>;
using K = tcl::Kind;

tcl::Facts baseFacts(K kind, bool later) {
  tcl::Facts f;
  f.kind = kind;
  f.laterBatch = later;
  f.executable = "/opt/tarsel/bin/kovra";
  f.engineListFile = "W/SourceA";
  f.outputFile = tcl::outputFileFor("W", 0);
  f.errorFile = tcl::errorFileFor("W", 0);
  f.throttleFile = "W/MVThrottle";
  f.cancelFile = "W/intCancel";
  f.temporaryFolder = "W/";
  f.privateKeyFile = "/keys/anna.key";
  f.passwordFile = "/keys/anna.pwd";
  f.isDefaultKey = true;
  f.portOption = "--port=443";
  f.userName = "Anna";
  f.server = "S";
  f.destinationFolder = "/Mac1";
  f.nickName = "Mac1";
  f.deviceId = "D7";
  f.restoreBase = "/Users/anna/Documents";
  f.restoreTarget = "/home/anna/Restored";
  f.onlineNickName = "Old Mac";
  return f;
}

// 14 dollar signs, 15 hash signs: a batch of individually chosen restore files.
const std::string kRootMarker = std::string(14, '$') + std::string(15, '#');
const std::string kKey = "--pvt-key=/keys/anna.key";
const std::string kPwd = "--password-file=/keys/anna.pwd";

TEST(TwoEngineCommandLine, WorkedExampleOfAnOnlineBackupsFirstBatch) {
  EXPECT_EQ(tcl::arguments(baseFacts(K::OnlineBackup, false)),
            (Args{"/opt/tarsel/bin/kovra", "--o=W/OutData_0.txt", "--e=W/ErrorData_0.txt", "--bw-file=W/MVThrottle",
                  "--relative", "--add-progress", "--xml-output", "--encode", "--timeout=900", "--temp=W/",
                  "--port=443", kKey, kPwd, "--chk-cancel=W/intCancel", "--files-from=W/SourceA", "/",
                  "anna@S::home/Mac1"}));
}

TEST(TwoEngineCommandLine, EachKindInBothOrders) {
  const std::string out = "--o=W/OutData_0.txt", err = "--e=W/ErrorData_0.txt", bw = "--bw-file=W/MVThrottle",
                    cancel = "--chk-cancel=W/intCancel", files = "--files-from=W/SourceA", temp = "--temp=W/",
                    port = "--port=443", proxy = "--proxy=http://proxy.example:3128";
  struct Case {
    K kind;
    bool later;
    Args expected;  // after the executable
  };
  const Case cases[] = {
      {K::OnlineBackup, false,
       {out, err, bw, proxy, "--relative", "--add-progress", "--xml-output", "--encode", "--timeout=900", temp, port,
        kKey, kPwd, cancel, files, "/", "anna@S::home/Mac1"}},
      {K::OnlineBackup, true,
       {out, err, "--relative", "--add-progress", "--xml-output", "--encode", "--timeout=900", port, bw, proxy, kKey,
        kPwd, cancel, temp, files, "/", "anna@S::home/Mac1"}},
      {K::OnlineDedupBackup, false,
       {out, err, bw, proxy, "--relative", "--add-progress", "--xml-output", "--encode", "--timeout=900", temp, port,
        kKey, kPwd, cancel, files, "/", "anna@S::home", "--seekid", "--nick-name=Mac1", "--device-id=D7"}},
      {K::OnlineDedupBackup, true,
       {out, err, "--relative", "--add-progress", "--xml-output", "--encode", "--timeout=900", port, bw, proxy, kKey,
        kPwd, cancel, temp, files, "/", "anna@S::home", "--seekid", "--nick-name=Mac1", "--device-id=D7"}},
      {K::LocalBackup, false,
       {out, err, bw, proxy, "--def-local=1", "--relative", "--no-versions", "--encode", "--enc-opt", "--add-progress",
        "--xml-output", "--portable", "--portable-dest=/Mac1/", temp, port, kKey, kPwd, cancel, files, "/",
        "anna@S::home/Mac1"}},
      {K::LocalBackup, true,
       {out, err, "--def-local=1", "--encode", "--relative", "--no-versions", "--portable", "--enc-opt",
        "--portable-dest=/Mac1/", "--add-progress", "--xml-output", "--timeout=900", port, bw, proxy, kKey, kPwd,
        cancel, temp, files, "/", "anna@S::home/Mac1"}},
      {K::OnlineRestore, false,
       {out, err, "--relative", "--type", "--add-progress", "--xml-output", "--encode", temp, port, "--timeout=900",
        proxy, kKey, kPwd, cancel, files, "anna@S::home//Users/anna/Documents", "/home/anna/Restored"}},
      {K::OnlineRestore, true,
       {out, err, "--relative", "--add-progress", "--type", "--xml-output", "--encode", temp, port, "--timeout=900",
        proxy, kKey, kPwd, cancel, files, "anna@S::home//Users/anna/Documents", "/home/anna/Restored"}},
      {K::OnlineDedupRestore, false,
       {"--xml-output", out, err, port, "--add-progress", "--encode", kKey, kPwd, temp, "--device-id=D7", "--type",
        cancel, files, "anna@S::home//Users/anna/Documents", "/home/anna/Restored/Old Mac/"}},
      {K::OnlineDedupRestore, true,
       {"--xml-output", out, err, port, "--add-progress", "--encode", kKey, kPwd, temp, "--device-id=D7", "--type",
        cancel, files, "anna@S::home//Users/anna/Documents", "/home/anna/Restored/Old Mac/"}},
      {K::LocalRestore, false,
       {out, err, "--relative", "--def-local=1", "--encode", "--enc-opt", "--mask-name", "--portable",
        "--portable-dest=/Mac1/", "--add-progress", "--xml-output", temp, port, "--timeout=900", proxy, kKey, kPwd,
        cancel, files, "anna@S::home/Mac1/Users/anna/Documents", "/home/anna/Restored"}},
      {K::LocalRestore, true,
       {out, err, "--relative", "--def-local=1", "--encode", "--enc-opt", "--mask-name", "--portable",
        "--portable-dest=/Mac1/", "--add-progress", "--xml-output", temp, port, "--timeout=900", proxy, kKey, kPwd,
        cancel, files, "anna@S::home/Mac1/Users/anna/Documents", "/home/anna/Restored"}},
  };
  for (const Case& c : cases) {
    tcl::Facts f = baseFacts(c.kind, c.later);
    f.proxyArgument = proxy;
    f.seekId = true;
    f.dedupAccount = c.kind == K::OnlineDedupBackup || c.kind == K::OnlineDedupRestore;
    Args expected{"/opt/tarsel/bin/kovra"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(tcl::arguments(f), expected) << "kind " << static_cast<int>(c.kind) << (c.later ? " later" : " first");
  }
}

TEST(TwoEngineCommandLine, KindFollowsTheFlagsInOrder) {
  struct Case {
    bool restore, localBackup, localRestore, dedup;
    K kind;
  };
  const Case cases[] = {
      {true, true, true, true, K::LocalRestore},        {true, false, false, true, K::OnlineDedupRestore},
      {true, false, false, false, K::OnlineRestore},    {false, true, true, true, K::LocalBackup},
      {false, false, false, true, K::OnlineDedupBackup}, {false, false, true, false, K::OnlineBackup},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tcl::kindOf(c.restore, c.localBackup, c.localRestore, c.dedup), c.kind)
        << c.restore << c.localBackup << c.localRestore << c.dedup;
}

bool has(const Args& a, const std::string& element) { return std::find(a.begin(), a.end(), element) != a.end(); }

TEST(TwoEngineCommandLine, WhatTheChoicesAddOrDrop) {
  struct Case {
    std::string name;
    K kind;
    bool later;
    void (*change)(tcl::Facts&);
    std::string element;
    bool present;
  };
  const Case cases[] = {
      {"no proxy: no proxy option", K::OnlineBackup, false, [](tcl::Facts&) {}, "--proxy=", false},
      {"a de-duplicating local backup has no cancel file", K::LocalBackup, false,
       [](tcl::Facts& f) { f.dedupAccount = true; }, "--chk-cancel=W/intCancel", false},
      {"a local backup's first batch has no time-out", K::LocalBackup, false, [](tcl::Facts&) {}, "--timeout=900",
       false},
      {"checksums that differ drop the default key (backup)", K::LocalBackup, true,
       [](tcl::Facts& f) { f.checkSumsValid = false; }, "--def-local=1", false},
      {"checksums that differ drop the default key (restore)", K::LocalRestore, false,
       [](tcl::Facts& f) { f.checkSumsValid = false; }, "--def-local=1", false},
      {"a non-default key gives 0", K::LocalRestore, false, [](tcl::Facts& f) { f.isDefaultKey = false; },
       "--def-local=0", true},
      {"the small-file phase writes to the staging folder", K::LocalBackup, false,
       [](tcl::Facts& f) {
         f.smallFilePhase = true;
         f.temporaryDestination = "/media/wifi/.staging";
       },
       "--portable-dest=/media/wifi/.staging/", true},
      {"the small-file phase keeps the folder of a dedup destination", K::OnlineDedupBackup, false,
       [](tcl::Facts& f) {
         f.smallFilePhase = true;
         f.temporaryDestination = "/stage";
       },
       "anna@S::home/stage", true},
      {"no seek id when the enumeration status says so", K::OnlineDedupBackup, false,
       [](tcl::Facts& f) { f.seekId = false; }, "--seekid", false},
      {"root marker: no relative paths", K::OnlineRestore, false,
       [](tcl::Facts& f) { f.restoreBase = kRootMarker; },
       "--no-relative", true},
      {"root marker: the server's root", K::OnlineRestore, false,
       [](tcl::Facts& f) { f.restoreBase = kRootMarker; }, "anna@S::home//", true},
      {"no base: the server's root", K::OnlineRestore, true, [](tcl::Facts& f) { f.restoreBase.reset(); },
       "anna@S::home//", true},
      {"search restore: trash on the first batch", K::OnlineDedupRestore, false,
       [](tcl::Facts& f) { f.isSearchRestore = true; }, "--trash", true},
      {"search restore: no trash on later batches", K::OnlineDedupRestore, true,
       [](tcl::Facts& f) { f.isSearchRestore = true; }, "--trash", false},
      {"trash restore: trash on later batches", K::OnlineDedupRestore, true,
       [](tcl::Facts& f) { f.isDedupTrashRestore = true; }, "--trash", true},
      {"local dedup search restore: no trash on the first batch", K::LocalRestore, false,
       [](tcl::Facts& f) {
         f.dedupAccount = true;
         f.isSearchRestore = true;
       },
       "--trash", false},
      {"local dedup search restore: trash on later batches", K::LocalRestore, true,
       [](tcl::Facts& f) {
         f.dedupAccount = true;
         f.isSearchRestore = true;
       },
       "--trash", true},
      {"a later backup batch passes the source folder", K::OnlineBackup, true,
       [](tcl::Facts& f) { f.sourceFolder = "/home/anna"; }, "/home/anna", true},
      {"a local backup's first batch always passes the root", K::LocalBackup, false,
       [](tcl::Facts& f) { f.sourceFolder = "/home/anna"; }, "/home/anna", false},
  };
  for (const Case& c : cases) {
    tcl::Facts f = baseFacts(c.kind, c.later);
    c.change(f);
    EXPECT_EQ(has(tcl::arguments(f), c.element), c.present) << c.name;
  }
}

TEST(TwoEngineCommandLine, AProxyStaysInItsPlaceAndPathsStayWhole) {
  tcl::Facts f = baseFacts(K::OnlineBackup, false);
  f.proxyArgument = "--proxy=http://u:p@proxy.example:3128";
  f.destinationFolder = "/My Mac; rm -rf ~";
  const Args a = tcl::arguments(f);
  EXPECT_EQ(a[4], "--proxy=http://u:p@proxy.example:3128");
  EXPECT_EQ(a.back(), "anna@S::home/My Mac; rm -rf ~");
}

TEST(TwoEngineCommandLine, BatchNumbersAndTheirFiles) {
  struct Case {
    std::string path;
    std::optional<std::int64_t> number;
  };
  const Case cases[] = {{"W/File_12", 12},  {"W/File_Wifi_0", 0}, {"W/File_7", 7},
                        {"W/File_", std::nullopt}, {"W/File", std::nullopt}, {"W/File_1x", std::nullopt},
                        {"W_3/File", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(tcl::batchNumberOfPath(c.path), c.number) << c.path;
  EXPECT_EQ(tcl::outputFileFor("W", 12), "W/OutData_12.txt");
  EXPECT_EQ(tcl::errorFileFor("W", 12), "W/ErrorData_12.txt");
  // The small files' series never shares a file with an ordinary batch of its number.
  EXPECT_EQ(tcl::outputFileFor("W", 0, true), "W/OutData_Wifi_0.txt");
  EXPECT_EQ(tcl::errorFileFor("W", 0, true), "W/ErrorData_Wifi_0.txt");
}

TEST(TwoEngineCommandLine, TheTraceShowsNoSecret) {
  tcl::Facts f = baseFacts(K::OnlineBackup, true);
  f.proxyArgument = "--proxy=http://user:hunter2@proxy.example:3128";
  const std::string line = tcl::tracedCommandLine(tcl::arguments(f));
  EXPECT_EQ(line.find("/keys/anna.key"), std::string::npos) << line;
  EXPECT_EQ(line.find("/keys/anna.pwd"), std::string::npos) << line;
  EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  EXPECT_NE(line.find("--files-from=W/SourceA"), std::string::npos) << line;
}

}  // namespace
}  // namespace tarsel
