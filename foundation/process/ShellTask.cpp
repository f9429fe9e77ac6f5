/*
 * Turns the first word of a command into a program path and runs it without a shell. The
 * synchronous call pumps both pipes on the caller's thread until they end; the asynchronous one
 * spawns directly and leaves the child to a detached thread. Both go through resolveProgram first,
 * so an unknown name fails before a process is made.
 */
#include "foundation/process/ShellTask.h"

#include <unistd.h>

#include <thread>

#include "foundation/process/ProcessRun.h"
#include "foundation/process/TextDecoding.h"

namespace tarsel {

namespace {

constexpr const char* kSystemFolders[] = {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};

}  // namespace

Result<std::string> ShellTask::resolveProgram(const std::string& program) {
  if (program.empty()) return Status::error("empty command", EINVAL);
  // A path is not checked here; a wrong one shows up when the start fails.
  if (program.find('/') != std::string::npos) return program;
  // The first executable hit wins: "ls" is tried as /usr/local/bin/ls, then as /usr/bin/ls, and so
  // on.
  for (const char* folder : kSystemFolders) {
    std::string candidate = std::string(folder) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Status::error("no program named " + program + " in the system folders", ENOENT);
}

Result<SpawnRequest> ShellTask::taskForShellCommand(const Command& command) {
  if (command.empty()) return Status::error("empty command", EINVAL);
  auto program = resolveProgram(command[0]);
  if (!program) return program.status();
  SpawnRequest request;
  request.executable = *program;
  request.arguments.assign(command.begin() + 1, command.end());
  request.stdinSpec = StdioSpec::null();
  return request;
}

std::optional<std::string> ShellTask::executeShellCommandSynchronously(const Command& command, Clock& clock,
                                                                       Spawner& spawner) {
  if (command.empty()) return std::nullopt;
  auto program = resolveProgram(command[0]);
  if (!program) return std::nullopt;
  ProcessRunSpec runRequest;
  // Here the program stays in element 0 and is replaced by its path, whereas a SpawnRequest keeps
  // it apart from the arguments.
  runRequest.arguments = command;
  runRequest.arguments[0] = *program;
  runRequest.pipeStdout = true;
  runRequest.pipeStderr = true;
  ProcessRun run(spawner, clock);
  if (!run.start(runRequest)) return std::nullopt;
  // Both streams land in one text, in the order they arrive.
  std::string output;
  run.pumpPipes([&output](OutputStream, std::string_view bytes) { output.append(bytes); });
  // The check needs the whole text, as a character may be split between two chunks.
  if (!isValidUtf8(output)) return std::nullopt;
  return output;
}

Status ShellTask::executeShellCommandAsynchronously(const Command& command, Spawner& spawner) {
  auto request = taskForShellCommand(command);
  if (!request) return request.status();
  request->stdoutSpec = StdioSpec::inherit();
  request->stderrSpec = StdioSpec::inherit();
  auto child = spawner.spawn(*request);
  if (!child) return child.status();
  // The child outlives this call: a detached waiter owns it until it ends,
  // so it is reaped and never killed for being let go.
  std::thread([owned = std::move(child).value()]() mutable { owned->waitForExit(); }).detach();
  return Status::ok();
}

}  // namespace tarsel
