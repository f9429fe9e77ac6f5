/*
 * Runs the engine as a process to list or search an account's files, and turns its text into
 * entries for a delegate. Both controllers follow one path: build the arguments, start a
 * CommandSearchRun, parse each chunk of lines as it comes, then handle the remaining text in
 * finished() and report the end. The executable, root, key and delegate belong in place before
 * startSearch(). Entries also gather in a mutex-guarded list that is emptied after a successful
 * end. listFolder() wraps the first controller into a blocking call.
 */
#include "daemon/database/search/OlderAccountSearch.h"

#include <condition_variable>

#include "daemon/database/search/SearchOutput.h"
#include "daemon/database/server/EngineSearchText.h"
#include "foundation/engine/EngineCommand.h"
#include "foundation/proxy/ProxyController.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/runtime/RequireClock.h"
#include "foundation/runtime/RequireService.h"

namespace tarsel {

namespace {

// Runs inside the constructors' initializer lists; command_ is declared after services_, so the
// services read here are already in place.
std::unique_ptr<CommandSearchRun> makeRun(const CommandSearchServices& services) {
  Clock& clock = requireClock(services.clock, "OlderAccountSearch");
  return std::make_unique<CommandSearchRun>(clock, requireService(services.spawner, "OlderAccountSearch", "a spawner"));
}

void append(Value& list, const Value& entries) {
  for (const Value& e : entries.array()) list.push(e);
}

}  // namespace

// --- RSyncSearchController --------------------------------------------------------------------

RSyncSearchController::RSyncSearchController(ClientUser user, CommandSearchServices services)
    : user_(std::move(user)), services_(std::move(services)), command_(makeRun(services_)) {}

// The handlers hold a bare `this`. Clearing the delegate first lets later callbacks find none, and
// the run is then dropped while the mutex and the list it may still touch exist.
RSyncSearchController::~RSyncSearchController() {
  delegate_ = nullptr;
  command_.reset();
}

Value RSyncSearchController::fileList() const {
  MutexLock lock(mu_);
  return fileList_;
}

// The root supplies the slash after the module name: root "/docs/" and key "a" for user u on host
// h end in "u@h::mervo/docs/a". An empty route host falls back to the account's server.
std::vector<std::string> RSyncSearchController::searchArguments() const {
  const std::string host = route_.host.empty() ? user_.VexloServerIP() : route_.host;
  using E = EngineOption;
  return EngineCommand()
      .add({E::DryRun, E::Recursive, E::Verbose, E::Times})
      .add(E::Timeout, "90")
      .add({E::Progress, E::BlockSize})
      .add(E::Port, std::to_string(route_.port))
      .add(user_.UserName() + "@" + host + "::mervo" + rootPath_ + searchKey_);
}

void RSyncSearchController::startSearch() {
  cancelled_ = false;
  CommandSearchRun::Spec spec =
      CommandSearchRun::searchSpec(executorPath_, searchArguments(), false, user_.UserName(), "", user_.Password(),
                                   user_.VexloServerIP(), user_.serverIP(), services_.environment);
  searchFolderPath_ = spec.chunkFolder;
  spec.runAs = runAs_;
  CommandSearchRun::Handlers handlers;
  handlers.chunkLines = [this](const std::vector<std::string>& lines) { searchFileInOutput(lines); };
  handlers.finished = [this](const std::string& output, const std::string& errors) { finished(output, errors); };
  // Set before the start, because finished() may run on the executer's thread before start()
  // returns; a later true would overwrite its false.
  running_ = true;
  if (!command_->start(std::move(spec), std::move(handlers))) {
    running_ = false;
    if (auto* d = delegate_.load()) d->searchDidFailWithError("The search folder cannot be used", *this);
    return;
  }
  if (auto* d = delegate_.load()) d->searchDidStart(*this);
}

// Serves both the chunks and the remainder passed on by finished(). No value from flatEntries
// means the parse was cancelled, while an empty list stays silent. The parse reads searchKey_, so
// the key must not change during a search.
void RSyncSearchController::searchFileInOutput(const std::vector<std::string>& lines) {
  auto* d = delegate_.load();
  const auto entries = searchoutput::flatEntries(lines, searchKey_, "", cancelled_);
  if (!entries) {
    if (d) d->searchDidCancel(*this);
    return;
  }
  if (entries->size() == 0) return;
  if (d) d->searchDidReceiveData(*entries, *this);
  // Locked only after the delegate call, so a delegate may call fileList(), which takes the same
  // mutex.
  MutexLock lock(mu_);
  append(fileList_, *entries);
}

// The error text is tested in lower case, so "Error:" counts too. A failure skips the last parse
// and keeps the entries gathered so far. On success the list is emptied after the delegate call,
// so a delegate that wants fileList() must read it during that call.
void RSyncSearchController::finished(const std::string& output, const std::string& errors) {
  auto* d = delegate_.load();
  if (enginesearch::lower(errors).find("error:") != std::string::npos) {
    if (d) d->searchDidFailWithError(errors, *this);
    running_ = false;
    return;
  }
  searchFileInOutput(enginesearch::splitLines(output + "\n" + errors));
  running_ = false;
  if (d) d->searchDidFinishSuccessfully(*this);
  MutexLock lock(mu_);
  fileList_ = Value::makeArray();
}

void RSyncSearchController::cancelSearch() {
  cancelled_ = true;
  command_->setCancelled(true);
  command_->stopProcess();
}

std::optional<Value> RSyncSearchController::listFolder(const ClientUser& user, CommandSearchServices services,
                                                       const std::string& folder, std::string executable,
                                                       std::optional<ChildCredentials> runAs, Route route) {
  // Collects the batches until the search ends; the ends arrive on the
  // executer's thread.
  struct Waiter final : SearchControllerDelegateProtocol {
    void searchDidReceiveData(const Value& entries, SearchControllerBase&) override {
      MutexLock lock(mu);
      append(found, entries);
    }
    void searchDidFinishSuccessfully(SearchControllerBase&) override { end(true); }
    void searchDidFailWithError(const std::string&, SearchControllerBase&) override { end(false); }
    void searchDidCancel(SearchControllerBase&) override { end(false); }
    void end(bool ok) {
      MutexLock lock(mu);
      ended = true;
      succeeded = ok;
      cv.notify_all();
    }
    Mutex mu;
    std::condition_variable cv;
    bool ended TARSEL_GUARDED_BY(mu) = false;
    bool succeeded TARSEL_GUARDED_BY(mu) = false;
    Value found TARSEL_GUARDED_BY(mu) = Value::makeArray();
  } waiter;
  // Declared after the waiter for the sake of the return: the lock is released first, then the
  // search ends its run, and the waiter it reports to goes last.
  RSyncSearchController search(user, std::move(services));
  search.setDelegate(&waiter);
  search.setExecutorPath(std::move(executable));
  search.setRunAs(std::move(runAs));
  search.setRoute(std::move(route));
  search.setPathRoot(folder);
  search.setSearchKey("");
  search.startSearch();
  // Locked only after startSearch(): a start that fails calls end() on this very thread, which
  // needs the mutex. The wait then returns at once because `ended` is already true.
  MutexLock lock(waiter.mu);
  waiter.cv.wait(lock.native(), [&] {
    waiter.mu.assertHeld();
    return waiter.ended;
  });
  if (!waiter.succeeded) return std::nullopt;
  return waiter.found;
}

std::optional<Value> RSyncSearchController::listFolder(const ClientUser& user, CommandSearchServices services,
                                                       const std::string& folder, std::string executable,
                                                       std::optional<ChildCredentials> runAs) {
  return listFolder(user, std::move(services), folder, std::move(executable), std::move(runAs), Route{});
}

// --- VexloSearchController --------------------------------------------------------------------

VexloSearchController::VexloSearchController(CommandSearchServices services)
    : services_(std::move(services)), command_(makeRun(services_)) {}

VexloSearchController::~VexloSearchController() {
  delegate_ = nullptr;
  command_.reset();
}

// The details are loaded before proxy_ is replaced. From then on searchArguments() uses this
// proxy's argument instead of the empty-proxy option.
void VexloSearchController::setProxyObjectWithSettingsFile(const std::string& path) {
  auto proxy = std::make_shared<daemon::ProxyController>(
      [](const std::string& text) { return MervoExtension::decryptedString(text); });
  proxy->initWithProxyDetailsFilePath(path);
  proxy_ = std::move(proxy);
}

Value VexloSearchController::fileList() const {
  MutexLock lock(mu_);
  return fileList_;
}

// The slash after the module name is part of the literal here, so root "docs/" and key "a" for
// user "Ann" on host h end in "ann@h::mervo/docs/a". user_ must not be null.
std::vector<std::string> VexloSearchController::searchArguments() const {
  using E = EngineOption;
  return EngineCommand()
      .add(E::Timeout, "900")
      .add({E::XmlOutput, E::Encode, E::Search})
      .addIf(searchInTrash_, E::Trash)
      .add(proxy_ ? proxy_->proxyArgument() : engineOption(E::EmptyProxy))
      .add(E::PasswordFile, user_->EncodedPwd())
      .add(E::PrivateKey, user_->EncodedPrivKey())
      .add(user_->Port())
      .add(enginesearch::lower(user_->UserName()) + "@" + user_->VexloServerIP() + "::mervo/" + rootPath_ + searchKey_);
}

void VexloSearchController::startSearch() {
  running_ = true;
  cancelled_ = false;
  CommandSearchRun::Spec spec =
      CommandSearchRun::searchSpec(executorPath_, searchArguments(), true, user_->UserName(), user_->EncodedPwd(), "",
                                   user_->VexloServerIP(), user_->serverIP(), services_.environment);
  searchFolderPath_ = spec.chunkFolder;
  CommandSearchRun::Handlers handlers;
  handlers.chunkLines = [this](const std::vector<std::string>& lines) { parseSearchOutput(lines); };
  handlers.finished = [this](const std::string& output, const std::string& errors) { finished(output, errors); };
  if (!command_->start(std::move(spec), std::move(handlers))) {
    running_ = false;
    if (auto* d = delegate_.load()) d->searchDidFailWithError("The search folder cannot be used", *this);
    return;
  }
  if (auto* d = delegate_.load()) d->searchDidStart(*this);
}

void VexloSearchController::parseSearchOutput(const std::vector<std::string>& lines) {
  const Value entries = searchoutput::itemEntries(lines, false);
  if (auto* d = delegate_.load()) d->searchDidReceiveData(entries, *this);
  MutexLock lock(mu_);
  append(fileList_, entries);
}

// The remainder is parsed before the error test, so items that came ahead of a failure still reach
// the delegate. The error mark is matched in its exact case. A failure keeps the list; a success
// empties it after the delegate call.
void VexloSearchController::finished(const std::string& output, const std::string& errors) {
  auto* d = delegate_.load();
  parseSearchOutput(enginesearch::splitLines(output + "\n" + errors));
  running_ = false;
  if (errors.find("kovra error:") != std::string::npos) {
    if (d) d->searchDidFailWithError(errors, *this);
    return;
  }
  if (d) d->searchDidFinishSuccessfully(*this);
  MutexLock lock(mu_);
  fileList_ = Value::makeArray();
}

// The item parse does not look at cancelled_, which here only answers searchWasCancelled(); the
// run is told of the cancel separately.
void VexloSearchController::cancelSearch() {
  cancelled_ = true;
  command_->setCancelled(true);
  command_->stopProcess();
}

}  // namespace tarsel
