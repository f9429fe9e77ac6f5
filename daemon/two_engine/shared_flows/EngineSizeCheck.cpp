/*
 * Measures how much an engine's source list would send to the account's module and, when that
 * exceeds the free quota, shortens the list. The calls share no state but the files on disk:
 * measure() fills the request, increment and size files, measuredMiB() turns the size file into a
 * number, and fitToQuota() compares it with the quota and lets trim() rewrite the source list from
 * the other two. They are therefore made in that order, with the same set of files. Trouble with a
 * single file is traced and the work goes on.
 */
#include "daemon/two_engine/shared_flows/EngineSizeCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "daemon/two_engine/rsync_protocol/RsyncOperationRules.h"
#include "foundation/engine/EngineCommand.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/files/UniqueFd.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/process/Spawner.h"

namespace tarsel {

namespace fs = std::filesystem;
namespace ro = rsync_operation;

namespace {

// 64 MiB, the limit passed for each list read into memory, whether it comes from the caller's
// files or from a user's run.
constexpr std::size_t kListCap = 64u << 20;

// The module destination: "user@host::mervo", then the folder without its
// outer slashes ("/" is the module's top).
std::string moduleDestination(const EngineSizeCheck::Run& run) {
  // With account "u" and host "h", the folder "/a/b/" gives "u@h::mervo/a/b", while "/" or an
  // empty folder gives "u@h::mervo" with no slash at the end.
  std::string folder = run.destination;
  while (!folder.empty() && folder.front() == '/') folder.erase(folder.begin());
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  std::string d = run.account + "@" + run.host + "::mervo";
  if (!folder.empty()) d += "/" + folder;
  return d;
}

// lstat does not follow a link, so a symbolic link counts as not regular even when it points to a
// regular file.
bool isRegularFile(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

EngineSizeCheck::EngineSizeCheck(Spawner& spawner, std::function<void(const std::string&)> trace)
    : spawner_(spawner), trace_(std::move(trace)) {}

void EngineSizeCheck::trace(const std::string& line) const {
  if (trace_) trace_(line);
}

std::vector<std::string> EngineSizeCheck::arguments(const Run& run, const std::string& sourceList) {
  using E = EngineOption;
  return EngineCommand()
      .add({E::Verbose, E::Times, run.engineOne ? E::EngineOneSize : E::EngineTwoSize, E::Compress, E::Inplace})
      .add(E::Port, run.port)
      .add(E::Timeout, "90")
      .add({E::BlockSize, E::Progress, E::Relative})
      .add(E::FilesFrom, sourceList)
      .add(E::Root)
      .add(moduleDestination(run));
}

bool EngineSizeCheck::measure(const Run& run, const Files& files) const {
  // Emptied before anything can return, so that results of an earlier run are not taken for this
  // one's. An empty path means the caller does not want that file.
  for (const std::string* path : {&files.requestList, &files.incrementList, &files.sizeFile}) {
    if (path->empty()) continue;
    if (auto st = writeFileAtomically(*path, "", 0600); !st) trace("Size file " + *path + ": " + st.message());
  }
  if (!isRegularFile(files.source)) {
    trace("The size run is not made: the engine's source list does not exist");
    return false;
  }
  SpawnRequest req;
  req.executable = run.executable;
  req.arguments = arguments(run, files.source);
  req.environment = run.environment.with({{"RSYNC_PASSWORD", run.password}});
  req.workingDirectory = run.workingDirectory;
  req.runAs = run.runAs;
  req.dieWithParent = true;
  // A user's size run cannot enter the daemon's folders: its list reaches it
  // as a descriptor, and it writes its files into a folder of its own inside
  // them, which it is handed as its working folder.
  UniqueFd list, folder;
  std::string lent;
  if (run.runAs && !run.workingDirectory.empty()) {
    // One folder per engine keeps the two engines' size runs apart. What an earlier run left is
    // removed first, because mkdir fails on an existing name and the run is then refused.
    lent = run.workingDirectory + (run.engineOne ? "/SizeRunA" : "/SizeRunB");
    (void)removeTreeWithoutLinks(lent);
    list.reset(::open(files.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (::mkdir(lent.c_str(), 0700) == 0) folder.reset(::open(lent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The owner is changed through the open descriptor, so it applies to the very folder the child
    // is handed, whatever its path names by then.
    if (!list.valid() || !folder.valid() || ::fchown(folder.get(), run.runAs->uid, run.runAs->gid) != 0) {
      trace("The size run is not made: its list or working folder could not be prepared");
      (void)removeTreeWithoutLinks(lent);
      return false;
    }
    // The arguments are built again because the list's path differs: the child reads descriptor 3
    // and works in descriptor 4, the numbers given in inheritedFds. Both sides must change
    // together.
    req.arguments = arguments(run, "/dev/fd/3");
    req.inheritedFds = {{list.get(), 3}, {folder.get(), 4}};
    req.workingDirectory = "/dev/fd/4";
  }
  // The password is in the environment only: the traced line has none.
  std::string line = "\"" + run.executable + "\"";
  for (const auto& a : req.arguments) line += " " + a;
  trace(line);
  auto child = spawner_.spawn(req);
  if (!child) {
    trace("The size run did not start: " + child.status().message());
    return false;
  }
  // The exit result is not looked at: true from here on means that a run was made and has ended,
  // not that it succeeded.
  child.value()->waitForExit();
  // The engine's own names in its working folder, taken to the caller's.
  const std::string suffix = run.engineOne ? "A.txt" : "B.txt";
  const std::pair<const char*, const std::string*> outputs[] = {
      {"List", &files.requestList}, {"IncList", &files.incrementList}, {"Size", &files.sizeFile}};
  if (!lent.empty()) {
    // What the user's run wrote is read without following a link and copied
    // to the caller's names; its folder goes.
    for (const auto& [kind, target] : outputs) {
      if (target->empty()) continue;
      auto text = readUntrustedFile(lent + "/ApplicationFilePathInteractiveBackup" + kind + suffix, kListCap);
      // An output that cannot be read is passed over, and the caller's file stays as it was
      // emptied above.
      if (!text) continue;
      if (auto st = writeFileAtomically(*target, *text, 0600); !st) trace("Size file " + *target + ": " + st.message());
    }
    (void)removeTreeWithoutLinks(lent);
    return true;
  }
  for (const auto& [kind, target] : outputs) {
    if (target->empty() || run.workingDirectory.empty()) continue;
    const std::string written = run.workingDirectory + "/ApplicationFilePathInteractiveBackup" + kind + suffix;
    // Nothing to move when the caller already uses the engine's own name, or when the engine wrote
    // no such file.
    if (written == *target || !isRegularFile(written)) continue;
    if (std::rename(written.c_str(), target->c_str()) != 0) trace("Size file " + *target + " not taken from the run");
  }
  return true;
}

double EngineSizeCheck::measuredMiB(const Files& files) {
  auto size = readWholeFile(files.sizeFile, 4096);
  return size ? ro::sizeInMiB(*size) : 0;
}

EngineSizeCheck::Verdict EngineSizeCheck::verdict(double sizeMiB, double available) {
  // A quota of 10.5 rounds to 11: a size of 10.8 fits, 11 is at the limit and 11.2 is trimmed. A
  // quota of 10.4 rounds to 10, so a size of 10.2 is trimmed.
  const double rounded = std::round(available);
  if (rounded > sizeMiB) return Verdict::Fits;
  if (sizeMiB > rounded) return Verdict::Trimmed;
  return Verdict::AtLimit;
}

std::size_t EngineSizeCheck::trim(const Files& files, double& available) const {
  auto list = readWholeFile(files.requestList, kListCap);
  auto inc = readWholeFile(files.incrementList, kListCap);
  // A list that could not be read counts as empty. Sizes are asked of the disk at this moment, and
  // a path whose size cannot be had is reported as having none.
  auto cut = ro::trimToQuota(list ? *list : "", inc ? *inc : "", available,
                             [](const std::string& p) -> std::optional<std::uint64_t> {
                               std::error_code ec;
                               const auto size = fs::file_size(p, ec);
                               if (ec) return std::nullopt;
                               return size;
                             });
  std::string text;
  // Newlines go between entries only, with none after the last; when nothing is kept the source
  // list becomes empty.
  for (std::size_t i = 0; i < cut.kept.size(); ++i) text += (i ? "\n" : "") + cut.kept[i];
  if (auto st = writeFileAtomically(files.source, text, 0600); !st) trace("Source list not cut: " + st.message());
  available = cut.available;
  return cut.dropped;
}

EngineSizeCheck::Outcome EngineSizeCheck::fitToQuota(const Files& files, double sizeMiB, double available) const {
  Outcome out;
  out.sizeMiB = sizeMiB;
  out.verdict = verdict(sizeMiB, available);
  out.available = available;
  // trim() lowers the quota itself through the reference, so the size is subtracted only for a
  // list left whole. At the limit, 10.5 less 11 leaves -0.5.
  if (out.verdict == Verdict::Trimmed) out.dropped = trim(files, out.available);
  else out.available -= sizeMiB;
  return out;
}

// The two optionals answer different questions: an empty outer one forbids starting an engine, an
// empty inner one means the daemon's own rights. Callers must test the outer one first. Without an
// account source, a root daemon treats the profile's user as unknown.
std::optional<std::optional<ChildCredentials>> EngineSizeCheck::profileRights(
    const Accounts* accounts, const std::string& profile, const std::function<void(const std::string&)>& trace) {
  // A daemon that is not root runs everything with its own rights already.
  if (::geteuid() != 0) return std::optional<ChildCredentials>{};
  const auto account = accounts ? accounts->byName(profile) : std::nullopt;
  if (!account) {
    if (trace) trace("No local user for the profile " + profile + ": no engine is started for it");
    return std::nullopt;
  }
  if (account->uid == 0) return std::optional<ChildCredentials>{};  // root's own profile
  return std::optional<ChildCredentials>{ChildCredentials::forUser(account->uid, account->gid, account->name)};
}

}  // namespace tarsel
