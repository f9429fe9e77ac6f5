#pragma once
// TwoEngineProgress: what the two-engine manager makes of its engines' output
// records: the running counters and sizes, one progress dictionary per
// reported line for the controller, and at most every five seconds (Clock
// time) a progress record for the profile's remote dashboard.
//
// Every record line counts; the controller sees the first line of a run, then
// every third, and every line that completes a file. The percentage never
// shows 100 before the bytes are all there (99 in between) and never falls
// back on the dashboard. The rate and time left are the operation's own
// (bytes over Clock time, paused time taken off), never made up.
//
// Lines of files that reached a Wi-Fi storage device (an upload or an unpack
// of the local backup's small files) go through the same rules, with the
// differences of their source (LineSource::Device): they count for engine
// one, a completed file always counts, the percentage follows the counted
// sizes, the record has no per-file or de-duplication figures, and no trace
// line is written.
//
// Not thread-safe: the manager calls it on its queue only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "daemon/operations/engine/EngineLineAssembler.h"
#include "daemon/two_engine/shared_flows/TwoEngineRetryFlags.h"
#include "foundation/runtime/Clock.h"
#include "foundation/values/Value.h"

namespace tarsel {

class FileTransferData;
class RemoteProgressChannels;

class TwoEngineProgress {
 public:
  // Where the lines come from: an engine's output, or a file's arrival on a
  // Wi-Fi storage device (one whole line or more, never cut).
  enum class LineSource { Engine, Device };
  // The kind of the operation, fixed for a run.
  struct Kind {
    bool restore = false;
    bool localBackup = false;
    std::int32_t userType = 0;  // 1 and 2: the de-duplicating accounts
  };
  // What the manager holds that a call reads, taken afresh for every call.
  struct Figures {
    std::int64_t totalBytes = 0;  // bytes of the operation: the 100 % mark
    std::uint64_t filesConsideredforOp = 0;
    std::uint64_t filesConsideredforBackup = 0;  // de-duplicating flow
    std::uint64_t syncFileCountForDedup = 0;
    // Bytes each engine moved in its earlier runs of this operation.
    double cumulativeTillPreviousOne = 0;
    double cumulativeTillPreviousTwo = 0;
    double pausedSeconds = 0;
    bool paused = false;  // counters go on; the controller hears nothing
    // The elapsed-time clock's seconds while it runs (not cancelled); none:
    // the time since the start is shown.
    std::optional<double> clockSeconds;
    // The dashboard gets records (until its stop item is sent).
    bool remoteActive = true;
  };
  // Where the results go; each may be empty.
  struct Hooks {
    // The sending engine's bytes of its current run (`tottrf_sz`) and its
    // cumulative size (`cum_size`), for its runner.
    std::function<void(int engine, double sessionBytes, double cumulativeBytes)> engineSizes;
    // One progress dictionary for the controller, with the source of its line.
    std::function<void(const Value& progress, LineSource source)> report;
    // The profile's dashboard channel; none: the record is built and dropped.
    std::function<std::shared_ptr<RemoteProgressChannels>()> channel;
    // Stops the preparing-list messages; true when they were still running
    // (their pending items are then dropped from the channel).
    std::function<bool()> stopPreparingList;
    std::function<void(const std::string&)> trace;
  };

  struct Counters {
    std::int32_t successCount = 0;          // files transferred completely
    std::int32_t incSuccessCount = 0;       // files the engine found in sync
    std::int32_t syncFilesCountTheFly = 0;  // in-sync lines seen
    std::uint64_t totalBackedupSize = 0;    // bytes of the files in successCount
    std::uint64_t totalSyncSize = 0;        // bytes of the in-sync files
    std::uint64_t totalTransferedBytes1 = 0;
    std::uint64_t totalTransferedBytes2 = 0;
    std::uint64_t totalTransferedBytes = 0;
  };

  TwoEngineProgress(Clock& clock, Hooks hooks);
  ~TwoEngineProgress();
  TwoEngineProgress(const TwoEngineProgress&) = delete;
  TwoEngineProgress& operator=(const TwoEngineProgress&) = delete;

  // A new operation started at `start`: counters, lists, line counter and
  // dashboard state start afresh; `userName` names the account on the
  // dashboard.
  void reset(Kind kind, std::string userName, Clock::WallTime start);
  // Complete lines of engine 1 or 2's output (a line cut by a read
  // boundary waits for its end). From a device, `engine` is not read: its
  // lines count for engine one, and the paused flag of `figures` is not
  // consulted (the caller drops them after a cancel).
  void updateProgress(std::string_view text, int engine, const Figures& figures, TwoEngineRetryFlags& retry,
                      LineSource source = LineSource::Engine);

  const Counters& counters() const { return counters_; }
  // The dictionary of the last line handled (reported or not).
  const Value& lastProgress() const { return progress_; }
  double timeElapsedSeconds() const { return timeElapsedSeconds_; }
  const std::string& elapsedtime() const { return elapsedtime_; }
  // The path is one the engines found in sync / completed in this operation.
  bool containsFileInSyncList(const std::string& path) const;
  bool containsFileInBackupList(const std::string& path) const;
  std::size_t completedFileCount(int engine) const;
  // The engine's completed list holds the path: the path leaves it. Any
  // other answer takes the path out of engine one's list.
  bool takeCompletedFile(const std::string& path, int engine);
  // The engine was handed its next batch: its completed list starts empty.
  void newBatch(int engine);
  // Files the list writer found already on the server: counted in sync and
  // entered into the in-sync list (a path already there adds nothing).
  void noteFileInSync(const std::string& path, std::uint64_t size);
  // Files another flow transferred, counted as completed.
  void addSucceededFiles(std::int64_t count);

  // The overall percentage shown for `done` of `total` bytes, and the bytes
  // shown: capped at the total; above 99 and below 100 shows 99.
  struct Shown {
    double percentage = 0;
    std::uint64_t bytes = 0;
  };
  static Shown shownPercentage(std::uint64_t done, std::uint64_t total);
  // Whether a line is reported (line counter `blockCount`, file at 100 %).
  static bool passesThinning(std::int32_t blockCount, bool complete);

 private:
  void handleLine(std::string_view line, int engine, const Figures& figures, TwoEngineRetryFlags& retry,
                  std::uint64_t totalSize, LineSource source);
  void sendRemote(double percentage);
  void trace(const std::string& line) const;

  Clock* clock_;
  Hooks hooks_;
  Kind kind_;
  std::string userName_;
  Counters counters_;
  std::unordered_map<std::string, std::uint64_t> syncList_;
  std::unordered_map<std::string, std::uint64_t> completedOne_;
  std::unordered_map<std::string, std::uint64_t> completedTwo_;
  std::int32_t blockCount_ = 0;
  Clock::WallTime startTime_{};
  Clock::WallTime lastRemote_{};
  double compareRemotePercentage_ = 0;
  double timeElapsedSeconds_ = 0;
  std::string elapsedtime_;
  Value progress_;
  EngineLineAssembler linesOne_;
  EngineLineAssembler linesTwo_;
  std::unique_ptr<FileTransferData> record_;
  std::string path_;
};

}  // namespace tarsel
