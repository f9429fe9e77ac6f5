/*
 * Builds the argument list of an engine search, runs it through the command executer and sorts
 * what comes back. startSearch binds the output object to handlers, and start prepares the chunk
 * folder before it launches the engine. During the run readOutPut delivers lines from the chunk
 * files; at the end vexloTaskFinished delivers the remaining text, which a controller can put
 * through finishSearch and tellEnd. The executer's thread reads chunkFolder_ and handlers_, so
 * start sets them before the launch.
 */
#include "daemon/database/search/CommandSearchRun.h"

#include <sys/stat.h>

#include <filesystem>

#include "daemon/database/search/SearchOutput.h"
#include "daemon/database/server/EngineSearchText.h"
#include "foundation/engine/EngineCommand.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel {

namespace fs = std::filesystem;

// Roads are tried in the order rsync protocol, snapshot, folder version, trash, plain folder.
// Snapshot needs a de-duplicating account and gives way to a folder version or trash; a folder
// version also wins over trash.
std::vector<std::string> commandSearchArguments(const CommandSearchRoad& r) {
  using E = EngineOption;
  const bool files = r.outputAndErrorFiles.has_value();
  EngineCommand c;
  if (!r.executable.empty()) c.add(r.executable);
  // The output and error files of a search that writes its own.
  auto outputFiles = [&] {
    if (files) c.add(E::OutputFile, r.outputAndErrorFiles->first).add(E::ErrorFile, r.outputAndErrorFiles->second);
  };
  auto account = [&](bool device) {
    c.add(E::PasswordFile, r.encodedPassword).add(E::PrivateKey, r.encodedPrivateKey).addIf(device, E::DeviceId, r.deviceId);
  };
  auto location = [&] {
    // User "Ann", server "srv", root "pc/docs/" and key "x" give "ann@srv::home/pc/docs/x": the
    // name is lower-cased, and root and key are joined with nothing between them.
    c.add(r.port).add(enginesearch::lower(r.userName) + "@" + r.vexloServerIP + "::home/" + r.rootPath + r.searchKey);
  };
  auto criteria = [&] { c.addIf(r.searchCriteria, E::SearchCriteria, "2"); };
  // This road keeps the user name's case and puts nothing between "::mervo" and the root path, so
  // a slash wanted there must come with the path. Output files raise the timeout from 90 to 900.
  if (!r.vexlo) {
    c.add({E::DryRun, E::Recursive, E::Verbose, E::Times}).add(E::Timeout, files ? "900" : "90");
    c.add({E::Progress, E::BlockSize});
    if (files) c.add(E::XmlOutput);
    outputFiles();
    return c.add(r.port).add(r.userName + "@" + r.vexloServerIP + "::mervo" + r.rootPath + r.searchKey);
  }
  if (r.dedup && r.snapshot && !r.folderVersionRestore && !r.trash) {
    c.add(E::Timeout, "900").add({E::All, E::XmlOutput, E::Encode, E::SnapshotSearch});
    c.add(E::SnapshotStartDate, "0").add(E::SnapshotEndDate, r.snapshotEndDate);
    outputFiles();
    c.add(r.proxy).add(E::CaseSensitive);
    account(true);
    location();
    return c;
  }
  c.add(E::Timeout, "900").add({E::CaseSensitive, E::XmlOutput, E::Encode, E::Search});
  if (r.folderVersionRestore) {
    c.add(E::File).add(E::PreviousVersions, std::to_string(r.folderVersion)).add(r.proxy);
    account(r.dedup);
    outputFiles();
  } else if ((r.dedup && r.trash) || (!r.dedup && r.plainTrash)) {
    // A de-duplicating account gets here by trash, another account by plainTrash; the flag of the
    // wrong kind leads to the plain road.
    c.add(E::Trash).add(r.proxy);
    if (r.dedup) criteria();
    outputFiles();
    account(r.dedup);
  } else {
    c.add(r.proxy);
    if (r.dedup) criteria();
    account(r.dedup);
    c.addIf(r.fileOption, E::File);
    outputFiles();
  }
  location();
  return c;
}

CommandSearchRun::Spec CommandSearchRun::searchSpec(std::string executable, std::vector<std::string> arguments,
                                                    bool vexlo, const std::string& userName,
                                                    const std::string& encodedPassword,
                                                    const std::string& storedPassword, std::string vexloServerIP,
                                                    std::string serverIP,
                                                    const std::optional<Environment>& environment) {
  Spec spec;
  spec.executable = std::move(executable);
  spec.arguments = std::move(arguments);
  spec.vexloServerIP = std::move(vexloServerIP);
  spec.serverIP = std::move(serverIP);
  spec.chunkFolder = searchRefFolder(userName);
  // Filled in either case, so the rsync branch can dereference it. It is a copy, which keeps the
  // password variable out of the caller's environment.
  spec.environment = environment ? *environment : Environment::current();
  if (vexlo) {
    spec.password = encodedPassword;
  } else {
    // The stored password, unscrambled, for this engine alone.
    spec.environment->set("RSYNC_PASSWORD", MervoExtension::decryptedString(storedPassword));
  }
  return spec;
}

CommandSearchRun::CommandSearchRun(Clock& clock, Spawner& spawner) : executer_(clock, spawner) {
  executer_.setDelegate(this);
}

CommandSearchRun::~CommandSearchRun() = default;

bool CommandSearchRun::prepareChunkFolder(const std::string& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  fs::create_directories(folder, ec);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  ::chmod(folder.c_str(), 0700);
  // remove_all never follows a link inside the folder.
  for (const auto& e : fs::directory_iterator(folder, ec)) fs::remove_all(e.path(), ec);
  return true;
}

std::string CommandSearchRun::searchRefFolder(const std::string& user) {
  // A name such as "a/b" would lead to a different folder, which the next run would then empty.
  // The "" returned here makes prepareChunkFolder, and so start, refuse.
  if (!isSinglePathComponent(user)) return "";
  return fs::path(fillPlaceholders(MVLocalizedString("SearchRefFilePath"), {user})).lexically_normal().string();
}

bool CommandSearchRun::start(Spec spec, Handlers handlers) {
  // Comes before any member changes, so a refused start leaves the earlier handlers and arguments
  // in place.
  if (!prepareChunkFolder(spec.chunkFolder)) return false;
  // A cancel set before start is dropped here; it has to come after.
  cancelled_ = false;
  chunkFolder_ = spec.chunkFolder;
  handlers_ = std::move(handlers);
  executer_.setCommandString(spec.executable);
  executer_.setCommandArguments(std::move(spec.arguments));
  executer_.setVexloServerIP(spec.vexloServerIP);
  executer_.setServerIP(spec.serverIP);
  executer_.setPassword(spec.password);
  executer_.setEnvironment(spec.environment ? std::move(*spec.environment) : Environment::current());
  executer_.setListingPath(spec.chunkFolder);
  executer_.setRunAs(spec.runAs);
  // Comes last, because from here on the executer's thread may call readOutPut, which reads the
  // members set above.
  executer_.performAsynchronousExecutionFor(2, spec.chunkFolder);
  return true;
}

std::optional<std::string> CommandSearchRun::startSearch(Spec spec, CommandSearchOutput& output, bool vexlo) {
  // Copied now because spec has been moved from by the time the message is built.
  const std::string folder = spec.chunkFolder;
  Handlers handlers;
  // Both handlers hold output by reference, so it must outlive their last call.
  handlers.chunkLines = [&output, vexlo](const std::vector<std::string>& lines) {
    if (vexlo)
      output.parseSearchOutput(lines);
    else
      output.searchFileInOutput(lines);
  };
  handlers.finished = [&output](const std::string& out, const std::string& errors) {
    output.commandSearchFinished(out, errors);
  };
  if (start(std::move(spec), std::move(handlers))) return std::nullopt;
  return "The search folder " + folder + " cannot be used";
}

CommandSearchRun::SearchEnd CommandSearchRun::finishSearch(
    CommandSearchOutput& output, bool vexlo, bool cancelled, const std::string& out, const std::string& errors,
    const std::function<bool(const std::string& lowerText, const std::string& errors)>& critical) {
  if (cancelled) return SearchEnd::Cancelled;
  const std::string joined = out + "\n" + errors;
  const auto lines = enginesearch::splitLines(joined);
  // Records are parsed before the critical check, so a failed storage-service search still hands
  // over what it found. The rsync road checks first and searches the lines only when both checks
  // pass.
  if (vexlo) output.parseSearchOutput(lines);
  if (critical(enginesearch::lower(joined), errors)) return SearchEnd::Failed;
  if (!vexlo) {
    // "Error: timed out" in the error text fails the search here; the same words in the normal
    // output do not, unless critical objects to them.
    if (enginesearch::lower(errors).find("error:") != std::string::npos) return SearchEnd::Failed;
    output.searchFileInOutput(lines);
  }
  return SearchEnd::Finished;
}

void CommandSearchRun::tellEnd(SearchEnd end, SearchControllerDelegateProtocol* delegate, SearchControllerBase& search,
                               const std::string& errors) {
  if (!delegate) return;
  switch (end) {
    case SearchEnd::Cancelled:
      delegate->searchDidCancel(search);
      break;
    case SearchEnd::Failed:
      delegate->searchDidFailWithError(errors, search);
      break;
    case SearchEnd::Finished:
      delegate->searchDidFinishSuccessfully(search);
      break;
  }
}

void CommandSearchRun::readOutPut(TSCommandExcecuter&) {
  const auto lines = searchoutput::takeChunkLines(chunkFolder_, cancelled_);
  // An empty batch makes no call, so the handler gets at least one line each time.
  if (!lines.empty() && handlers_.chunkLines) handlers_.chunkLines(lines);
}

void CommandSearchRun::vexloTaskFinished(TSCommandExcecuter& executer) {
  if (handlers_.finished) handlers_.finished(executer.outStr(), executer.errorStr());
}

}  // namespace tarsel
