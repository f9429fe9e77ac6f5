/*
 * Turns the facts of one engine run into the ordered argument vector that starts it. arguments
 * first renders the common options into an Elements, then lets the builder for the run's kind pick
 * and order them, adding the source and destination paths. Only afterwards does it strike out
 * options that must not appear, by comparing whole strings, and put the executable in front. A
 * builder must therefore place the shared elements unchanged, or the later removal misses them.
 * The remaining functions name a batch's output and error files, read a batch number back from a
 * path and mask a vector for traces.
 */
#include "daemon/two_engine/shared_flows/TwoEngineCommandLine.h"

#include <algorithm>
#include <cctype>

#include "daemon/operations/engine/EngineCommandLine.h"
#include "foundation/engine/EngineOption.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/process/EngineArguments.h"
#include "foundation/utils/TextCase.h"

namespace tarsel::two_engine_command_line {

namespace {

using E = EngineOption;

// One option's text from the one option table ("--o=" + value, "--timeout=900").
std::string option(E which, std::string_view value = {}) { return engineOption(which, value); }

// The options that several builders share, each spelled once. arguments removes some of them again
// by equality with these same strings, so a builder that spells such an option by itself would
// escape the removal.
struct Elements {
  std::string out, err, bw, cancel, temp, files, key, pwd, def, port, proxy;
  std::string relative, addProgress, xmlOutput, encode, timeout, noVersions, encOpt, portable, type, trash,
      maskName, seekId;
};

// Renders every shared option whatever the kind is; the builders decide which ones take part.
// Nothing is left out here for an empty fact, so dropping an option is the work of a builder or of
// arguments.
Elements elementsOf(const Facts& f) {
  Elements e;
  e.out = option(E::OutputFile, f.outputFile);
  e.err = option(E::ErrorFile, f.errorFile);
  e.bw = option(E::BandwidthFile, f.throttleFile);
  e.cancel = option(E::CheckCancel, f.cancelFile);
  e.temp = option(E::TemporaryFolder, f.temporaryFolder);
  e.files = option(E::FilesFrom, f.engineListFile);
  e.key = option(E::PrivateKey, f.privateKeyFile);
  e.pwd = option(E::PasswordFile, f.passwordFile);
  // A key that is not the default is stated as "0" rather than by leaving the option out. Leaving
  // it out is a third case, which arguments produces when the checksums do not match.
  e.def = option(E::DefaultKey, f.isDefaultKey ? "1" : "0");
  // The port and proxy facts already hold a whole option, so they are copied and not passed
  // through the option table.
  e.port = f.portOption;
  e.proxy = f.proxyArgument;
  e.relative = option(E::Relative);
  e.addProgress = option(E::AddProgress);
  e.xmlOutput = option(E::XmlOutput);
  e.encode = option(E::Encode);
  e.timeout = option(E::Timeout, "900");
  e.noVersions = option(E::NoVersions);
  e.encOpt = option(E::EncryptedFileOption);
  e.portable = option(E::Portable);
  e.type = option(E::Type);
  e.trash = option(E::Trash);
  e.maskName = option(E::MaskName);
  e.seekId = option(E::SeekId);
  return e;
}

// There is no slash after "home", so a folder appended directly must bring its own: user "User1"
// on server "srv" with folder "/docs" gives "user1@srv::home/docs".
std::string remotePrefix(const Facts& f) { return lowercaseText(f.userName) + "@" + f.server + "::home"; }

// A missing base is not the marker. Both lead to "/" in restoreBase, but only the marker switches
// restoreRelative to the no-relative option.
bool isRootMarker(const std::optional<std::string>& base) {
  return base && *base == engine_command_line::kRootMarker;
}

// The restore's base folder: "/" for none or the root marker.
std::string restoreBase(const Facts& f) {
  if (!f.restoreBase || isRootMarker(f.restoreBase)) return "/";
  return *f.restoreBase;
}

std::string restoreRelative(const Facts& f) {
  return isRootMarker(f.restoreBase) ? option(E::NoRelative) : option(E::Relative);
}

// A de-duplicating account restores into a subfolder named after the online nickname: target "/r"
// and nickname "n1" give "/r/n1/". Other accounts use the target as it stands.
std::string restoreTarget(const Facts& f) {
  if (f.dedupAccount) return fillPlaceholders("%@/%@/", {f.restoreTarget, f.onlineNickName});
  return f.restoreTarget;
}

// Small-file batches go to the staging folder, all others to the real destination.
std::string backupFolder(const Facts& f) {
  return f.smallFilePhase ? f.temporaryDestination : f.destinationFolder;
}

// Serves both online backup kinds. The two orders hold the same elements and differ only in their
// places; the source root and the destination come last, in that sequence, because they are
// positional.
std::vector<std::string> onlineBackup(const Facts& f, const Elements& e) {
  const std::string root = f.relativeOperation ? f.sourceFolder : "/";
  std::string dest = remotePrefix(f);
  // An ordinary de-duplicating batch names only the module, as in "user1@srv::home"; nickname and
  // device id are passed as options further down. Its small-file batches still append the staging
  // folder.
  if (!(f.kind == Kind::OnlineDedupBackup && !f.smallFilePhase)) dest += backupFolder(f);
  std::vector<std::string> a;
  if (!f.laterBatch) {
    a = {e.out,   e.err,  e.bw,  e.proxy, e.relative, e.addProgress, e.xmlOutput, e.encode, e.timeout,
         e.temp,  e.port, e.key, e.pwd,   e.cancel,   e.files,       root,        dest};
  } else {
    a = {e.out,  e.err,   e.relative, e.addProgress, e.xmlOutput, e.encode, e.timeout, e.port, e.bw,
         e.proxy, e.key,  e.pwd,      e.cancel,      e.temp,      e.files,  root,      dest};
  }
  // These follow the positional paths in both orders, so they are appended and not worked into the
  // lists above.
  if (f.kind == Kind::OnlineDedupBackup) {
    if (f.seekId) a.push_back(e.seekId);
    a.push_back(option(E::NickName, f.nickName));
    a.push_back(option(E::DeviceId, f.deviceId));
  }
  return a;
}

// Both orders name the same folder twice, once in the remote destination and once as the portable
// destination, so the two must come from the same backupFolder result.
std::vector<std::string> localBackup(const Facts& f, const Elements& e) {
  const std::string folder = backupFolder(f);
  const std::string dest = remotePrefix(f) + folder;
  const std::string portableDest = option(E::PortableDestination, folder);
  std::vector<std::string> a;
  if (!f.laterBatch) {
    a = {e.out,    e.err,       e.bw,          e.proxy,       e.def,  e.relative, e.noVersions,
         e.encode, e.encOpt,    e.addProgress, e.xmlOutput,   e.portable, portableDest, e.temp,
         e.port,   e.key,       e.pwd};
    // A de-duplicating account runs without the cancel-file option. The list is built in pieces so
    // that the option, when present, still stands before the file list.
    if (!f.dedupAccount) a.push_back(e.cancel);
    a.insert(a.end(), {e.files, "/", dest});
  } else {
    // Only this later order honours relativeOperation and the source folder; the first batch reads
    // from "/" in every case. This order also carries the timeout option, which the first one
    // lacks, so the two are not mere permutations.
    const std::string root = f.relativeOperation ? f.sourceFolder : "/";
    a = {e.out,         e.err,       e.def,     e.encode, e.relative, e.noVersions, e.portable, e.encOpt, portableDest,
         e.addProgress, e.xmlOutput, e.timeout, e.port,   e.bw,       e.proxy,      e.key,      e.pwd};
    if (!f.dedupAccount) a.push_back(e.cancel);
    a.insert(a.end(), {e.temp, e.files, root, dest});
  }
  return a;
}

// The two orders differ only in whether the type option stands before or after the progress
// option; everything else is common and written once.
std::vector<std::string> onlineRestore(const Facts& f, const Elements& e) {
  std::vector<std::string> a{e.out, e.err, restoreRelative(f)};
  if (!f.laterBatch) a.insert(a.end(), {e.type, e.addProgress});
  else a.insert(a.end(), {e.addProgress, e.type});
  a.insert(a.end(), {e.xmlOutput, e.encode, e.temp, e.port, e.timeout, e.proxy, e.key, e.pwd, e.cancel, e.files,
                     fillPlaceholders("%@/%@", {remotePrefix(f), restoreBase(f)}), restoreTarget(f)});
  return a;
}

std::vector<std::string> dedupRestore(const Facts& f, const Elements& e) {
  std::vector<std::string> a{e.xmlOutput, e.out, e.err, e.port, e.addProgress, e.encode, e.key, e.pwd};
  // A search restore asks for the trash option on its first batch only, while a de-duplicating
  // trash restore asks for it on every batch.
  const bool trash = f.laterBatch ? f.isDedupTrashRestore : (f.isSearchRestore || f.isDedupTrashRestore);
  if (trash) a.push_back(e.trash);
  a.insert(a.end(), {e.temp, option(E::DeviceId, f.deviceId), e.type, e.cancel, e.files,
                     fillPlaceholders("%@/%@", {remotePrefix(f), restoreBase(f)}), restoreTarget(f)});
  return a;
}

// One order serves first and later batches. The only difference is the trash option, added for a
// later batch of a de-duplicating account's search restore.
std::vector<std::string> localRestore(const Facts& f, const Elements& e) {
  std::vector<std::string> a{e.out, e.err, restoreRelative(f), e.def};
  if (f.laterBatch && f.dedupAccount && f.isSearchRestore) a.push_back(e.trash);
  // Destination folder and base are joined without a separator, so the base needs its leading
  // slash: "/backup" and "/docs" end in "::home/backup/docs". With no base the path ends in
  // "/backup/".
  a.insert(a.end(), {e.encode, e.encOpt, e.maskName, e.portable, option(E::PortableDestination, f.destinationFolder),
                     e.addProgress, e.xmlOutput, e.temp, e.port, e.timeout, e.proxy, e.key, e.pwd, e.cancel,
                     e.files, remotePrefix(f) + f.destinationFolder + restoreBase(f), restoreTarget(f)});
  return a;
}

// The module path of an rsync-protocol run: "user@server::mervo" (or
// "user@localhost::mervo" through the tunnel) and one "/" before the folder,
// whatever slashes the folder came with ("mervoMac1" names no module).
std::string moduleLocation(const Facts& f, std::string_view folder) {
  // The user name keeps its case here, unlike in remotePrefix.
  std::string at = f.userName + "@" + (f.tunnel ? std::string("localhost") : f.server) + "::mervo/";
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  return at + std::string(folder);
}

// The two orders differ only in which of the bandwidth limit and the relative option comes first.
// The limit is a number in the option itself, so the throttle file of the shared elements is not
// used.
std::vector<std::string> rsyncBackup(const Facts& f, const Elements& e) {
  const std::string bw = option(E::BandwidthLimit, std::to_string(f.bandwidthLimit));
  const std::string dest = moduleLocation(f, f.destinationFolder);
  if (!f.laterBatch)
    return {option(E::Compress), option(E::Verbose), option(E::Times), option(E::Inplace), bw, e.relative, e.timeout,
            e.port, e.err, option(E::Progress), option(E::BlockSize), e.files, e.cancel, "/", dest};
  return {option(E::Compress), option(E::Verbose), option(E::Times), option(E::Inplace), e.relative, bw, e.timeout,
          e.port, e.err, option(E::Progress), option(E::BlockSize), e.files, e.cancel, "/", dest};
}

std::vector<std::string> rsyncRestore(const Facts& f, const Elements& e) {
  std::string base = f.restoreBase.value_or("/");
  // The base gets a closing slash, which in rsync's path rules means the folder's contents and not
  // the folder itself. No base gives "/", and "/docs" becomes "/docs/".
  if (base.empty() || base.back() != '/') base += '/';
  // Both orders are the same: a restore has no bandwidth, inplace or relative option.
  return {option(E::Compress), option(E::Verbose), option(E::Times), e.timeout, e.port, e.err, option(E::Progress),
          option(E::BlockSize), e.files, e.cancel, moduleLocation(f, base), f.restoreTarget};
}

// ----- The daemon's own runner -----

// Its rsync-protocol module location: one "/" between the module and the
// folder, whatever slashes the folder came with; the module alone for none.
std::string runnerModule(const std::string& user, const std::string& host, std::string_view folder) {
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  // No closing slash is written, unlike in moduleLocation, so callers that need one append it:
  // "/mac1" gives "user1@srv::mervo/mac1" and an empty folder gives "user1@srv::mervo".
  std::string at = user + "@" + host + "::mervo";
  if (!folder.empty()) at += "/" + std::string(folder);
  return at;
}

std::string runnerRsyncHost(const Facts& f) { return f.tunnel ? std::string("localhost") : f.server; }

std::vector<std::string> runnerRsyncBackup(const Facts& f, const Elements& e) {
  // Without a folder of its own for this Mac the backup goes to the module itself, which
  // runnerModule produces for an empty folder.
  const std::string folder = f.multipleMac ? f.destinationFolder : std::string();
  std::string dest;
  if (!f.laterBatch) {
    // A first start: engine one names the user lower-case, engine two as it stands.
    const std::string user = f.tunnel || f.engine != 1 ? f.userName : lowercaseText(f.userName);
    dest = runnerModule(user, runnerRsyncHost(f), folder);
  } else {
    // A restart: the module (and folder) with a closing "/"; through the
    // tunnel the user as it stands, else lower-case; without the tunnel a
    // de-duplicating account's folder is not named.
    const std::string user = f.tunnel ? f.userName : lowercaseText(f.userName);
    dest = runnerModule(user, runnerRsyncHost(f), f.tunnel || !f.dedupAccount ? folder : std::string()) + "/";
  }
  // The error file is passed through the error-log option here, not through the shared error
  // element that rsyncBackup uses.
  return {e.relative,
          option(E::CompressShort),
          option(E::Compress),
          option(E::Verbose),
          option(E::Times),
          option(E::Inplace),
          option(E::BandwidthLimit, std::to_string(f.bandwidthLimit)),
          e.timeout,
          e.port,
          option(E::ErrorLog, f.errorFile),
          option(E::Progress),
          option(E::BlockSize),
          e.files,
          "/",
          dest};
}

// Without a base the source is the module with a closing slash, "user1@srv::mervo/"; with "/docs"
// it is "user1@srv::mervo/docs/".
std::vector<std::string> runnerRsyncRestore(const Facts& f, const Elements& e) {
  const std::string base = f.restoreBase.value_or("");
  // A first start through the tunnel names engine one's user lower-case.
  const bool lower = !f.laterBatch && f.tunnel && f.engine == 1;
  const std::string source = runnerModule(lower ? lowercaseText(f.userName) : f.userName, runnerRsyncHost(f), base) + "/";
  return {option(E::Compress), option(E::Verbose), option(E::Times), e.timeout, e.port, option(E::ErrorLog, f.errorFile),
          option(E::Progress), option(E::BlockSize), e.files, e.cancel, source, f.restoreTarget};
}

bool runnerOnline(const Facts& f) { return f.kind == Kind::RunnerOnlineBackup || f.kind == Kind::RunnerOnlineDedupBackup; }

// A storage-service backup's destination on the module "mervo".
std::string runnerBackupDestination(const Facts& f) {
  const bool online = runnerOnline(f);
  const std::string prefix = lowercaseText(f.userName) + "@" + f.server + "::mervo";
  // A local destination folder brings its own leading slash, so the prefix stays bare:
  // "user1@srv::mervo" and "/mac1" give "user1@srv::mervo/mac1/". Without a folder an online
  // backup ends in "::mervo/" and a local one in "::mervo".
  std::string dest = prefix + (online ? "/" : "");
  const bool dedupOnline = f.dedupAccount && online;
  if (f.multipleMac && !f.destinationFolder.empty() && !dedupOnline) {
    // Staging is chosen here for a first start only. A restart of the small-file pass is settled
    // by the block below, which replaces the whole destination, also for a de-duplicating online
    // account that skipped this branch.
    const std::string& folder = f.smallFilePhase && !f.laterBatch ? f.temporaryDestination : f.destinationFolder;
    dest += folder + "/";
  }
  // A restart of the small-file pass goes to the staging folder.
  if (f.laterBatch && f.smallFilePhase && f.multipleMac && !f.temporaryDestination.empty())
    dest = prefix + f.temporaryDestination + "/";
  return dest;
}

// Builds the online and the local storage lines of the runner. Elements that do not apply may
// enter as empty strings, since the end of the function removes them.
std::vector<std::string> runnerStorageBackup(const Facts& f, const Elements& e) {
  const std::string enc = f.encode ? e.encode : std::string();
  const std::string dest = runnerBackupDestination(f);
  std::vector<std::string> a;
  if (runnerOnline(f)) {
    a = {e.out, e.err, e.relative, e.addProgress, e.xmlOutput, enc, e.timeout, e.temp, e.port, e.bw, e.proxy};
    // The key file is named only when it is not the default key; the online line has no
    // password-file option in either case.
    if (!f.isDefaultKey) a.push_back(e.key);
    a.insert(a.end(), {e.cancel, e.files, "/", dest});
    if (f.kind == Kind::RunnerOnlineDedupBackup) {
      if (f.seekId) a.push_back(e.seekId);
      a.push_back(option(E::NickName, f.nickName));
      a.push_back(option(E::DeviceId, f.deviceId));
    }
  } else {
    const std::string portableDest =
        option(E::PortableDestination, f.smallFilePhase ? f.temporaryDestination : f.destinationFolder);
    // A restart uses the non-de-duplicating order for both account types.
    const bool dedup = f.kind == Kind::RunnerLocalDedupBackup && !f.laterBatch;
    a = {e.out, e.err, e.def, e.bw, e.proxy};
    if (dedup) a.push_back(e.def);
    a.insert(a.end(), {e.relative, e.noVersions, e.encode, e.encOpt, e.addProgress, e.xmlOutput, e.portable,
                       portableDest, e.temp, e.port, e.key, e.pwd});
    if (!dedup) a.push_back(e.cancel);
    a.insert(a.end(), {e.files, "/", dest});
    // A local backup names no proxy.
    std::erase_if(a, [](const std::string& x) { return x.starts_with(engineOption(EngineOption::EmptyProxy)); });
  }
  // This removes the placeholder left when encoding is off, and any other element that came out
  // empty, such as an unset port option. An empty argument would otherwise reach the engine as an
  // argument of its own.
  std::erase(a, std::string());
  return a;
}

// First and later batches share this one order, so laterBatch has no effect here.
std::vector<std::string> runnerRestore(const Facts& f, const Elements& e) {
  const std::string source = lowercaseText(f.userName) + "@" + f.server + "::mervo/" + restoreBase(f);
  return {e.out,     e.err,  restoreRelative(f), e.type, e.addProgress, e.xmlOutput, e.encode,
          e.temp,    e.port, e.timeout,          e.proxy, e.key,        e.pwd,       e.cancel,
          e.files,   source, f.restoreTarget};
}

// Relies on the numbering of Kind: every runner kind has a value from RunnerRsyncBackup upwards. A
// new kind that is not the runner's must get a smaller value, or its empty proxy option would stay
// in the line.
bool isRunnerKind(Kind k) { return k >= Kind::RunnerRsyncBackup; }

}  // namespace

// Returns only the six storage-service kinds of the manager; the rsync-protocol and runner kinds
// have to be set by the caller. isLocalRestore counts only together with isRestore, and
// isLocalBackup only without it.
Kind kindOf(bool isRestore, bool isLocalBackup, bool isLocalRestore, bool isDedupAccount) {
  if (isRestore) {
    if (isLocalRestore) return Kind::LocalRestore;
    return isDedupAccount ? Kind::OnlineDedupRestore : Kind::OnlineRestore;
  }
  if (isLocalBackup) return Kind::LocalBackup;
  return isDedupAccount ? Kind::OnlineDedupBackup : Kind::OnlineBackup;
}

std::vector<std::string> arguments(const Facts& facts) {
  const Elements e = elementsOf(facts);
  std::vector<std::string> options;
  // There is no default branch; a kind without a case would yield the executable alone, so a new
  // kind needs its case here.
  switch (facts.kind) {
    case Kind::OnlineBackup:
    case Kind::OnlineDedupBackup: options = onlineBackup(facts, e); break;
    case Kind::LocalBackup: options = localBackup(facts, e); break;
    case Kind::OnlineRestore: options = onlineRestore(facts, e); break;
    case Kind::OnlineDedupRestore: options = dedupRestore(facts, e); break;
    case Kind::LocalRestore: options = localRestore(facts, e); break;
    case Kind::RsyncBackup: options = rsyncBackup(facts, e); break;
    case Kind::RsyncRestore: options = rsyncRestore(facts, e); break;
    case Kind::RunnerRsyncBackup: options = runnerRsyncBackup(facts, e); break;
    case Kind::RunnerRsyncRestore: options = runnerRsyncRestore(facts, e); break;
    case Kind::RunnerOnlineBackup:
    case Kind::RunnerOnlineDedupBackup:
    case Kind::RunnerLocalBackup:
    case Kind::RunnerLocalDedupBackup: options = runnerStorageBackup(facts, e); break;
    case Kind::RunnerRestore: options = runnerRestore(facts, e); break;
  }
  // Only the builders of these four kinds place the default-key option. std::erase removes every
  // equal element, so repeated occurrences go as well.
  const bool local = facts.kind == Kind::LocalBackup || facts.kind == Kind::LocalRestore ||
                     facts.kind == Kind::RunnerLocalBackup || facts.kind == Kind::RunnerLocalDedupBackup;
  // Without matching checksums of the key file and user name the engine
  // must not assume the default key.
  if (local && !facts.checkSumsValid) std::erase(options, e.def);
  // No proxy configured: no proxy option at all (the daemon's own runner
  // passes the empty option on, as its engine expects).
  if (!isRunnerKind(facts.kind)) std::erase(options, option(E::EmptyProxy));
  // No temporary folder the engine may write: the engine's own default.
  if (facts.temporaryFolder.empty()) std::erase(options, e.temp);
  // The executable joins after the removals, so none of them can touch it.
  std::vector<std::string> all{facts.executable};
  all.insert(all.end(), options.begin(), options.end());
  return all;
}

// Only the last path component counts, so an underscore in a folder name cannot supply a number:
// "/w_1/File" gives none, while "/w/File_Wifi_0" gives 0.
std::optional<std::int64_t> batchNumberOfPath(std::string_view batchPath) {
  const auto slash = batchPath.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? batchPath : batchPath.substr(slash + 1);
  const auto underscore = name.rfind('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const std::string_view digits = name.substr(underscore + 1);
  // Twelve digits fit easily into 64 bits, so the conversion below cannot overflow or throw. The
  // test takes unsigned char because std::isdigit is undefined for negative values. "File_" and
  // "File_1a" give none.
  if (digits.empty() || digits.size() > 12 ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
    return std::nullopt;
  return std::stoll(std::string(digits));
}

// The folder comes without a closing slash: "/w" and batch 3 give "/w/OutData_3.txt", or
// "/w/OutData_Wifi_3.txt" for small files.
std::string outputFileFor(std::string_view workFolder, std::int64_t batch, bool smallFiles) {
  return fillPlaceholders(smallFiles ? "%@/OutData_Wifi_%@.txt" : "%@/OutData_%@.txt", {workFolder, std::to_string(batch)});
}

// Follows the same naming scheme as outputFileFor, so equal arguments give the matching pair for
// one batch.
std::string errorFileFor(std::string_view workFolder, std::int64_t batch, bool smallFiles) {
  return fillPlaceholders(smallFiles ? "%@/ErrorData_Wifi_%@.txt" : "%@/ErrorData_%@.txt",
                          {workFolder, std::to_string(batch)});
}

// For reading only: the masked text can no longer start an engine.
std::string tracedCommandLine(const std::vector<std::string>& arguments) {
  return EngineArguments::maskedCommandLine(arguments);
}

}  // namespace tarsel::two_engine_command_line
