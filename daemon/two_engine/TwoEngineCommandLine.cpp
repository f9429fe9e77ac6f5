/*
 * Turns the facts of one engine run into its argument list. arguments() renders the options to
 * text once, lets the builder for the run's kind put them in order, removes those that do not
 * apply and places the executable in front. The builders differ by kind and often between the
 * first and later batches, in the order of the options and sometimes in which ones appear. The
 * remaining functions derive batch numbers and file names from paths and mask a command line for
 * the trace. Nothing here keeps state between calls.
 */
#include "daemon/two_engine/TwoEngineCommandLine.h"

#include <algorithm>
#include <cctype>

#include "daemon/operations/EngineCommandLine.h"
#include "daemon/operations/EngineOptions.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/process/EngineArguments.h"
#include "foundation/utils/TextCase.h"

namespace tarsel::two_engine_command_line {

namespace {

using E = EngineOption;

// One option's text from the one option table ("--o=" + value, "--timeout=900").
std::string option(E which, std::string_view value = {}) {
  // The result is dereferenced without a check, so the table must have a text for the option.
  EngineOptions o;
  o.set(which, value);
  return *o.text(which);
}

// The rendered texts serve twice: the builders insert them, and arguments() later removes some by
// comparing whole strings. Both uses must therefore take the text from here.
struct Elements {
  std::string out, err, bw, cancel, temp, files, key, pwd, def, port, proxy;
  std::string relative, addProgress, xmlOutput, encode, timeout, noVersions, encOpt, portable, type, trash,
      maskName, seekId;
};

// Renders every option, whether or not the kind uses it. The port and proxy arrive as finished
// arguments and are copied as they are.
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
  e.def = option(E::DefaultKey, f.isDefaultKey ? "1" : "0");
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

// User "Anna" on "srv1" gives "anna@srv1::home". There is no slash at the end, so the caller has
// to supply the one before a folder.
std::string remotePrefix(const Facts& f) { return lowercaseText(f.userName) + "@" + f.server + "::home"; }

bool isRootMarker(const std::optional<std::string>& base) {
  return base && *base == engine_command_line::kRootMarker;
}

// The restore's base folder: "/" for none or the root marker.
std::string restoreBase(const Facts& f) {
  // An absent base and the root marker both lead to "/", but restoreRelative tells them apart:
  // only the marker switches to the no-relative option.
  if (!f.restoreBase || isRootMarker(f.restoreBase)) return "/";
  return *f.restoreBase;
}

std::string restoreRelative(const Facts& f) {
  return isRootMarker(f.restoreBase) ? option(E::NoRelative) : option(E::Relative);
}

// A de-duplicating account restores into a subfolder per device: "/r" with the nickname "Mac"
// becomes "/r/Mac/".
std::string restoreTarget(const Facts& f) {
  if (f.dedupAccount) return fillPlaceholders("%@/%@/", {f.restoreTarget, f.onlineNickName});
  return f.restoreTarget;
}

// In the small-file phase the files go to the temporary destination instead of the final folder.
std::string backupFolder(const Facts& f) {
  return f.smallFilePhase ? f.temporaryDestination : f.destinationFolder;
}

std::vector<std::string> onlineBackup(const Facts& f, const Elements& e) {
  const std::string root = f.relativeOperation ? f.sourceFolder : "/";
  std::string dest = remotePrefix(f);
  // A de-duplicating backup outside the small-file phase names no folder and ends at "::home".
  // Otherwise the folder is appended directly, so "/docs" gives "::home/docs" and its leading
  // slash is needed.
  if (!(f.kind == Kind::OnlineDedupBackup && !f.smallFilePhase)) dest += backupFolder(f);
  std::vector<std::string> a;
  // Both batches carry the same options and differ only in their order; an option added to one
  // list belongs in the other too.
  if (!f.laterBatch) {
    a = {e.out,   e.err,  e.bw,  e.proxy, e.relative, e.addProgress, e.xmlOutput, e.encode, e.timeout,
         e.temp,  e.port, e.key, e.pwd,   e.cancel,   e.files,       root,        dest};
  } else {
    a = {e.out,  e.err,   e.relative, e.addProgress, e.xmlOutput, e.encode, e.timeout, e.port, e.bw,
         e.proxy, e.key,  e.pwd,      e.cancel,      e.temp,      e.files,  root,      dest};
  }
  // These options follow the source and destination at the end of the line.
  if (f.kind == Kind::OnlineDedupBackup) {
    if (f.seekId) a.push_back(e.seekId);
    a.push_back(option(E::NickName, f.nickName));
    a.push_back(option(E::DeviceId, f.deviceId));
  }
  return a;
}

std::vector<std::string> localBackup(const Facts& f, const Elements& e) {
  // The same folder appears twice, in the remote destination and in the portable destination
  // option, so both change together in the small-file phase.
  const std::string folder = backupFolder(f);
  const std::string dest = remotePrefix(f) + folder;
  const std::string portableDest = option(E::PortableDestination, folder);
  std::vector<std::string> a;
  // The first batch has no timeout option and starts at "/". Later batches add the timeout and
  // start at the source folder when the operation is relative.
  if (!f.laterBatch) {
    a = {e.out,    e.err,       e.bw,          e.proxy,       e.def,  e.relative, e.noVersions,
         e.encode, e.encOpt,    e.addProgress, e.xmlOutput,   e.portable, portableDest, e.temp,
         e.port,   e.key,       e.pwd};
    // The cancel file is passed only for accounts that do not de-duplicate.
    if (!f.dedupAccount) a.push_back(e.cancel);
    a.insert(a.end(), {e.files, "/", dest});
  } else {
    const std::string root = f.relativeOperation ? f.sourceFolder : "/";
    a = {e.out,         e.err,       e.def,     e.encode, e.relative, e.noVersions, e.portable, e.encOpt, portableDest,
         e.addProgress, e.xmlOutput, e.timeout, e.port,   e.bw,       e.proxy,      e.key,      e.pwd};
    if (!f.dedupAccount) a.push_back(e.cancel);
    a.insert(a.end(), {e.temp, e.files, root, dest});
  }
  return a;
}

std::vector<std::string> onlineRestore(const Facts& f, const Elements& e) {
  std::vector<std::string> a{e.out, e.err, restoreRelative(f)};
  // The two batches differ only in the order of these two options.
  if (!f.laterBatch) a.insert(a.end(), {e.type, e.addProgress});
  else a.insert(a.end(), {e.addProgress, e.type});
  a.insert(a.end(), {e.xmlOutput, e.encode, e.temp, e.port, e.timeout, e.proxy, e.key, e.pwd, e.cancel, e.files,
                     fillPlaceholders("%@/%@", {remotePrefix(f), restoreBase(f)}), restoreTarget(f)});
  return a;
}

std::vector<std::string> dedupRestore(const Facts& f, const Elements& e) {
  std::vector<std::string> a{e.xmlOutput, e.out, e.err, e.port, e.addProgress, e.encode, e.key, e.pwd};
  // A search restore asks for the trash option in its first batch only, whereas a trash restore
  // asks for it in every batch.
  const bool trash = f.laterBatch ? f.isDedupTrashRestore : (f.isSearchRestore || f.isDedupTrashRestore);
  if (trash) a.push_back(e.trash);
  a.insert(a.end(), {e.temp, option(E::DeviceId, f.deviceId), e.type, e.cancel, e.files,
                     fillPlaceholders("%@/%@", {remotePrefix(f), restoreBase(f)}), restoreTarget(f)});
  return a;
}

std::vector<std::string> localRestore(const Facts& f, const Elements& e) {
  std::vector<std::string> a{e.out, e.err, restoreRelative(f), e.def};
  // Unlike dedupRestore, a search restore gets the trash option only in later batches here, and
  // only for a de-duplicating account.
  if (f.laterBatch && f.dedupAccount && f.isSearchRestore) a.push_back(e.trash);
  // The remote source is joined without separators: folder "/vol" and base "/" give
  // "anna@srv1::home/vol/".
  a.insert(a.end(), {e.encode, e.encOpt, e.maskName, e.portable, option(E::PortableDestination, f.destinationFolder),
                     e.addProgress, e.xmlOutput, e.temp, e.port, e.timeout, e.proxy, e.key, e.pwd, e.cancel,
                     e.files, remotePrefix(f) + f.destinationFolder + restoreBase(f), restoreTarget(f)});
  return a;
}

// The module path of an rsync-protocol run: "user@server::mervo" (or
// "user@localhost::mervo" through the tunnel) and one "/" before the folder,
// whatever slashes the folder came with ("mervoMac1" names no module).
std::string moduleLocation(const Facts& f, std::string_view folder) {
  // The user name keeps its case here, unlike in remotePrefix. Through the tunnel the engine
  // connects to the local end, so the server's own name must not appear.
  std::string at = f.userName + "@" + (f.tunnel ? std::string("localhost") : f.server) + "::mervo/";
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  return at + std::string(folder);
}

// The bandwidth is passed as a number in the option, not through a throttle file as in the other
// backups. The batches differ only in the order of this option and the relative one.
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
  // To rsync, a slash at the end of a source means the contents of the folder and not the folder
  // itself. "/docs" becomes "/docs/", and an empty base becomes "/".
  if (base.empty() || base.back() != '/') base += '/';
  // Both orders are the same: a restore has no bandwidth, inplace or relative option.
  return {option(E::Compress), option(E::Verbose), option(E::Times), e.timeout, e.port, e.err, option(E::Progress),
          option(E::BlockSize), e.files, e.cancel, moduleLocation(f, base), f.restoreTarget};
}

}  // namespace

// The direction decides first, so a local flag of the other direction is ignored, and local comes
// before de-duplicating: a local backup of such an account is still LocalBackup. The rsync kinds
// are never returned here.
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
  switch (facts.kind) {
    case Kind::OnlineBackup:
    case Kind::OnlineDedupBackup: options = onlineBackup(facts, e); break;
    case Kind::LocalBackup: options = localBackup(facts, e); break;
    case Kind::OnlineRestore: options = onlineRestore(facts, e); break;
    case Kind::OnlineDedupRestore: options = dedupRestore(facts, e); break;
    case Kind::LocalRestore: options = localRestore(facts, e); break;
    case Kind::RsyncBackup: options = rsyncBackup(facts, e); break;
    case Kind::RsyncRestore: options = rsyncRestore(facts, e); break;
  }
  // Only the two local builders insert the default key option, so the other kinds have nothing to
  // remove.
  const bool local = facts.kind == Kind::LocalBackup || facts.kind == Kind::LocalRestore;
  // Without matching checksums of the key file and user name the engine
  // must not assume the default key.
  if (local && !facts.checkSumsValid) std::erase(options, e.def);
  // No proxy configured: no proxy option at all.
  std::erase(options, option(E::EmptyProxy));
  // No temporary folder the engine may write: the engine's own default.
  if (facts.temporaryFolder.empty()) std::erase(options, e.temp);
  // The executable is added after the removals, so these only ever touch options.
  std::vector<std::string> all{facts.executable};
  all.insert(all.end(), options.begin(), options.end());
  return all;
}

// Reads the digits after the last underscore of the last path component: "/w/list_12" gives 12.
// "/w_3/list" gives none because folders are not looked at, and "/w/list_12.txt" gives none
// because of the extension.
std::optional<std::int64_t> batchNumberOfPath(std::string_view batchPath) {
  const auto slash = batchPath.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? batchPath : batchPath.substr(slash + 1);
  const auto underscore = name.rfind('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const std::string_view digits = name.substr(underscore + 1);
  // At most 12 digits are accepted, so the value stays below 10^12 and std::stoll cannot overflow
  // or throw. The unsigned char parameter is needed because std::isdigit is undefined for negative
  // values.
  if (digits.empty() || digits.size() > 12 ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
    return std::nullopt;
  return std::stoll(std::string(digits));
}

// Folder "/w" and batch 3 give "/w/OutData_3.txt", or "/w/OutData_Wifi_3.txt" for small files. The
// separate names keep the two phases of one batch from overwriting each other.
std::string outputFileFor(std::string_view workFolder, std::int64_t batch, bool smallFiles) {
  return fillPlaceholders(smallFiles ? "%@/OutData_Wifi_%@.txt" : "%@/OutData_%@.txt", {workFolder, std::to_string(batch)});
}

std::string errorFileFor(std::string_view workFolder, std::int64_t batch, bool smallFiles) {
  return fillPlaceholders(smallFiles ? "%@/ErrorData_Wifi_%@.txt" : "%@/ErrorData_%@.txt",
                          {workFolder, std::to_string(batch)});
}

// Meant for the trace only: the masked text is not a command line that could be run.
std::string tracedCommandLine(const std::vector<std::string>& arguments) {
  return EngineArguments::maskedCommandLine(arguments);
}

}  // namespace tarsel::two_engine_command_line
