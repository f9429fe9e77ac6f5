#include "daemon/database/search/CommandSearchRun.h"

#include <sys/stat.h>

#include <filesystem>

#include "daemon/database/search/SearchOutput.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/PathComponent.h"

namespace tarsel {

namespace fs = std::filesystem;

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
  if (!isSinglePathComponent(user)) return "";
  return fs::path(fillPlaceholders(MVLocalizedString("SearchRefFilePath"), {user})).lexically_normal().string();
}

bool CommandSearchRun::start(Spec spec, Handlers handlers) {
  if (!prepareChunkFolder(spec.chunkFolder)) return false;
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
  executer_.performAsynchronousExecutionFor(2, spec.chunkFolder);
  return true;
}

void CommandSearchRun::readOutPut(TSCommandExcecuter&) {
  const auto lines = searchoutput::takeChunkLines(chunkFolder_, cancelled_);
  if (!lines.empty() && handlers_.chunkLines) handlers_.chunkLines(lines);
}

void CommandSearchRun::vexloTaskFinished(TSCommandExcecuter& executer) {
  if (handlers_.finished) handlers_.finished(executer.outStr(), executer.errorStr());
}

}  // namespace tarsel
