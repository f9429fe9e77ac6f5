// The two-engine manager's reading of its engines' records: which lines the
// controller sees (the first, then every third, and every completed file),
// the percentage that never shows 100 before the end, the counters (each
// file once, 64-bit bytes), the paths, the real rate and time left, a paused
// operation, the dashboard record at most every 5 s with escaped values, and
// a record cut by a read boundary.

#include "daemon/two_engine/shared_flows/TwoEngineProgress.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/schedule_logs/reports/RemoteProgressStop.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/engine/FileTransferData.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/utils/MVUtility.h"
#include "tests/daemon/two_engine/EngineRecordLine.h"

namespace tarsel {
namespace {

using Line = test::RecordLine;
std::string record(const Line& l) { return test::recordLine(l); }

class Channel final : public RemoteProgressChannels {
 public:
  void replacePendingProgressItems(const std::string&) override {}
  void appendProgressItem(const std::string& item) override { items.push_back(item); }
  void emptyPendingProgressItems() override { ++emptied; }
  std::vector<std::string> items;
  int emptied = 0;
};

class Progress : public ::testing::Test {
 protected:
  Progress() { make({}); }

  void make(TwoEngineProgress::Kind kind) {
    TwoEngineProgress::Hooks hooks;
    hooks.report = [this](const Value& d, TwoEngineProgress::LineSource source) {
      reports.push_back(d);
      sources.push_back(source);
    };
    hooks.engineSizes = [this](int engine, double session, double) { sizes.push_back({engine, session}); };
    hooks.channel = [this] { return channel; };
    hooks.stopPreparingList = [this] { return std::exchange(preparing, false); };
    hooks.trace = [this](const std::string& l) { traces.push_back(l); };
    progress = std::make_unique<TwoEngineProgress>(clock, hooks);
    progress->reset(kind, "Anna", clock.now());
  }
  void feed(const std::vector<Line>& lines, int engine = 1) {
    std::string text;
    for (const auto& l : lines) text += record(l);
    progress->updateProgress(text, engine, figures, retry);
  }
  std::vector<std::string> reported(const char* key) const {
    std::vector<std::string> out;
    for (const auto& d : reports) out.push_back(d.stringFor(key));
    return out;
  }

  VirtualClock clock{VirtualClock::defaultStart()};
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  bool preparing = true;
  std::unique_ptr<TwoEngineProgress> progress;
  TwoEngineProgress::Figures figures = [] {
    TwoEngineProgress::Figures f;
    f.totalBytes = 1000;
    f.filesConsideredforOp = 10;
    return f;
  }();
  TwoEngineRetryFlags retry;
  std::vector<Value> reports;
  std::vector<TwoEngineProgress::LineSource> sources;
  std::vector<std::pair<int, double>> sizes;
  std::vector<std::string> traces;
};

TEST(ProgressRules, ThinningPassesTheFirstEveryThirdAndEveryCompletedLine) {
  struct Case {
    std::vector<bool> complete;  // per line: at 100 %
    std::vector<int> reported;   // indexes of the lines the controller sees
  };
  const Case cases[] = {
      {{false, false, false, true}, {0, 3}},
      {{false, false, false, false, false, false, false}, {0, 3, 6}},
      {{true, true, true}, {0, 1, 2}},
      {{false, true, false, false, false}, {0, 1, 4}},
  };
  for (const Case& c : cases) {
    std::int32_t block = 0;
    std::vector<int> seen;
    for (int i = 0; i < static_cast<int>(c.complete.size()); ++i) {
      if (TwoEngineProgress::passesThinning(block, c.complete[i])) {
        seen.push_back(i);
        block = 1;
      } else {
        ++block;
      }
    }
    EXPECT_EQ(seen, c.reported);
  }
}

TEST(ProgressRules, ThePercentageNeverShowsAHundredBeforeTheEnd) {
  struct Case {
    std::uint64_t done, total;
    double percentage;
    std::uint64_t shown;
  };
  const Case cases[] = {
      {0, 0, 0, 0},          {500, 0, 0, 0},           {500, 1000, 50, 500},     {996, 1000, 99, 996},
      {999, 1000, 99, 999},  {1000, 1000, 100, 1000},  {1500, 1000, 100, 1000},
      // Far beyond single precision: byte counts stay exact.
      {(1ull << 40) + 1, (1ull << 41), 50.000000000045475, (1ull << 40) + 1},
  };
  for (const Case& c : cases) {
    const auto s = TwoEngineProgress::shownPercentage(c.done, c.total);
    EXPECT_DOUBLE_EQ(s.percentage, c.percentage) << c.done << "/" << c.total;
    EXPECT_EQ(s.bytes, c.shown) << c.done << "/" << c.total;
  }
}

TEST_F(Progress, ThreeLinesOfOneFileThenItsEndGiveTwoReports) {
  feed({{"a.txt", "10", 100, 10}, {"a.txt", "40", 100, 40}, {"a.txt", "70", 100, 70}, {"a.txt", "100", 100, 100}});
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reported("currentFilePercent"), (std::vector<std::string>{"10", "100"}));
  EXPECT_EQ(reported("fileTransferedStatus"), (std::vector<std::string>{"Inprogress", "Done"}));
  // Every line counted, though only two were reported.
  EXPECT_EQ(progress->counters().successCount, 1);
  EXPECT_EQ(progress->counters().totalTransferedBytes, 100u);
  EXPECT_EQ(reports[1].stringFor("filename"), "/a.txt");
  EXPECT_EQ(reports[1].stringFor("tansferMode"), "[Full Backup]");
  EXPECT_EQ(reports[1].stringFor("totalFileCount"), "10");
  EXPECT_EQ(reports[1].stringFor("VersionNumber"), "1");
}

TEST_F(Progress, NinetyNineAndAHalfShowsNinetyNineAndTheLastByteShowsAHundredAndClearsRetries) {
  retry.mark(1);
  retry.mark(2);
  feed({{"big", "100", 996, 996}});
  EXPECT_EQ(reports.back().stringFor("percentage"), "99");
  EXPECT_EQ(reports.back().stringFor("RemotePercentage"), "99");
  EXPECT_TRUE(retry.oneRetry && retry.twoRetry);  // a retry under way keeps its flag
  feed({{"small", "100", 4, 4}}, 2);
  EXPECT_EQ(reports.back().stringFor("percentage"), "100");
  EXPECT_EQ(reports.back().stringFor("RemoteCumulativeSize"), "1000");
  EXPECT_EQ(retry, TwoEngineRetryFlags{});
}

TEST_F(Progress, NoTotalShowsNoPercentage) {
  figures.totalBytes = 0;
  feed({{"a", "100", 10, 10}});
  EXPECT_EQ(reports.back().stringFor("percentage"), "0");
  EXPECT_EQ(reports.back().stringFor("RemoteCumulativeSize"), "0");
}

TEST_F(Progress, EachFileCountsOnceAndBytesStayExact) {
  const std::uint64_t big = 5ull * 1024 * 1024 * 1024 + 3;  // beyond single precision
  figures.totalBytes = static_cast<std::int64_t>(big * 2);
  feed({{"big", "100", big, big}});
  feed({{"big", "100", big, big}}, 2);                    // the same file again
  feed({{"big", "100", big, 0, "FILE IN SYNC"}});         // and found in sync afterwards
  feed({{"synced", "100", 7, 0, "FILE IN SYNC"}});
  feed({{"synced", "100", 7, 0, "SYNC"}}, 2);
  const auto& c = progress->counters();
  EXPECT_EQ(c.successCount, 1);
  EXPECT_EQ(c.totalBackedupSize, big);
  EXPECT_EQ(c.incSuccessCount, 1);
  EXPECT_EQ(c.syncFilesCountTheFly, 3);
  EXPECT_EQ(c.totalSyncSize, 7u);
  EXPECT_TRUE(progress->containsFileInBackupList("/big"));
  EXPECT_TRUE(progress->containsFileInSyncList("/synced"));
  EXPECT_EQ(progress->completedFileCount(1), 1u);
  EXPECT_EQ(progress->completedFileCount(2), 0u);
  // The engine's run bytes reach its runner only for files it has not completed.
  EXPECT_EQ(sizes.front(), (std::pair<int, double>{1, static_cast<double>(big)}));
  EXPECT_EQ(reports.back().stringFor("tansferMode"), "[Sync File]");
}

TEST_F(Progress, PathsAreRootedForOnlineBackupsOnly) {
  struct Case {
    TwoEngineProgress::Kind kind;
    std::string path;
    std::string mode;
  };
  const Case cases[] = {
      {{}, "/Users/a/b.txt", "[Full Backup]"},
      {{.restore = true}, "Users/a/b.txt", "[Full Restore]"},
      {{.localBackup = true}, "Users/a/b.txt", "[Full Backup]"},
  };
  for (const Case& c : cases) {
    make(c.kind);
    reports.clear();
    // A restore's lines are read with the older column list; records are XML either way.
    feed({{"Users/a/b.txt", "100", 10, 10}});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].stringFor("filename"), c.path);
    EXPECT_EQ(reports[0].stringFor("tansferMode"), c.mode);
  }
}

TEST_F(Progress, TheRateAndTimeLeftAreTheOperationsOwn) {
  clock.advance(std::chrono::seconds(10));
  feed({{"a", "100", 500, 500, "FULL", "0.00kB/s"}});
  // 500 bytes in 10 s: 0.05 kB/s, and as long again for the other half.
  EXPECT_EQ(reports.back().stringFor("speed"), "0.05kB/s");
  EXPECT_EQ(reports.back().stringFor("RemoteTransferSpeed"), "0.05kB/s");
  EXPECT_EQ(reports.back().stringFor("estimatedTime"), "00:00:10");
  EXPECT_EQ(reports.back().stringFor("elapsedtime"), "00:00:10");
  EXPECT_EQ(reports.back().stringFor("transferSpeed"), reports.back().stringFor("cumulativetransfersize") +
                                                          " out of " + MVUtility::formatedFileSizeAsString(1000));
  // An engine's own rate is shown as it gave it; paused time is taken off.
  figures.pausedSeconds = 5;
  feed({{"b", "100", 250, 250, "FULL", "3.10 MB/s"}}, 2);
  EXPECT_EQ(reports.back().stringFor("speed"), "3.10 MB/s");
  // 750 bytes in 5 active seconds (10 elapsed, 5 paused): 250 left take 1 s.
  EXPECT_EQ(reports.back().stringFor("estimatedTime"), "00:00:01");
}

TEST_F(Progress, APausedOperationCountsButReportsNothing) {
  figures.paused = true;
  feed({{"a", "100", 10, 10}, {"b", "100", 20, 20}});
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(progress->counters().successCount, 2);
  EXPECT_EQ(progress->lastProgress().stringFor("filename"), "/b");
}

TEST_F(Progress, TheDashboardGetsAnEscapedRecordAtMostEveryFiveSecondsNeverFalling) {
  feed({{"first", "100", 100, 100}});
  EXPECT_TRUE(channel->items.empty());  // not 5 s since the start yet
  clock.advance(std::chrono::seconds(6));
  feed({{"quote\"<b>&.txt", "100", 100, 200}});
  ASSERT_EQ(channel->items.size(), 1u);
  EXPECT_EQ(channel->emptied, 1);  // the preparing-list messages gave way once
  EXPECT_EQ(channel->items[0],
            "<item desc=\"\" fname=\"/quote&quot;&lt;b&gt;&amp;.txt\" type=\"1\" fsize=\"100\" cumsize=\"200\" "
            "totrfsize=\"1000\" trfrate=\"1.00 MB/s\" totpers=\"20\" telapse=\"00:00:06\" tleft=\"00:00:24\" "
            "bckstart=\"0\" opType=\"Backup\" username=\"Anna\" prgtype=\"1\" />");
  // The item reads back as one element with the name as it was.
  FileTransferData back;
  ASSERT_EQ(MVSYNCParser::ParseLineStr(channel->items[0], back, 0), 0);
  EXPECT_EQ(back.fname.value(), "/quote\"<b>&.txt");
  clock.advance(std::chrono::seconds(2));
  feed({{"c", "100", 100, 100}}, 2);
  EXPECT_EQ(channel->items.size(), 1u);  // within 5 s of the last
  clock.advance(std::chrono::seconds(6));
  feed({{"d", "100", 100, 300}});
  ASSERT_EQ(channel->items.size(), 2u);
  EXPECT_NE(channel->items[1].find("totpers=\"40\""), std::string::npos) << channel->items[1];
  EXPECT_EQ(channel->emptied, 1);
  // A dashboard that is no longer told of the run gets nothing.
  figures.remoteActive = false;
  clock.advance(std::chrono::seconds(6));
  feed({{"e", "100", 100, 100}}, 2);
  EXPECT_EQ(channel->items.size(), 2u);
}

TEST_F(Progress, DeduplicatingAccountsGetTheirFileCountsNeverBelowNone) {
  make({.userType = 1});
  figures.filesConsideredforBackup = 3;
  figures.syncFileCountForDedup = 1;
  feed({{"a", "100", 1, 1}});
  EXPECT_EQ(reports.back().stringFor("dedupCompletedFiles"), "1");
  EXPECT_EQ(reports.back().stringFor("dedupRemainingFiles"), "1");
  feed({{"b", "100", 1, 1}, {"c", "100", 1, 0, "FILE IN SYNC"}});
  EXPECT_EQ(reports.back().stringFor("dedupCompletedFiles"), "3");
  EXPECT_EQ(reports.back().stringFor("dedupRemainingFiles"), "0");
}

TEST_F(Progress, ARecordCutByAReadBoundaryIsReadWholeOnce) {
  const std::string line = record({"cut.txt", "100", 10, 10});
  progress->updateProgress(line.substr(0, 40), 1, figures, retry);
  EXPECT_TRUE(reports.empty());
  progress->updateProgress(line.substr(40), 1, figures, retry);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].stringFor("filename"), "/cut.txt");
  EXPECT_EQ(progress->counters().successCount, 1);
  // Short lines, unreadable lines and nameless records are passed over.
  feed({});
  progress->updateProgress("short line\n<item fname=\"x\" size=\"unterminated ................................................\n",
                           1, figures, retry);
  progress->updateProgress("<item size=\"1\" per=\"100\" fname=\"(null)\" trf_type=\"FULL\" tottrf_sz=\"1\" cum_size=\"1\"/>\n",
                           1, figures, retry);
  EXPECT_EQ(progress->counters().successCount, 1);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_FALSE(traces.empty());
}

TEST_F(Progress, OutputOfAWorkingEngineClearsItsRetryUnlessOneIsUnderWay) {
  retry.oneRetry = true;
  retry.twoRetry = true;
  retry.twoInProgress = true;
  feed({{"a", "50", 100, 50}}, 1);
  feed({{"b", "50", 100, 50}}, 2);
  EXPECT_FALSE(retry.oneRetry);
  EXPECT_TRUE(retry.twoRetry);
}

// Lines of files that reached a Wi-Fi storage device go through the same
// rules with their source's differences.
class DeviceProgress : public Progress {
 protected:
  void fromDevice(const std::vector<Line>& lines, int engine = 1) {
    std::string text;
    for (const auto& l : lines) text += record(l);
    progress->updateProgress(text, engine, figures, retry, TwoEngineProgress::LineSource::Device);
  }
};

TEST_F(DeviceProgress, AFileOnTheDeviceAlwaysCountsAndItsSizeOnceForEngineOne) {
  struct Case {
    const char* name;
    std::vector<Line> engineOne;  // what engine one completed before
    Line device;
    std::int32_t success, incSuccess;
    std::uint64_t backedUp, synced;
    std::size_t sizesToRunner;  // device lines whose run bytes reached engine one's runner
  };
  const Case cases[] = {
      {"new file", {}, {"a", "100", 100, 0}, 1, 0, 100, 0, 1},
      // Already counted by engine one: counted again, its size not, and it leaves the list.
      {"completed by engine one", {{"a", "100", 100, 100}}, {"a", "100", 100, 0}, 2, 0, 100, 0, 0},
      {"in sync", {}, {"s", "100", 7, 0, "FILE IN SYNC"}, 0, 1, 0, 7, 1},
      {"in sync, completed by engine one", {{"s", "100", 7, 7}}, {"s", "100", 7, 0, "FILE IN SYNC"}, 1, 1, 7, 0, 0},
      {"not at 100 %", {}, {"p", "50", 100, 50}, 0, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make({.localBackup = true});
    sizes.clear();
    feed(c.engineOne);
    const std::size_t before = sizes.size();
    fromDevice({c.device}, 2);
    const auto& n = progress->counters();
    EXPECT_EQ(n.successCount, c.success);
    EXPECT_EQ(n.incSuccessCount, c.incSuccess);
    EXPECT_EQ(n.totalBackedupSize, c.backedUp);
    EXPECT_EQ(n.totalSyncSize, c.synced);
    EXPECT_EQ(sizes.size() - before, c.sizesToRunner);
    for (std::size_t i = before; i < sizes.size(); ++i) EXPECT_EQ(sizes[i].first, 1);
    EXPECT_EQ(progress->completedFileCount(2), 0u);
  }
  // An in-sync file counts each time the device reports it.
  make({.localBackup = true});
  fromDevice({{"s", "100", 7, 0, "FILE IN SYNC"}, {"s", "100", 7, 0, "FILE IN SYNC"}});
  EXPECT_EQ(progress->counters().incSuccessCount, 2);
}

TEST_F(DeviceProgress, TheRecordShowsTheCountedSizesAndGoesOutWhilePausedWithoutTraces) {
  make({.localBackup = true, .userType = 1});
  figures.paused = true;
  retry.oneRetry = retry.oneInProgress = true;
  retry.twoRetry = retry.twoInProgress = true;
  // No bytes moved by the engine in this line: the shown share is the counted size.
  fromDevice({{"a", "100", 400, 0}});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(sources, (std::vector<TwoEngineProgress::LineSource>{TwoEngineProgress::LineSource::Device}));
  EXPECT_EQ(reports[0].stringFor("percentage"), "40");
  EXPECT_EQ(reports[0].stringFor("filename"), "a");
  for (const char* absent : {"currentFilePercent", "dedupCompletedFiles", "dedupRemainingFiles"})
    EXPECT_EQ(reports[0].get(absent), nullptr) << absent;
  EXPECT_FALSE(retry.oneRetry) << "cleared although its retry is under way";
  EXPECT_TRUE(retry.twoRetry);
  // The last bytes clear both retries, not the retries under way.
  fromDevice({{"b", "100", 600, 0}});
  EXPECT_EQ(reports.back().stringFor("percentage"), "100");
  EXPECT_FALSE(retry.twoRetry);
  EXPECT_TRUE(retry.oneInProgress && retry.twoInProgress);
  // An unreadable line is passed over without a trace line.
  progress->updateProgress("<item fname=\"x\" size=\"unterminated ..............................................\n",
                           1, figures, retry, TwoEngineProgress::LineSource::Device);
  EXPECT_TRUE(traces.empty());
  // The engine path still writes them.
  progress->updateProgress("<item fname=\"x\" size=\"unterminated ..............................................\n",
                           1, figures, retry);
  EXPECT_FALSE(traces.empty());
}

TEST_F(DeviceProgress, ADeviceLineIsNeverJoinedWithEngineOnesUnfinishedLine) {
  const std::string cut = record({"cut.txt", "100", 10, 10});
  progress->updateProgress(cut.substr(0, 40), 1, figures, retry);
  fromDevice({{"dev.txt", "100", 10, 0}});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].stringFor("filename"), "/dev.txt");
  progress->updateProgress(cut.substr(40), 1, figures, retry);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].stringFor("filename"), "/cut.txt");
  EXPECT_EQ(sources.back(), TwoEngineProgress::LineSource::Engine);
  EXPECT_EQ(progress->counters().successCount, 2);
}

}  // namespace
}  // namespace tarsel
