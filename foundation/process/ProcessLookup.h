#pragma once
// Process lookup in the process table: whether a program runs, by its short
// name or by its executable and owner, and ending the processes of a program.
// Nothing here runs a shell or a tool: process ids come from the table (the
// real one reads /proc) and a process is checked against its executable again
// right before it is signalled.
//
// The short name is the kernel's command name of a process: the first 15
// bytes of its executable's file name on this system. A name longer than that
// matches processes whose short name equals its beginning.
//
// Every function is safe to call from any thread; none raises.

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tarsel {

class Accounts;
class ConsoleUser;
class ProcessTable;

// Length of the kernel's short process name.
inline constexpr std::size_t kShortProcessNameLength = 15;

// Stores the ids of every process whose short name equals `processName` in
// `pidArray` (room for `arraySize`), their number in `numberOfPIDs`.
// Returns 0 when at least one was found; -1 when none (a table that cannot be
// read holds none); -2 when an argument is missing or `arraySize` is 0; -5
// when more processes match than the array holds. `errorNumber` is set to 0.
int GetAllPIDsForProcessName(const ProcessTable& table, const char* processName, pid_t* pidArray, std::size_t arraySize,
                             std::size_t* numberOfPIDs, int* errorNumber = nullptr);

// The id of the one process with that short name; -1 when none or several.
pid_t GetPIDForProcessName(const ProcessTable& table, const char* processName);

// Number of processes whose executable file is named `executableName` exactly
// and whose user is `userName` (names from `accounts`).
int processIDsForUserName(const ProcessTable& table, const std::string& executableName, const std::string& userName,
                          const Accounts& accounts);

// Ids of the console user's processes whose short name equals `processName`
// (the table is searched up to 3 times while none is found); {-1} when nobody
// is logged in at the console.
std::vector<pid_t> processIDsForName(const ProcessTable& table, const std::string& processName, const ConsoleUser& consoleUser,
                                     const Accounts& accounts);

// Ids of the processes whose executable file is named `executableName`.
std::vector<pid_t> getAllProcessIDsWithName(const ProcessTable& table, const std::string& executableName);
// Sends SIGTERM to each of them, each id checked again against its executable
// just before; returns how many were signalled.
int killAllProcessesWithName(const ProcessTable& table, const std::string& executableName);

// Opens or creates the file (mode 0644) and takes an exclusive write lock on
// the whole of it without waiting. Returns 1 with the descriptor in `fd` on
// success, 0 otherwise (nothing left open).
int ChildLockfile(const char* path, struct flock* lock, int* fd);
// Releases the lock and closes the file; marks `fd` closed (-1). Returns 1, or
// -1 when the descriptor was already closed.
int cleanuplockfiles(struct flock* lock, int* fd);

}  // namespace tarsel
