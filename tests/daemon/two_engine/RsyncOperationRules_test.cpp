// The rsync-protocol manager's decisions as tables: engine lists, progress
// lines, error text, the quota trim and the tunnel switch.

#include "daemon/two_engine/rsync_protocol/RsyncOperationRules.h"

#include <gtest/gtest.h>

#include <map>

namespace tarsel {
namespace {

namespace ro = rsync_operation;

// Checks the pure functions of the rsync_operation namespace by feeding them literal inputs and
// comparing exact results. No engine, file or clock takes part: file sizes come from a map behind
// a callback, and engine output is built as strings. Most tests stand alone and share no state, so
// their order does not matter. Expected texts are compared character for character, so a change to
// a wording or its spacing in the rules has to be repeated here.
std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> v;
  // Counting from 1 puts the odd-numbered paths on engine two and the even ones on engine one,
  // which makes expected lists easy to derive.
  for (std::size_t i = 1; i <= n; ++i) v.push_back("/p" + std::to_string(i));
  return v;
}

TEST(RsyncOperationRules, ListsAlternateFromEngineTwoAndCutAtTheLimit) {
  // One path: engine two alone.
  EXPECT_EQ(ro::splitIntoLists({"/a"}), (std::vector<ro::EngineList>{{2, {"/a"}}}));
  // Five paths, three per list: engine two's list fills first.
  EXPECT_EQ(ro::splitIntoLists(numbered(5), 3),
            (std::vector<ro::EngineList>{{2, {"/p1", "/p3", "/p5"}}, {1, {"/p2", "/p4"}}}));
  // 1,901 paths at 950 per list: two full lists and a last one for engine two.
  const auto lists = ro::splitIntoLists(numbered(1901));
  // Alternation gives engine two its 950th path at /p1899 and engine one at /p1900, so /p1901
  // opens a third list. The assertion stops the test before the indexing below could run past a
  // shorter result.
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].engine, 2);
  EXPECT_EQ(lists[0].entries.size(), 950u);
  EXPECT_EQ(lists[1].engine, 1);
  EXPECT_EQ(lists[1].entries.size(), 950u);
  EXPECT_EQ(lists[2].engine, 2);
  EXPECT_EQ(lists[2].entries, (std::vector<std::string>{"/p1901"}));
  // Empty input gives no list at all, rather than one empty list for engine two.
  EXPECT_TRUE(ro::splitIntoLists({}).empty());
}

// Builds a progress line field by field. Without withCum the fifth bracket is missing, as in the
// restore row below, and later fields move up one place; that is why the reader has to be told
// which kind it gets.
std::string line(const std::string& size, const std::string& done, const std::string& per, const std::string& rate,
                 const std::string& type, const std::string& name, bool withCum = true) {
  std::string s = "[       0][" + size + "][" + done + "][  1048576]";
  if (withCum) s += "[      0]";
  return s + "[" + per + "][" + rate + "][00:00:01][" + type + "][" + name + "]";
}

TEST(RsyncOperationRules, ProgressLinesOfBothKinds) {
  struct Case {
    std::string text;
    bool restore;
    bool read;
    ro::Mode mode;
    double percent;
    std::string path;
    std::uint64_t size;
  };
  // Written without a leading slash, because the reader is expected to add one to the path it
  // returns.
  const std::string longName = "home/alice/Documents/report-2026-final.txt";
  // The "(null)" row is well over 76 characters long, so its rejection does not come from the
  // length check. In rows that are not read, the mode, percent, path and size are fillers that are
  // never compared.
  const Case cases[] = {
      {line("    4096", "   4096", "100", "1.20MB/s", "FULL", longName), false, true, ro::Mode::Full, 100,
       "/" + longName, 4096},
      {line("    4096", "   2048", " 50", "0.00kB/s", "INCREMENTAL", longName), false, true, ro::Mode::Incremental,
       50, "/" + longName, 4096},
      {line("    4096", "      0", "  0", "0.00kB/s", "FILE IN SYNC", longName), false, true, ro::Mode::Sync, 0,
       "/" + longName, 4096},
      {line("    4096", "   4096", "100", "1.20MB/s", "Full Backup", longName, false), true, true, ro::Mode::Full, 100,
       "/" + longName, 4096},
      {line("1", "1", "1", "1", "FULL", "x"), false, false, ro::Mode::Sync, 0, "", 0},  // under 76 characters
      {line(std::string(40, ' ') + "4096", "   4096", "100", "1.20MB/s", "FULL", "(null)"), false, false,
       ro::Mode::Sync, 0, "", 0},
      {"sending incremental file list and some more words to pass the length check of the reader", false, false,
       ro::Mode::Sync, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = ro::readProgressLine(c.text, c.restore);
    // Once this holds, an empty result can belong only to a row that expects none, so the skip
    // below cannot hide a failed read.
    ASSERT_EQ(p.has_value(), c.read);
    if (!p) continue;
    EXPECT_EQ(p->mode, c.mode);
    EXPECT_EQ(p->percent, c.percent);
    EXPECT_EQ(p->path, c.path);
    EXPECT_EQ(p->size, c.size);
  }
  EXPECT_EQ(ro::modeText(ro::Mode::Full, false), "[Full Backup]");
  EXPECT_EQ(ro::modeText(ro::Mode::Incremental, true), "[Incremental Restore]");
  // Sync has no direction word: even with the restore flag set, the text names neither backup nor
  // restore.
  EXPECT_EQ(ro::modeText(ro::Mode::Sync, true), "[Sync File]");
}

TEST(RsyncOperationRules, PercentageAndEstimate) {
  EXPECT_EQ(ro::shownPercentage(50, 100).percentage, 50);
  // Going past the total caps both results: 120 of 100 is shown as 100 percent and as 100 bytes.
  const auto full = ro::shownPercentage(120, 100);
  EXPECT_EQ(full.percentage, 100);
  EXPECT_EQ(full.bytes, 100);
  // No total: taken against 1053741824 bytes.
  EXPECT_NEAR(ro::shownPercentage(1053741824.0 / 4, 0).percentage, 25, 0.01);
  // The figures fit first times second divided by third: 10 * 100 / 100 = 10. The next rows hit
  // the limits: 1 * 1 / 1000 is raised to 5, and 100 * 1e9 / 1 is cut to 43200, twelve hours.
  EXPECT_EQ(ro::estimatedSeconds(10, 100, 100), 10);
  EXPECT_EQ(ro::estimatedSeconds(1, -5, 100), 5);      // nothing left: the floor
  EXPECT_EQ(ro::estimatedSeconds(1, 1, 1000), 5);      // below one second
  EXPECT_EQ(ro::estimatedSeconds(100, 1e9, 1), 43200);  // capped, never a random figure
}

TEST(RsyncOperationRules, RetryRulesOfErrorText) {
  struct Case {
    std::string text;
    int status;
    bool maintenance;
    bool retry;
  };
  // Either the text or the exit status can ask for a retry: the socket error does so at status 0,
  // and "connection reset" does so at 12 but not at 0. Maintenance overrides both, as the last row
  // repeats the socket error and expects no retry.
  const Case cases[] = {
      {"rsync error: error in socket IO (code 10)", 0, false, true},
      {"connection reset", 12, false, true},
      {"connection reset", 0, false, false},
      {"rsync error: some files could not be transferred (code 23)", 23, false, false},
      {"rsync: link_stat \"/x\" failed: No such file or directory (2)", 23, false, false},
      {"SFERROR: \"/a\",Reason", 1, false, false},
      {"rsync error: error in socket IO (code 10)", 10, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ro::asksForRetry(c.text, c.status, c.maintenance), c.retry) << c.text;
}

TEST(RsyncOperationRules, SessionLogReasons) {
  const std::pair<std::string, std::string> rows[] = {
      {"Device is NOT connected", "Reason: Device is not connected"},
      {"x: syntax or usage error (code 1)", "Unable to proceed. Reason : Command compatibility issue with syntax error."},
      {"PATH NOT FOUND", "Reason: Path not found"},
      {"mount device busy", "Reason: Read error, file possibly open for access"},
      {"No space left on device", "Reason: Not enough free space on device"},
      {"password mismatch", "Error: Password Mismatch"},
      // No device or network rows here; earlier rows win across the tables.
      {"Invalid device id", "Invalid device id"},
      {"connect: Network is unreachable (101)", "connect: Network is unreachable (101)"},
      {"password mismatch: no such file or directory", "Reason : No such file or directory"},
      {"something odd", "something odd"},
  };
  // Text that matches no row comes back unchanged, so the log still shows something for an unknown
  // error.
  for (const auto& [text, reason] : rows) EXPECT_EQ(ro::errorDescription(text), reason);
  // Standard error: the engine's name never shows, missing files and
  // permissions wait for the end-of-run pass.
  EXPECT_EQ(ro::replaceEngineName("RSYNC error: odd (code 5) from rsync", "Tarsel_Int_001"),
            "Tarsel_Int_001 error: odd (code 5) from Tarsel_Int_001");
  // An empty optional means that nothing is logged for the line at this point.
  EXPECT_FALSE(ro::sessionLineForStandardError("open \"/a\": Permission denied"));
  EXPECT_FALSE(ro::sessionLineForStandardError("rsync error: some files could not be transferred"));
  EXPECT_FALSE(ro::sessionLineForStandardError("x failed verification -- update retained (will try again)."));
  // A line that is not held back is logged as its description, the same text errorDescription
  // gives for it.
  EXPECT_EQ(ro::sessionLineForStandardError("password mismatch"), "Error: Password Mismatch");
}

TEST(RsyncOperationRules, EndOfRunErrorPass) {
  const std::string text =
      "SFERROR: \"/home/alice/a.txt\",Reason: permission denied\n"
      "rsync: link_stat \"/home/alice/gone.txt\" failed: No such file or directory (2)\n"
      "SFERROR: \"/home/alice/a.txt\",Reason: later reason\n"
      "IOERROR\n"
      "rsync error: some files could not be transferred, error in socket IO\n"
      "Error without the lower-case word\n"
      "WARNING: /b failed verification -- update retained (will try again).\n"
      "@ERROR: account is under maintenance\n";
  const auto pass = ro::parseErrorText(text);
  // a.txt twice, the missing file and IOERROR; upper-case "ERROR" and the
  // socket line are no failures.
  EXPECT_EQ(pass.failures, 4);
  EXPECT_EQ(pass.verificationFailures, 1);
  EXPECT_TRUE(pass.maintenance);
  using R = std::vector<std::pair<std::string, std::string>>;
  // Four failures leave two reasons: the entries for a.txt share one path, where the later reason
  // replaces the earlier, and IOERROR names no path to file a reason under.
  EXPECT_EQ(pass.reasons, (R{{"/home/alice/a.txt", "Reason: later reason"},
                             {"/home/alice/gone.txt", "Reason: No such file or directory"}}));
  // The path runs from the first opening bracket to the last closing one, so a bracket inside a
  // file name survives.
  EXPECT_EQ(ro::pathInBack("a [b] c]", std::nullopt), "b] c");
  EXPECT_EQ(ro::pathInBack("no brackets", std::nullopt), std::nullopt);
  EXPECT_EQ(ro::parseErrorText("").failures, 0);
}

TEST(RsyncOperationRules, TrimToTheFreeQuota) {
  constexpr std::uint64_t MiB = 1048576;
  const std::map<std::string, std::uint64_t> sizes = {
      {"/f4", 4 * MiB}, {"/f7", 7 * MiB}, {"/f5", 5 * MiB}, {"/small", MiB / 2}};
  // A path absent from the map stands for a file whose size cannot be read.
  auto sizeOf = [&](const std::string& p) -> std::optional<std::uint64_t> {
    auto it = sizes.find(p);
    if (it == sizes.end()) return std::nullopt;
    return it->second;
  };
  // 10 MiB free; 4, 7 and 5 MiB files: 4 and 5 fit, 7 is left out.
  auto t = ro::trimToQuota("/f4\r/f7\rf5\r", "/inc1\r \r/inc2", 10, sizeOf);
  // Entries of the second argument come first and stay even though sizeOf knows neither of them.
  // The blank one vanishes without counting as dropped, and "f5" gains its slash. The budget goes
  // 10 - 4 = 6, 7 does not fit, then 6 - 5 = 1, so a file that is too big does not end the search.
  EXPECT_EQ(t.kept, (std::vector<std::string>{"/inc1", "/inc2", "/f4", "/f5"}));
  EXPECT_EQ(t.available, 1);
  EXPECT_EQ(t.dropped, 1u);
  // Nothing free: only what costs under 1 MiB stays; an unreadable entry goes.
  t = ro::trimToQuota("/f4\r/small\r/missing", "", 0, sizeOf);
  // Half a MiB counts as zero whole MiB, so it fits a budget of 0. The two dropped entries are
  // /f4, too big, and /missing, without a size.
  EXPECT_EQ(t.kept, (std::vector<std::string>{"/small"}));
  EXPECT_EQ(t.dropped, 2u);
  EXPECT_EQ(ro::sizeInMiB(""), 0);
  EXPECT_EQ(ro::sizeInMiB("0"), 0);
  // The trailing newline is tolerated, and 2097152 / 1048576 = 2.
  EXPECT_EQ(ro::sizeInMiB("2097152\n"), 2);
}

TEST(RsyncOperationRules, TheFourthRetryLeavesTheTunnel) {
  EXPECT_FALSE(ro::leavesTunnel(2, true));
  // The count is zero-based: 3 stands for the fourth retry, while 2 still keeps the tunnel. With
  // the flag false, the same count changes nothing.
  EXPECT_TRUE(ro::leavesTunnel(3, true));
  EXPECT_FALSE(ro::leavesTunnel(3, false));
}

}  // namespace
}  // namespace tarsel
