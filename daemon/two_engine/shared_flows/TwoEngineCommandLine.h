#pragma once
// The engine command lines of the interactive two-engine manager, as one pure
// decision: the facts of one engine run in, the argument vector out (the
// executable first). Six kinds of operation, each with the order of an
// engine's first batch and the order of its later batches (a restart or a
// retry).
//
// Secrets: the key and password options name files and stay in the vector;
// the runner moves them (and a proxy with credentials) into its private
// argument file, never onto the command line. Traces use tracedCommandLine.
// Every path is one element: nothing here is ever handed to a shell.
//
// The rsync-protocol kinds (RsyncBackup, RsyncRestore) speak to the
// account's module "mervo": no output, key, password or throttle file; the
// bandwidth is a number at launch and the password reaches the engine only
// through its environment.
//
// The daemon's own runner (DirectRunner) has tables of its own in the same
// function: its rsync-protocol lines (RunnerRsyncBackup, RunnerRsyncRestore:
// "--errlog-from=", a fixed block size, the module "mervo" reached on
// "localhost" through the tunnel's accept port) and its storage-service lines
// (RunnerOnlineBackup .. RunnerRestore: the module "mervo", an empty proxy
// option kept except on a local backup, which names no proxy at all).
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/engine/EngineOption.h"

namespace tarsel::two_engine_command_line {

enum class Kind {
  OnlineBackup = 1,
  OnlineDedupBackup = 2,
  LocalBackup = 3,
  OnlineRestore = 4,
  OnlineDedupRestore = 5,
  LocalRestore = 6,
  RsyncBackup = 7,
  RsyncRestore = 8,
  // The daemon's own runner.
  RunnerRsyncBackup = 9,
  RunnerRsyncRestore = 10,
  RunnerOnlineBackup = 11,
  RunnerOnlineDedupBackup = 12,
  RunnerLocalBackup = 13,
  RunnerLocalDedupBackup = 14,
  RunnerRestore = 15,
};

// The kind from the manager's flags: restores first (local, then
// de-duplicating), then a local backup of either account type, then the
// de-duplicating online backup.
Kind kindOf(bool isRestore, bool isLocalBackup, bool isLocalRestore, bool isDedupAccount);

struct Facts {
  Kind kind = Kind::OnlineBackup;
  bool laterBatch = false;  // a restart or retry: the second order

  std::string executable;
  std::string engineListFile;    // the engine's SourceA / SourceB
  std::string outputFile;        // outputFileFor(work folder, batch)
  std::string errorFile;         // errorFileFor(work folder, batch)
  std::string throttleFile;      // the work folder's MVThrottle
  std::string cancelFile;        // the work folder's intCancel
  std::string temporaryFolder;   // the work folder, ending "/"; "": no temporary folder option
  std::string proxyArgument = engineOption(EngineOption::EmptyProxy);  // "--proxy=" when no proxy is set: dropped
  std::string privateKeyFile;
  std::string passwordFile;
  bool isDefaultKey = false;
  // Local operations only: the stored checksums of the key file and user
  // name match; otherwise the run goes without "--def-local=".
  bool checkSumsValid = true;
  std::string portOption;  // the account's whole "--port=…" option, unchanged
  // Rsync-protocol kinds: through the local tunnel (the module on
  // "localhost"), and the bandwidth limit of the launch ("--bwlimit=").
  bool tunnel = false;
  std::int64_t bandwidthLimit = 0;

  std::string userName;  // written lower-case
  std::string server;
  bool dedupAccount = false;  // account type 1 or 2

  // Backups.
  std::string destinationFolder;      // starts with "/"
  bool smallFilePhase = false;        // the Wi-Fi device's small-file batches
  std::string temporaryDestination;   // their staging folder
  std::string sourceFolder = "/";     // used when relativeOperation
  bool relativeOperation = true;
  bool seekId = false;                // de-duplicating online backups
  std::string nickName;               // de-duplicating online backups
  std::string deviceId;               // de-duplicating: the account's, or the restored backup's

  // Restores.
  std::optional<std::string> restoreBase;  // the batch's first line (kRootMarker: none)
  std::string restoreTarget;               // the local target folder
  std::string onlineNickName;              // de-duplicating restores
  bool isSearchRestore = false;
  bool isDedupTrashRestore = false;

  // The daemon's own runner.
  int engine = 1;        // its rsync-protocol lines: engine 1 writes the user lower-case
  bool encode = false;   // the account's private-key marker exists: "--encode"
  // This Mac backs up into a folder of its own (the multiple-Mac state says
  // so and the list is not empty): the destination gets the folder.
  bool multipleMac = false;
};

// The whole argument vector: the executable, then the kind's options.
std::vector<std::string> arguments(const Facts& facts);

// The batch number that ends a batch file's name ("File_12" → 12,
// "File_Wifi_0" → 0); none when the name does not end in "_<digits>".
std::optional<std::int64_t> batchNumberOfPath(std::string_view batchPath);
// A small-file batch (the Wi-Fi device's series, numbered on its own) has
// names of its own, so that it never shares a file with an ordinary batch
// of the same number that the other engine runs.
std::string outputFileFor(std::string_view workFolder, std::int64_t batch, bool smallFiles = false);
std::string errorFileFor(std::string_view workFolder, std::int64_t batch, bool smallFiles = false);

// The argument vector as a trace line: blanks between, every secret masked.
std::string tracedCommandLine(const std::vector<std::string>& arguments);

}  // namespace tarsel::two_engine_command_line
