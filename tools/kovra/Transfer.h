#pragma once
// kovra's modes. Each returns the process's exit status.

#include <string>

#include "tools/kovra/Command.h"
#include "tools/kovra/Faults.h"
#include "tools/kovra/Output.h"

namespace kovra {

// Exit statuses, in the style of the engine family kovra stands in for.
enum Exit : int {
  kOk = 0,
  kUsage = 1,
  kCritical = 5,
  kConnection = 10,
  kCancelled = 20,
  kPartial = 23,
};

struct Context {
  const Command& cmd;
  const Faults& faults;
  Output& out;
  Control& control;
  std::string serverRoot;
};

// The connection to the server of `remote`, with the faults that make it fail:
// kOk, or the exit status after the failure's messages.
int connectToServer(Context& ctx, const Remote& remote);
// Lists the entries under `source` in flat lines ("-n").
int listFlat(Context& ctx, const std::string& source);
// Copies the files of --files-from= (relative to the source folder) to the server.
int backup(Context& ctx, const std::string& sourceBase, const std::string& destination);
// The size run ("-j" engine one, "-J" engine two): what the list would send
// to the destination, written into the working folder as
// "ApplicationFilePathInteractiveBackup{List,IncList,Size}{A,B}.txt" (the
// entries to send and those already there with the same size, separated by
// carriage returns; the bytes to send). Nothing is sent.
int sizeRun(Context& ctx, const std::string& sourceBase, const std::string& destination, bool engineTwo);
// Brings the files of --files-from= (relative to the server location) back into `location`.
int restore(Context& ctx, const std::string& source, const std::string& location);
// Lists the server files under `source` whose names match --search=.
int search(Context& ctx, const std::string& source);
// --create-link: one link per line of the list (a de-duplicating line, the
// link separator, then "target$version$repo$fromRepo").
int createLinks(Context& ctx, const std::string& destination);
// --dedup-check: per de-duplicating line, SUCCESS when the server tree holds
// a file of that checksum (the file is then placed at the line's path too),
// else FAILURE; the answer records go to OUT.
int dedupCheck(Context& ctx, const std::string& destination);

}  // namespace kovra
