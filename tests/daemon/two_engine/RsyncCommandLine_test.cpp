// The rsync-protocol runs' command lines: backup and restore, through the
// tunnel or straight to the module, first list and later lists, and the
// bandwidth limit the throttle file gives at launch.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/operations/engine/TarselEngineOptionTable.h"
#include "daemon/two_engine/shared_flows/TwoEngineCommandLine.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace tcl = two_engine_command_line;
using Args = std::vector<std::string>;

tcl::Facts rsyncFacts(tcl::Kind kind, bool tunnel, bool later) {
  tcl::Facts f;
  f.kind = kind;
  f.laterBatch = later;
  f.tunnel = tunnel;
  f.executable = "/opt/tarsel/bin/kovra";
  f.engineListFile = "W/SourceB";
  f.errorFile = "W/ErrorB";
  f.cancelFile = "W/intCancel";
  f.portOption = tunnel ? "--port=43720" : "--port=65368";
  f.userName = "Alice";
  f.server = "10.0.0.7";
  f.destinationFolder = "Mac1";
  f.bandwidthLimit = 32765;
  f.restoreBase = "/Mac1/home/alice/Docs";
  f.restoreTarget = "/home/alice/Restored";
  return f;
}

TEST(RsyncCommandLine, BackupAndRestoreThroughTheTunnelOrDirect) {
  struct Case {
    tcl::Kind kind;
    bool tunnel;
    bool later;
    Args expected;
  };
  const std::string exe = "/opt/tarsel/bin/kovra";
  // Order counts here, as whole lists are compared: a backup's first list has --bwlimit before
  // --relative, a later list has them the other way round. The restore rows keep one order for
  // both.
  const Case cases[] = {
      {tcl::Kind::RsyncBackup, false, false,
       {exe, "--compress", "-v", "-t", "--inplace", "--bwlimit=32765", "--relative", "--timeout=900", "--port=65368",
        "--e=W/ErrorB", "--progress", "--block-size=30720", "--files-from=W/SourceB", "--chk-cancel=W/intCancel", "/",
        "Alice@10.0.0.7::mervo/Mac1"}},
      {tcl::Kind::RsyncBackup, true, false,
       {exe, "--compress", "-v", "-t", "--inplace", "--bwlimit=32765", "--relative", "--timeout=900", "--port=43720",
        "--e=W/ErrorB", "--progress", "--block-size=30720", "--files-from=W/SourceB", "--chk-cancel=W/intCancel", "/",
        "Alice@localhost::mervo/Mac1"}},
      {tcl::Kind::RsyncBackup, false, true,
       {exe, "--compress", "-v", "-t", "--inplace", "--relative", "--bwlimit=32765", "--timeout=900", "--port=65368",
        "--e=W/ErrorB", "--progress", "--block-size=30720", "--files-from=W/SourceB", "--chk-cancel=W/intCancel", "/",
        "Alice@10.0.0.7::mervo/Mac1"}},
      {tcl::Kind::RsyncRestore, false, false,
       {exe, "--compress", "-v", "-t", "--timeout=900", "--port=65368", "--e=W/ErrorB", "--progress",
        "--block-size=30720", "--files-from=W/SourceB", "--chk-cancel=W/intCancel",
        "Alice@10.0.0.7::mervo/Mac1/home/alice/Docs/", "/home/alice/Restored"}},
      {tcl::Kind::RsyncRestore, true, true,
       {exe, "--compress", "-v", "-t", "--timeout=900", "--port=43720", "--e=W/ErrorB", "--progress",
        "--block-size=30720", "--files-from=W/SourceB", "--chk-cancel=W/intCancel",
        "Alice@localhost::mervo/Mac1/home/alice/Docs/", "/home/alice/Restored"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + (c.tunnel ? " tunnel" : " direct") +
                 (c.later ? " later" : " first"));
    EXPECT_EQ(tcl::arguments(rsyncFacts(c.kind, c.tunnel, c.later)), c.expected);
  }
}

TEST(RsyncCommandLine, DestinationSlashesNeverMakeAnotherModule) {
  // None, one or two leading slashes must all give the same target, with a single slash after the
  // module name.
  for (const std::string dest : {"Mac1", "/Mac1", "//Mac1"}) {
    auto f = rsyncFacts(tcl::Kind::RsyncBackup, false, false);
    f.destinationFolder = dest;
    EXPECT_EQ(tcl::arguments(f).back(), "Alice@10.0.0.7::mervo/Mac1") << dest;
  }
  auto f = rsyncFacts(tcl::Kind::RsyncRestore, false, false);
  f.restoreBase = "/";
  // Index 11 is the remote source: the executable is 0, the options run from --compress at 1 to
  // --chk-cancel at 10, and the local target follows at 12. A base of "/" must not gain a second
  // slash, though other bases get one appended.
  EXPECT_EQ(tcl::arguments(f)[11], "Alice@10.0.0.7::mervo/");
}

TEST(RsyncCommandLine, BandwidthLimitFromTheThrottleFile) {
  test::TempRoot root;
  const std::string file = root.path() + "/MVThrottle";
  struct Case {
    const char* text;  // nullptr: no file
    std::int64_t limit;
    bool paused;
  };
  // The limits fit percentage * 327.65 + 0.5 with the fraction dropped: 50 gives 16383, 1 gives
  // 328.15 and so 328, and -1 gives -327.15 and so -327, where rounding to nearest would give
  // -328.
  const Case cases[] = {{"100", 32765, false}, {"50", 16383, false}, {"1", 328, false},
                        {"-1", -327, true},    {nullptr, 0, false},  {"junk", 0, false}};
  for (const auto& c : cases) {
    // Clears the previous case's file, so that the nullptr case really finds none; removing a
    // missing file is no error.
    std::filesystem::remove(file);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // file is read below.
    if (c.text) std::ofstream(file) << c.text;
    SCOPED_TRACE(c.text ? c.text : "(none)");
    EXPECT_EQ(TarselEngineOptionTable::bandwidthLimitForPercentage(TarselEngineOptionTable::throttlePercentage(file)),
              c.limit);
    // Checked apart from the limit, since a missing or unreadable percentage gives 0 without
    // counting as paused; only the -1 case does.
    EXPECT_EQ(TarselEngineOptionTable::isThrottlePaused(file), c.paused);
  }
}

}  // namespace
}  // namespace tarsel
