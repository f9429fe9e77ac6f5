#pragma once
// CommandSearchRun: one engine search run by the command executer, the road
// of the search controllers that read the engine's output in chunk files:
// while the engine runs the executer writes complete output lines into files
// of the chunk folder, a file at a time, and says so; at the end the rest of
// the output and the error text come with the end call.
//
// The chunk folder is the account's own (mode 0700) and is emptied before a
// run, so a run never reads what an earlier one left. Options that carry a
// secret reach the engine only through its private argument file (the
// executer's process run sees to it); a variable meant for the engine alone
// (RSYNC_PASSWORD) goes into the engine's own environment.
//
// Threads: start and the stops from the controller's thread; the handlers
// are called on the executer's thread. Destroying the run stops the engine;
// no handler is called afterwards.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/database/search/SearchControllerDelegateProtocol.h"
#include "foundation/process/ChildCredentials.h"
#include "foundation/process/Environment.h"
#include "foundation/process/Spawner.h"
#include "foundation/process/TSCommandDelegate.h"
#include "foundation/process/TSCommandExcecuter.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

// What the older search controllers are given to run the engine.
struct CommandSearchServices {
  Clock* clock = nullptr;                  // required: a search refuses to run without one
  Spawner* spawner = nullptr;              // required: starts the engine
  std::optional<Environment> environment;  // the engine's base; the daemon's when none
};

// The values of a restore search, from which its options follow by road.
struct CommandSearchRoad {
  bool vexlo = true;           // NO: an older rsync-protocol account
  bool dedup = false;
  bool folderVersionRestore = false;
  bool trash = false;          // a trash restore of a de-duplicating account
  bool snapshot = false;       // a snapshot restore of a de-duplicating account
  bool fileOption = true;      // "--file" in the plain folder roads
  std::int64_t folderVersion = 0;
  std::string encodedPassword, encodedPrivateKey, deviceId, port, proxy, snapshotEndDate;
  std::string userName;        // the stored user name (as typed); the rsync road's user as it stands
  std::string vexloServerIP;   // the server; the rsync road's host
  std::string rootPath, searchKey;

  // The search that writes its own output and error files (the process-lib
  // road of the restore search): the engine first, the files' options in
  // each road, the rsync road with the engine's record output.
  std::string executable;      // "": the options alone
  std::optional<std::pair<std::string, std::string>> outputAndErrorFiles;
  bool searchCriteria = false;  // its rerun of a de-duplicating account: "--search-criteria=2"
  bool plainTrash = false;      // its trash restore of another account
};

// The options by road: folder versions, trash, snapshot, plain folders of
// de-duplicating and other accounts, and the rsync protocol. Every engine
// search of a restore's folders is built here.
std::vector<std::string> commandSearchArguments(const CommandSearchRoad& road);

// What a restore search controller does with the engine's output: a
// storage-service account's chunks are parsed as records, an rsync-protocol
// account's are searched for the key; the end brings the rest and the errors.
class CommandSearchOutput {
 public:
  virtual void parseSearchOutput(const std::vector<std::string>& lines) = 0;
  virtual void searchFileInOutput(const std::vector<std::string>& lines) = 0;
  virtual void commandSearchFinished(const std::string& output, const std::string& errors) = 0;

 protected:
  ~CommandSearchOutput() = default;
};

class CommandSearchRun final : private TSCommandDelegate {
 public:
  struct Spec {
    std::string executable;
    std::vector<std::string> arguments;  // without the executable
    std::string vexloServerIP;           // for the executer's retry on name errors
    std::string serverIP;
    std::string password;                // kept by the executer, never given to the engine
    std::optional<Environment> environment;  // the engine's; the daemon's when none
    std::string chunkFolder;
    // The ids the engine runs with for a user's search; nullopt keeps the daemon's.
    std::optional<ChildCredentials> runAs;
  };
  struct Handlers {
    // The lines of the chunk files written so far (read and removed).
    std::function<void(const std::vector<std::string>& lines)> chunkLines;
    // The end of the run: the rest of the output and the error text.
    std::function<void(const std::string& output, const std::string& errors)> finished;
  };

  CommandSearchRun(Clock& clock, Spawner& spawner);
  ~CommandSearchRun() override;
  CommandSearchRun(const CommandSearchRun&) = delete;
  CommandSearchRun& operator=(const CommandSearchRun&) = delete;

  // False (nothing started) when the chunk folder cannot be made ready.
  bool start(Spec spec, Handlers handlers);
  // A restore search's run, its output going to `output` by the account's
  // kind (`vexlo`). Nullopt when it runs, else the failure its delegate hears.
  std::optional<std::string> startSearch(Spec spec, CommandSearchOutput& output, bool vexlo);

  enum class SearchEnd { Cancelled, Failed, Finished };
  // The end of a restore search: unless it was cancelled, the rest of the
  // output (and the error text) goes to `output` by the account's kind; an
  // answer `critical` (given the lower-cased output and error text, and the
  // error text) finds fatal, or an "error:" of an rsync-protocol account,
  // fails the search. The controller tells its delegate what it came to.
  static SearchEnd finishSearch(
      CommandSearchOutput& output, bool vexlo, bool cancelled, const std::string& out, const std::string& errors,
      const std::function<bool(const std::string& lowerText, const std::string& errors)>& critical);
  // Tells `delegate` (when there is one) what the search came to.
  static void tellEnd(SearchEnd end, SearchControllerDelegateProtocol* delegate, SearchControllerBase& search,
                      const std::string& errors);
  // A search's run for an account: a storage-service account's password is
  // kept by the executer, an rsync-protocol account's stored password
  // (scrambled) goes unscrambled into the engine's own environment.
  static Spec searchSpec(std::string executable, std::vector<std::string> arguments, bool vexlo,
                         const std::string& userName, const std::string& encodedPassword,
                         const std::string& storedPassword, std::string vexloServerIP, std::string serverIP,
                         const std::optional<Environment>& environment);
  bool isRunning() const { return executer_.isRunning(); }
  // Chunk reading stops at the next file.
  void setCancelled(bool cancelled) { cancelled_ = cancelled; }
  // Ends the run silently: no end call follows.
  void stopProcess() { executer_.stopProcess(); }
  // Ends the run; its end call follows.
  void stopProcessForRestore() { executer_.stopProcessForRestore(); }
  // The options of the last start (for traces and tests).
  std::vector<std::string> arguments() const { return executer_.commandArguments(); }

  // Makes `folder` (and its parents) with mode 0700 and removes what it holds.
  static bool prepareChunkFolder(const std::string& folder);
  // The account's chunk folder ("SearchRefFilePath"), in its root-owned
  // folder; empty for a name that is not one path component.
  static std::string searchRefFolder(const std::string& user);

 private:
  void getOutput(const std::string&) override {}
  void getError(const std::string&) override {}
  void onTaskCompletion() override {}
  void readOutPut(TSCommandExcecuter& executer) override;
  void vexloTaskFinished(TSCommandExcecuter& executer) override;

  std::atomic<bool> cancelled_{false};
  std::string chunkFolder_;  // set before a start, read on the executer's thread
  Handlers handlers_;
  TSCommandExcecuter executer_;  // last: destroyed (and silenced) first
};

}  // namespace tarsel
