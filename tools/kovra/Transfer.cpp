#include "tools/kovra/Transfer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tools/kovra/Files.h"

namespace fs = std::filesystem;

namespace kovra {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr long long kProgressStep = 1 << 20;  // a progress record per MiB of a large file
constexpr const char* kVersionFolder = ".kovra-ver";

std::vector<std::string> readList(const std::string& path, bool& ok) { return readLines(path, ok); }

bool isAddress(const std::string& host) {
  unsigned char buf[16];
  return host == "localhost" || inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The connection to the server, with the faults that make it fail.
int connect(Context& ctx, const Remote& remote) {
  if (ctx.faults.tunnelDown && remote.host == "localhost") {
    ctx.out.error("kovra: failed to connect to localhost (127.0.0.1): Connection refused (111)");
    return kConnection;
  }
  if (ctx.faults.getaddrinfo && !isAddress(remote.host)) {
    ctx.out.error("kovra: getaddrinfo: " + remote.host + " 873: Name or service not known");
    ctx.out.error("kovra error: error in socket IO (code 10) at clientserver.c(139)");
    return kConnection;
  }
  if (ctx.faults.network && ctx.cmd.value("--port") != "4437") {
    std::string text = ctx.faults.network->empty()
                           ? "kovra: failed to connect to " + remote.host + ": Network is unreachable (101)"
                           : *ctx.faults.network;
    ctx.out.error(text);
    return kConnection;
  }
  if (ctx.faults.critical) {
    ctx.out.error(*ctx.faults.critical);
    return kCritical;
  }
  if (ctx.serverRoot.empty()) {
    ctx.out.error("kovra: no server: KOVRA_SERVER_ROOT is not set");
    return kConnection;
  }
  return kOk;
}

// The drop-first fault: the first N backups and restores (counted across
// invocations in the server tree) lose their connection; later ones work.
int dropFirstRuns(Context& ctx, const Remote& remote) {
  if (ctx.faults.dropFirst <= 0) return kOk;
  const std::string counter = ctx.serverRoot + "/.kovra-drops";
  const int fd = ::open(counter.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return kOk;
  long runs = 0;
  if (::flock(fd, LOCK_EX) == 0) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) runs = std::strtol(buf, nullptr, 10);
    const std::string next = std::to_string(runs + 1);
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, next.data(), next.size(), 0);
  }
  ::close(fd);
  if (runs >= ctx.faults.dropFirst) return kOk;
  ctx.out.error("kovra: failed to connect to " + remote.host + ": Connection refused (111)");
  return kConnection;
}

// Reads the server side of the run (`what`: "source" or "destination") and
// connects to it: kOk, or the reported failure's exit code.
int openRemote(Context& ctx, const std::string& text, const char* what, Remote& remote) {
  if (!Remote::parse(text, remote)) {
    ctx.out.error("kovra: syntax or usage error: bad " + std::string(what) + " " + text);
    return kUsage;
  }
  return connect(ctx, remote);
}

// The pause-after-list fault: tells that the list is read, then waits for the go.
// Creates FOLDER/MARKER, then waits (at most 120 s) for FOLDER/go: a test's gate.
void waitAtGate(const std::string& folder, const char* marker) {
  const int fd = ::open((folder + "/" + marker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::access((folder + "/go").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void pauseAfterList(const std::string& folder) { waitAtGate(folder, "listed"); }

// Holds the end of a run whose list names a file a hold-end fault names.
void holdEnd(const Context& ctx, const std::vector<std::string>& list) {
  for (const auto& hold : ctx.faults.holdEnd) {
    const bool named = std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
      return fs::path(entry).filename().string() == hold.name;
    });
    if (named) waitAtGate(hold.folder, "held");
  }
}

// The run's list ("--files-from"): kOk, or the reported failure's exit code.
int readFilesFrom(Context& ctx, std::vector<std::string>& list) {
  bool ok = true;
  list = readList(ctx.cmd.value("--files-from"), ok);
  if (ok && ctx.faults.pauseAfterList) pauseAfterList(*ctx.faults.pauseAfterList);
  if (ok) return kOk;
  ctx.out.error("kovra: syntax or usage error: cannot read --files-from=" + ctx.cmd.value("--files-from"));
  return kUsage;
}

// The paths of the entries below `root` that `keep` accepts, sorted; the
// version folders and what they hold are left out.
template <class Keep>
std::vector<std::string> entriesBelow(const std::string& root, Keep keep) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == kVersionFolder) {
      it.disable_recursion_pending();
      continue;
    }
    if (keep(*it)) found.push_back(it->path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string md5Hex(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  std::vector<char> buf(kChunk);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

unsigned long long seekId(const std::string& text) {
  unsigned long long h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h % 9007199254740991ull;  // fits a double exactly
}

int readVersion(const std::string& dst) {
  fs::path p = fs::path(dst).parent_path() / kVersionFolder / fs::path(dst).filename();
  std::ifstream in(p);
  int v = 0;
  in >> v;
  return v;
}

void writeVersion(const std::string& dst, int v) {
  fs::path dir = fs::path(dst).parent_path() / kVersionFolder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream(dir / fs::path(dst).filename()) << v << "\n";
}

// The version store: an incremental backup keeps the content it replaces as
// "<version folder>/<name>.v<its version>".
std::string storedVersionPath(const std::string& dst, int version) {
  return (fs::path(dst).parent_path() / kVersionFolder / (fs::path(dst).filename().string() + ".v" + std::to_string(version)))
      .string();
}

void keepPreviousContent(const std::string& dst, int previous) {
  if (previous <= 0) return;
  std::error_code ec;
  fs::create_directories(fs::path(dst).parent_path() / kVersionFolder, ec);
  fs::copy_file(dst, storedVersionPath(dst, previous), fs::copy_options::overwrite_existing, ec);
}

// A restore entry "<name>_MVVER<nnn>" (three digits or more) names the
// content of version nnn of the file, numbered as the searches number them
// (file_ver: 1 for the first backup); none for an ordinary entry.
std::optional<std::pair<std::string, int>> versionedEntry(const std::string& entry) {
  static const std::regex form("^(.*)_MVVER([0-9]{3,9})$");
  std::smatch m;
  if (!std::regex_match(entry, m, form)) return std::nullopt;
  return std::make_pair(m[1].str(), std::stoi(m[2].str()));
}

std::string percent(long long done, long long size) {
  if (size <= 0) return "100";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", 100.0 * static_cast<double>(done) / static_cast<double>(size));
  return b;
}

struct Transfer {
  std::string name;   // fname as reported
  long long size = 0;
  long long done = 0;
  long long cumulative = 0;
  long long total = 0;
  std::string type;   // FULL, INCREMENTAL, SYNC
  int version = 1;
  long long mtime = 0;
  std::string checksum;
  std::string initialChecksum;
  bool checksumChanged = false;
  std::string seekPath;
  std::string completeSeekId;  // from a de-duplicating list line; else the seek id of seekPath
};

// A de-duplicating list line: "path:checksum$mtime$size$fileSeek$folderSeek$fullSeek"
// (the path ends at the last ":").
struct DedupEntry {
  std::string path, checksum, mtime, size, fileSeek, folderSeek, fullSeek;
};

bool parseDedupEntry(const std::string& line, DedupEntry& e) {
  const size_t colon = line.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::vector<std::string> parts;
  std::string rest = line.substr(colon + 1);
  for (;;) {
    size_t d = rest.find('$');
    parts.push_back(rest.substr(0, d));
    if (d == std::string::npos) break;
    rest = rest.substr(d + 1);
  }
  if (parts.size() != 6) return false;
  e = {line.substr(0, colon), parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]};
  return true;
}

std::string stripZeros(const std::string& digits) {
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return digits.substr(i);
}

std::string stripLeadingSlash(const std::string& s);

// The computer folder a portable run's records name ("mpc"): the nick name
// when one is given, else the last folder of --portable-dest= (a drive
// backup writes into ".../<account>/<computer>").
std::string portableComputer(const Context& ctx) {
  if (ctx.cmd.has("--nick-name")) return ctx.cmd.value("--nick-name");
  std::string dest = ctx.cmd.value("--portable-dest");
  while (dest.size() > 1 && dest.back() == '/') dest.pop_back();
  return fs::path(dest).filename().string();
}

// The masked name of a file of a portable run, "<folder_id>/<enc_name>": the
// ids of its path without the leading "/" and of that path's folder.
std::string maskedName(const std::string& rel) {
  return std::to_string(seekId(fs::path(rel).parent_path().string())) + "/" + std::to_string(seekId(rel));
}

// The drive's name map: a portable run keeps, in the version folder of its
// destination, one line "<masked name>\t<the file's own path>" per file, so
// that a restore by masked names ("--mask-name") gives each file its name
// back. Lines are appended (two engines of one run write at once); a later
// line for the same masked name wins.
std::string nameMapPath(const std::string& portableRoot) {
  return portableRoot + "/" + kVersionFolder + "/.kovra-names";
}

void appendToNameMap(const std::string& portableRoot, const std::string& rel) {
  std::error_code ec;
  fs::create_directories(portableRoot + "/" + kVersionFolder, ec);
  const std::string line = maskedName(rel) + "\t/" + rel + "\n";
  const int fd = ::open(nameMapPath(portableRoot).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::map<std::string, std::string> readNameMap(const std::string& portableRoot) {
  std::map<std::string, std::string> names;
  std::ifstream in(nameMapPath(portableRoot));
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    // A path that climbs would restore outside the target: such a line is no name.
    const std::string path = line.substr(tab + 1);
    bool climbs = false;
    for (const auto& part : fs::path(path)) climbs |= part == "..";
    if (!climbs) names[line.substr(0, tab)] = path;
  }
  return names;
}

// A masked restore entry "[<folder>/]<folder_id>/<enc_name>": the name map
// of <drive>/<folder> gives the file's own path; its content lies at the
// masked path in an encoded layout, else under its own path.
struct UnmaskedFile {
  std::string name;     // the file's own path ("/home/a/x.txt")
  std::string content;  // where its current content lies on the drive
};

using NameMaps = std::map<std::string, std::map<std::string, std::string>>;  // by drive folder, read once

std::optional<UnmaskedFile> unmaskedEntry(const std::string& driveRoot, const std::string& entry, NameMaps& maps) {
  const fs::path e = fs::path(stripLeadingSlash(entry));
  const std::string enc = e.filename().string();
  const std::string folderId = e.parent_path().filename().string();
  if (enc.empty() || folderId.empty()) return std::nullopt;
  std::string root = driveRoot;
  const std::string folder = e.parent_path().parent_path().string();
  if (!folder.empty()) root += "/" + folder;
  for (const auto& part : e)
    if (part == "..") return std::nullopt;
  auto known = maps.find(root);
  if (known == maps.end()) known = maps.emplace(root, readNameMap(root)).first;
  const auto& names = known->second;
  const auto found = names.find(folderId + "/" + enc);
  if (found == names.end()) return std::nullopt;
  const std::string encoded = root + "/" + folderId + "/" + enc;
  std::error_code ec;
  if (fs::is_regular_file(encoded, ec)) return UnmaskedFile{found->second, encoded};
  return UnmaskedFile{found->second, root + "/" + stripLeadingSlash(found->second)};
}

// The interactive rsync-protocol runs ("--progress" with a cancel and an
// error file, no record file) read progress from standard output as bracketed columns: offset,
// size, bytes of the list so far, total, cumulative size, percentage, rate,
// time left, transfer type, name.
std::string bracketedRecord(const Transfer& t, bool finished) {
  char b[512];
  std::snprintf(b, sizeof b, "[%10lld][%10lld][%10lld][%10lld][%10lld][%5s][%10s][%10s][%-12s][", t.done, t.size,
                t.cumulative, t.total, t.cumulative, finished ? "100" : percent(t.done, t.size).c_str(), "1.00MB/s",
                "00:00:00", t.type.c_str());
  return std::string(b) + stripLeadingSlash(t.name) + "]";
}

bool wantsBracketedRecords(const Context& ctx) {
  return ctx.cmd.has("--progress") && ctx.cmd.has("--chk-cancel") && ctx.cmd.has("--e") &&
         !ctx.cmd.has("--xml-output") && ctx.cmd.value("--o").empty();
}

std::string transferRecord(const Context& ctx, const Transfer& t, bool finished) {
  if (wantsBracketedRecords(ctx)) return bracketedRecord(t, finished);
  std::string r = "<item offset=\"" + std::to_string(t.done) + "\" size=\"" + std::to_string(t.size) +
                  "\" tottrf_sz=\"" + std::to_string(t.cumulative) + "\" tot_sz=\"" + std::to_string(t.total) +
                  "\" cum_size=\"" + std::to_string(t.cumulative) + "\" per=\"" +
                  (finished ? std::string("100") : percent(t.done, t.size)) +
                  "\" rate_trf=\"1.00 MB/s\" remain_time=\"00:00:00\" trf_type=\"" + t.type + "\" fname=\"" +
                  xmlEscape(t.name) + "\" file_ver=\"" + std::to_string(t.version) + "\" mod_time=\"" +
                  std::to_string(t.mtime) + "\" chk=\"" + t.checksum + "\" complete_seekid=\"" +
                  (t.completeSeekId.empty() ? std::to_string(seekId(t.seekPath)) : t.completeSeekId) +
                  "\" version=\"" + std::to_string(t.version) +
                  "\" checksum_changed=\"" + (t.checksumChanged ? "1" : "0") + "\" initial_checksum=\"" +
                  t.initialChecksum + "\"";
  if (ctx.cmd.has("--portable")) {
    // The ids are those of the path without its leading "/" (where an
    // "encoded" layout places the file).
    const std::string rel = stripLeadingSlash(t.name);
    r += " enc_name=\"" + std::to_string(seekId(rel)) + "\" mpc=\"" + xmlEscape(portableComputer(ctx)) +
         "\" folder_id=\"" + std::to_string(seekId(fs::path(rel).parent_path().string())) + "\"";
  }
  return r + "/>";
}

// Copies src to dst chunk by chunk, obeying the control files; progress
// records for large files. Returns 0, an errno, or -1 when cancelled.
int copyFile(Context& ctx, const std::string& src, const std::string& dst, Transfer& t, long long cumulativeBefore) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  std::error_code ec;
  fs::create_directories(fs::path(dst).parent_path(), ec);
  std::string tmp = dst + ".kovra-part";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return e;
  }
  std::vector<char> buf(kChunk);
  long long nextProgress = kProgressStep;
  off_t copied = 0;
  int result = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    if (n == 0) break;
    // A run of zeros stays a hole, as in the source: a large sparse file
    // costs no disk space or writes at the destination.
    const bool zeros = buf[0] == 0 && std::memcmp(buf.data(), buf.data() + 1, static_cast<size_t>(n) - 1) == 0;
    if (zeros ? ::lseek(out, n, SEEK_CUR) < 0 : ::write(out, buf.data(), static_cast<size_t>(n)) != n) {
      result = errno ? errno : EIO;
      break;
    }
    copied += n;
    t.done += n;
    t.cumulative = cumulativeBefore + t.done;
    if (ctx.cmd.has("--add-progress") && t.done >= nextProgress && t.done < t.size) {
      ctx.out.record(transferRecord(ctx, t, false));
      nextProgress += kProgressStep;
    }
    if (t.done % (16 * static_cast<long long>(kChunk)) == 0 && !ctx.control.checkpoint()) {
      result = -1;
      break;
    }
  }
  ::close(in);
  // The size, also when the file ends in a hole.
  if (result == 0 && ::ftruncate(out, copied) != 0) result = errno;
  ::close(out);
  if (result != 0) {
    ::unlink(tmp.c_str());
    return result;
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return errno;
  return 0;
}

void setMtime(const std::string& path, long long mtime) {
  timeval tv[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  ::utimes(path.c_str(), tv);
}

std::string joinPath(const std::string& base, const std::string& rel) {
  if (base.empty() || base == "/") return "/" + (rel[0] == '/' ? rel.substr(1) : rel);
  std::string b = base;
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  return b + (rel[0] == '/' ? rel : "/" + rel);
}

std::string stripLeadingSlash(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == '/') ++i;
  return s.substr(i);
}

std::string fileError(int e) { return e == ENOENT ? "No such file or directory" : std::strerror(e); }

// The records and files every mode may start with, on request.
void syntheticRecords(Context& ctx) {
  for (long i = 0; i < ctx.faults.emit; ++i) {
    Transfer t;
    t.name = "Synthetic/folder-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".dat";
    t.size = t.done = 1000 + i;
    t.cumulative = t.size;
    t.type = "FULL";
    t.seekPath = t.name;
    t.checksum = t.initialChecksum = "d41d8cd98f00b204e9800998ecf8427e";
    ctx.out.record(transferRecord(ctx, t, true));
  }
  if (ctx.faults.invalidUtf8) {
    Transfer t;
    t.name = "Users/old/caf\x8E.txt";  // Mac OS Roman bytes
    t.size = t.done = 12;
    t.type = "FULL";
    t.seekPath = t.name;
    ctx.out.record(transferRecord(ctx, t, true));
  }
  if (ctx.faults.error) ctx.out.error(*ctx.faults.error);
}

// The drop-after fault: true (with the message written) once N records are out.
bool connectionDropped(Context& ctx) {
  if (ctx.faults.dropAfter < 0 || ctx.out.records() < ctx.faults.dropAfter) return false;
  ctx.out.error("kovra: read error: Operation timed out (110)");
  return true;
}

// KOVRA_RSYNC_DAEMON=1: a backup to the module "mervo" goes to a real rsync
// daemon through the rsync client (KOVRA_RSYNC, default /usr/bin/rsync), on
// the port of "--port=" at the destination's host; the password comes from
// RSYNC_PASSWORD in our environment, which the client inherits. Records are
// written for the listed files once the client has succeeded.
bool rsyncDaemonWanted(const Remote& remote) {
  const char* on = std::getenv("KOVRA_RSYNC_DAEMON");
  return on && std::string(on) == "1" && remote.module == "mervo";
}

std::string rsyncClient() {
  const char* client = std::getenv("KOVRA_RSYNC");
  return client && *client ? client : "/usr/bin/rsync";
}

// The client's "--files-from=": a handed list cannot be opened again by its
// path (see Files.h), so it reaches the client as its standard input ("-").
std::string rsyncFilesFrom(const Context& ctx) {
  const std::string list = ctx.cmd.value("--files-from");
  return "--files-from=" + (handedDescriptor(list) >= 0 ? std::string("-") : list);
}

// Runs the rsync client (args[0]) with our environment, its output to
// `captured` (or /dev/null), its input the handed list (or /dev/null); 0 when
// it succeeded, else the connection failure (with a message).
int runRsyncClient(Context& ctx, std::vector<std::string> args, const std::string& host,
                   std::string* captured = nullptr) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2] = {-1, -1};
  if (captured && ::pipe2(out, O_CLOEXEC) != 0) {
    ctx.out.error(std::string("kovra: cannot make a pipe: ") + std::strerror(errno));
    return kConnection;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int list = handedDescriptor(ctx.cmd.value("--files-from"));
  if (list >= 0 && ::lseek(list, 0, SEEK_SET) == 0) posix_spawn_file_actions_adddup2(&actions, list, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (captured) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (captured) {
    ::close(out[1]);
    char buffer[8192];
    for (ssize_t n; rc == 0 && ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR));)
      if (n > 0) captured->append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
  }
  if (rc != 0) {
    ctx.out.error("kovra: cannot start " + args[0] + ": " + std::strerror(rc));
    return kConnection;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  if (code != 0) {
    ctx.out.error("kovra: failed to connect to " + host + ": rsync exited with " + std::to_string(code));
    return kConnection;
  }
  return 0;
}

int rsyncToDaemon(Context& ctx, const std::string& sourceBase, const Remote& remote,
                  const std::vector<std::string>& list) {
  std::vector<std::string> args{rsyncClient(), "-t", rsyncFilesFrom(ctx)};
  if (!ctx.cmd.has("--no-relative")) args.push_back("--relative");
  if (ctx.cmd.values.count("--port")) args.push_back("--port=" + ctx.cmd.value("--port"));
  args.push_back(sourceBase.empty() ? "/" : sourceBase);
  args.push_back(remote.user + "@" + remote.host + "::" + remote.module + remote.path + "/");
  if (int rc = runRsyncClient(ctx, args, remote.host)) return rc;
  long long cumulative = 0;
  for (const auto& entry : list) {
    const std::string src = joinPath(sourceBase, entry);
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Transfer t;
    t.name = stripLeadingSlash(entry);
    t.size = t.done = st.st_size;
    t.mtime = st.st_mtime;
    t.type = "FULL";
    t.version = 1;
    t.seekPath = remote.module + remote.path + "/" + t.name;
    t.checksum = t.initialChecksum = md5Hex(src);
    cumulative += t.size;
    t.cumulative = cumulative;
    ctx.out.record(transferRecord(ctx, t, true));
  }
  return kOk;
}

// KOVRA_RSYNC_DAEMON=1 and a restore from the module "mervo": the listed
// files come from the real rsync daemon at the source's host (port of
// "--port="), into the destination folder; a record follows for each listed
// file that arrived.
int rsyncFromDaemon(Context& ctx, const Remote& remote, const std::vector<std::string>& list,
                    const std::string& location) {
  std::vector<std::string> args{rsyncClient(), "-t", rsyncFilesFrom(ctx)};
  if (ctx.cmd.has("--no-relative")) args.push_back("--no-relative");
  if (ctx.cmd.values.count("--port")) args.push_back("--port=" + ctx.cmd.value("--port"));
  args.push_back(remote.user + "@" + remote.host + "::" + remote.module + remote.path + "/");
  args.push_back(location + "/");
  if (int rc = runRsyncClient(ctx, args, remote.host)) return rc;
  long long cumulative = 0;
  for (const auto& entry : list) {
    const std::string rel = ctx.cmd.has("--no-relative") ? fs::path(entry).filename().string() : stripLeadingSlash(entry);
    const std::string dst = location + "/" + rel;
    struct stat st {};
    if (::lstat(dst.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Transfer t;
    t.name = entry;
    t.size = t.done = st.st_size;
    t.mtime = st.st_mtime;
    t.type = "FULL";
    t.version = 1;
    t.seekPath = remote.module + remote.path + "/" + stripLeadingSlash(entry);
    t.checksum = t.initialChecksum = md5Hex(dst);
    cumulative += t.size;
    t.cumulative = cumulative;
    ctx.out.record(transferRecord(ctx, t, true));
  }
  return kOk;
}

// KOVRA_RSYNC_DAEMON=1 and a dry-run listing of the module "mervo": the
// rsync client's recursive listing of the location at the daemon (port of
// "--port="), in the flat lines of listFlat. The client's lines are
// "PERM SIZE DATE TIME PATH", the size with digit groups, the path relative
// to the location ("." is the location itself).
int listFlatFromDaemon(Context& ctx, const Remote& remote) {
  std::vector<std::string> args{rsyncClient(), "--list-only", "-r"};
  if (ctx.cmd.values.count("--port")) args.push_back("--port=" + ctx.cmd.value("--port"));
  args.push_back(remote.user + "@" + remote.host + "::" + remote.module + remote.path + "/");
  std::string listing;
  if (int rc = runRsyncClient(ctx, args, remote.host, &listing)) return rc;
  static const std::regex line(R"(^(\S{10})\s+([\d,.]+)\s+(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) (.+)$)");
  std::istringstream in(listing);
  for (std::string text; std::getline(in, text);) {
    if (!ctx.control.checkpoint()) return kCancelled;
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    const std::string perm = m[1];
    std::string rel = m[9];
    if (rel == "." || perm[0] == 'l') continue;
    std::string digits;
    for (char c : m[2].str())
      if (c >= '0' && c <= '9') digits += c;
    std::tm when{};
    when.tm_year = std::stoi(m[3]) - 1900;
    when.tm_mon = std::stoi(m[4]) - 1;
    when.tm_mday = std::stoi(m[5]);
    when.tm_hour = std::stoi(m[6]);
    when.tm_min = std::stoi(m[7]);
    when.tm_sec = std::stoi(m[8]);
    when.tm_isdst = -1;
    const bool dir = perm[0] == 'd';
    char size[32];
    std::snprintf(size, sizeof size, "%10lld", std::atoll(digits.c_str()));
    ctx.out.record("[" + perm + "] [" + size + "] [" + std::to_string(static_cast<long long>(std::mktime(&when))) +
                   "] [" + rel + (dir ? "/" : "") + "]");
  }
  return kOk;
}

}  // namespace

int connectToServer(Context& ctx, const Remote& remote) { return connect(ctx, remote); }

int sizeRun(Context& ctx, const std::string& sourceBase, const std::string& destination, bool engineTwo) {
  Remote remote;
  if (int rc = openRemote(ctx, destination, "destination", remote)) return rc;
  std::vector<std::string> list;
  if (int rc = readFilesFrom(ctx, list)) return rc;
  const std::string root = remote.localPath(ctx.serverRoot);
  std::string toSend, inSync;
  long long bytes = 0;
  for (const auto& entry : list) {
    struct stat st {};
    if (::lstat(joinPath(sourceBase, entry).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    struct stat there {};
    const bool same = ::lstat((root + "/" + stripLeadingSlash(entry)).c_str(), &there) == 0 &&
                      S_ISREG(there.st_mode) && there.st_size == st.st_size;
    std::string& into = same ? inSync : toSend;
    if (!into.empty()) into += '\r';
    into += entry;
    if (!same) bytes += st.st_size;
  }
  const std::string suffix = engineTwo ? "B.txt" : "A.txt";
  auto write = [&](const std::string& name, const std::string& text) {
    const std::string path = "ApplicationFilePathInteractiveBackup" + name + suffix;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  };
  if (!write("List", toSend) || !write("IncList", inSync) || !write("Size", std::to_string(bytes))) {
    ctx.out.error(std::string("kovra: cannot write the size files in the working folder: ") + std::strerror(errno));
    return kUsage;
  }
  return kOk;
}

int backup(Context& ctx, const std::string& sourceBase, const std::string& destination) {
  Remote remote;
  if (int rc = openRemote(ctx, destination, "destination", remote)) return rc;
  if (int rc = dropFirstRuns(ctx, remote)) return rc;
  std::vector<std::string> list;
  if (int rc = readFilesFrom(ctx, list)) return rc;
  if (rsyncDaemonWanted(remote)) return rsyncToDaemon(ctx, sourceBase, remote, list);
  const bool relative = !ctx.cmd.has("--no-relative");
  const std::string destRoot =
      ctx.cmd.has("--portable-dest") ? ctx.cmd.value("--portable-dest") : remote.localPath(ctx.serverRoot);
  // KOVRA_PORTABLE_LAYOUT: "encoded" places each file of a portable run at
  // <dest>/<folder_id>/<enc_name>, as its record says; "encoded-chk" also
  // writes the checksum companion "<that path>_.chk".
  const char* layout = std::getenv("KOVRA_PORTABLE_LAYOUT");
  const std::string portableLayout = layout ? layout : "";
  const bool portableEncoded =
      ctx.cmd.has("--portable") && (portableLayout == "encoded" || portableLayout == "encoded-chk");
  const bool portableCompanion = portableEncoded && portableLayout == "encoded-chk";
  const bool portable = ctx.cmd.has("--portable") && ctx.cmd.has("--portable-dest");
  syntheticRecords(ctx);

  // De-duplicating lists carry each file's checksum and seek ids after its path.
  std::map<std::string, DedupEntry> dedup;
  for (auto& entry : list) {
    DedupEntry e;
    if (entry.find('$') != std::string::npos && parseDedupEntry(entry, e)) {
      entry = e.path;
      dedup[e.path] = e;
    }
  }
  long long total = 0;
  for (const auto& entry : list) {
    struct stat st {};
    if (::stat(joinPath(sourceBase, entry).c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
  }
  long long cumulative = 0;
  bool anyError = false;
  for (const auto& entry : list) {
    if (!ctx.control.checkpoint()) return kCancelled;
    if (connectionDropped(ctx)) return kConnection;
    const std::string src = joinPath(sourceBase, entry);
    const std::string rel = relative ? stripLeadingSlash(entry) : fs::path(entry).filename().string();
    auto dd = dedup.find(entry);
    const DedupEntry* de = dd == dedup.end() ? nullptr : &dd->second;
    // De-duplicating failures name "path$$$full seek id$$$checksum".
    const std::string failedName = de ? src + "$$$" + de->fullSeek + "$$$" + de->checksum : src;
    if (ctx.faults.failUpload && fs::path(entry).filename().string() == *ctx.faults.failUpload) {
      ctx.out.error("IOERROR [" + failedName + "], : " + fileError(EIO));
      anyError = true;
      continue;
    }
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) {
      int e = errno;
      ctx.out.error((e == ENOENT ? "SFERROR [" : "IOERROR [") + failedName + "], : " + fileError(e));
      anyError = true;
      continue;
    }
    const std::string dst = portableEncoded ? destRoot + "/" + maskedName(rel) : destRoot + "/" + rel;
    if (S_ISDIR(st.st_mode)) {
      if (portableEncoded) continue;
      std::error_code ec;
      fs::create_directories(dst, ec);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      ctx.out.record("skipping non-regular file \"" + rel + "\"");
      continue;
    }
    Transfer t;
    // A local (portable) run names each file by its whole path, as it stands
    // in the source; a server run by its path below the server folder.
    t.name = ctx.cmd.has("--portable") && relative ? "/" + rel : rel;
    t.size = st.st_size;
    t.total = total;
    t.mtime = st.st_mtime;
    t.seekPath = remote.module + remote.path + "/" + rel;
    t.checksum = md5Hex(src);
    struct stat old {};
    const bool existed = ::stat(dst.c_str(), &old) == 0;
    const int previous = existed ? readVersion(dst) : 0;
    t.initialChecksum = existed ? md5Hex(dst) : t.checksum;
    if (de) {
      t.completeSeekId = de->fullSeek;
      t.initialChecksum = de->checksum;
    }
    const bool forcedChange = ctx.faults.checksumChanged && fs::path(entry).filename().string() == *ctx.faults.checksumChanged;
    if (!forcedChange && existed && old.st_size == st.st_size && old.st_mtime == st.st_mtime && t.initialChecksum == t.checksum) {
      t.type = "SYNC";
      t.version = previous > 0 ? previous : 1;
      t.done = t.size;
      cumulative += t.size;
      t.cumulative = cumulative;
      if (portable) appendToNameMap(destRoot, rel);
      ctx.out.record(transferRecord(ctx, t, true));
      continue;
    }
    t.type = existed ? "INCREMENTAL" : "FULL";
    t.checksumChanged = de ? (forcedChange || de->checksum != t.checksum) : existed;
    t.version = previous + 1;
    if (existed && !portableEncoded) keepPreviousContent(dst, previous > 0 ? previous : 1);
    int rc = copyFile(ctx, src, dst, t, cumulative);
    if (rc == -1) return kCancelled;
    if (rc != 0) {
      ctx.out.error("IOERROR [" + failedName + "], : " + fileError(rc));
      anyError = true;
      continue;
    }
    setMtime(dst, t.mtime);
    writeVersion(dst, t.version);
    if (portableCompanion) {
      std::ofstream(dst + "_.chk", std::ios::trunc) << t.checksum << "\n";
    }
    if (portable) appendToNameMap(destRoot, rel);
    cumulative += t.size;
    t.cumulative = cumulative;
    ctx.out.record(transferRecord(ctx, t, true));
  }
  holdEnd(ctx, list);
  return anyError ? kPartial : kOk;
}

int createLinks(Context& ctx, const std::string& destination) {
  static const std::string kSeparator = "27\xCE\xB1/\xC3\x9F" "20";
  Remote remote;
  if (int rc = openRemote(ctx, destination, "destination", remote)) return rc;
  std::vector<std::string> list;
  if (int rc = readFilesFrom(ctx, list)) return rc;
  const std::string root = remote.localPath(ctx.serverRoot);
  bool anyError = false;
  for (const auto& line : list) {
    if (!ctx.control.checkpoint()) return kCancelled;
    const size_t sep = line.find(kSeparator);
    DedupEntry e;
    if (sep == std::string::npos || !parseDedupEntry(line.substr(0, sep), e)) {
      ctx.out.error("kovra: invalid entry found in --files-from file: " + line);
      anyError = true;
      continue;
    }
    std::vector<std::string> target;
    std::string rest = line.substr(sep + kSeparator.size());
    for (;;) {
      size_t d = rest.find('$');
      target.push_back(rest.substr(0, d));
      if (d == std::string::npos) break;
      rest = rest.substr(d + 1);
    }
    const std::string upload = line.substr(0, sep);
    auto record = [&](const std::string& name, const std::string& status) {
      return "<item fname=\"" + xmlEscape(name) + "\" status=\"" + status + "\" checksum=\"" + e.checksum +
             "\" fileSeekID=\"" + e.fileSeek + "\" folderSeekID=\"" + e.folderSeek + "\" mdt=\"" +
             stripZeros(e.mtime) + "\" fullPathSeekID=\"" + e.fullSeek + "\" fileSize=\"" + stripZeros(e.size) +
             "\"/>";
    };
    const std::string dst = root + "/" + stripLeadingSlash(e.path);
    const std::string targetPath = target.empty() ? std::string("NA") : target[0];
    const std::string src = root + "/" + stripLeadingSlash(targetPath);
    struct stat st {};
    if (::stat(dst.c_str(), &st) == 0 && md5Hex(dst) == e.checksum) {
      ctx.out.record(record(e.path, "FILE IN SYNC"));
      continue;
    }
    const bool refused = ctx.faults.failLink && fs::path(e.path).filename().string() == *ctx.faults.failLink;
    if (refused || targetPath == "NA" || ::stat(src.c_str(), &st) != 0 || md5Hex(src) != e.checksum) {
      ctx.out.error(record(upload, "TARGET NOT FOUND"));
      anyError = true;
      continue;
    }
    std::error_code ec;
    fs::create_directories(fs::path(dst).parent_path(), ec);
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      ctx.out.error(record(upload, "LINK FAILED"));
      anyError = true;
      continue;
    }
    writeVersion(dst, 1);
    ctx.out.record(record(e.path, "SUCCESS"));
  }
  return anyError ? kPartial : kOk;
}

int dedupCheck(Context& ctx, const std::string& destination) {
  Remote remote;
  if (int rc = openRemote(ctx, destination, "destination", remote)) return rc;
  std::vector<std::string> list;
  if (int rc = readFilesFrom(ctx, list)) return rc;
  if (ctx.faults.failDedupCheck) {
    std::fprintf(stderr, "kovra: dedup check refused by the server\n");
    return kConnection;
  }
  const std::string root = remote.localPath(ctx.serverRoot);
  // The content the server holds: checksum -> one file of it.
  std::map<std::string, std::string> held;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_directory() && name.rfind(".kovra", 0) == 0) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || name.rfind(".kovra", 0) == 0) continue;
      held.emplace(md5Hex(it->path().string()), it->path().string());
    }
  }
  for (const auto& line : list) {
    if (!ctx.control.checkpoint()) return kCancelled;
    DedupEntry e;
    if (!parseDedupEntry(line, e)) {
      ctx.out.error("kovra: invalid entry found in --files-from file: " + line);
      continue;
    }
    const auto found = held.find(e.checksum);
    std::string status = found == held.end() ? "FAILURE" : "SUCCESS";
    if (found != held.end()) {
      const std::string dst = root + "/" + stripLeadingSlash(e.path);
      if (dst != found->second) {
        fs::create_directories(fs::path(dst).parent_path(), ec);
        fs::copy_file(found->second, dst, fs::copy_options::overwrite_existing, ec);
        if (ec) status = "FAILURE";
        else writeVersion(dst, 1);
      }
    }
    ctx.out.record("<item fname=\"" + xmlEscape(e.path) + "\" status=\"" + status + "\" checksum=\"" + e.checksum +
                   "\" fileSeekID=\"" + e.fileSeek + "\" folderSeekID=\"" + e.folderSeek + "\" mdt=\"" +
                   stripZeros(e.mtime) + "\" fullPathSeekID=\"" + e.fullSeek + "\" fileSize=\"" + stripZeros(e.size) +
                   "\"/>");
  }
  return kOk;
}

int restore(Context& ctx, const std::string& source, const std::string& location) {
  Remote remote;
  if (int rc = openRemote(ctx, source, "source", remote)) return rc;
  if (int rc = dropFirstRuns(ctx, remote)) return rc;
  std::vector<std::string> list;
  if (int rc = readFilesFrom(ctx, list)) return rc;
  if (rsyncDaemonWanted(remote)) return rsyncFromDaemon(ctx, remote, list, location);
  const bool relative = !ctx.cmd.has("--no-relative");
  // A restore from a drive ("--portable") reads the drive folder of
  // --portable-dest=, not the server.
  const bool portable = ctx.cmd.has("--portable") && ctx.cmd.has("--portable-dest");
  const std::string srcRoot = portable ? ctx.cmd.value("--portable-dest") : remote.localPath(ctx.serverRoot);
  const bool masked = portable && ctx.cmd.has("--mask-name");
  NameMaps nameMaps;
  syntheticRecords(ctx);
  long long cumulative = 0;
  bool anyError = false;
  for (const auto& entry : list) {
    if (!ctx.control.checkpoint()) return kCancelled;
    if (connectionDropped(ctx)) return kConnection;
    // An entry of an earlier version restores that content under the file's
    // own name; a server file that carries the suffix in its name is itself.
    std::error_code exists;
    std::optional<std::pair<std::string, int>> versioned;
    std::string plain = entry;
    std::string src;
    if (masked) {
      auto file = unmaskedEntry(srcRoot, entry, nameMaps);
      if (!file && (versioned = versionedEntry(entry))) file = unmaskedEntry(srcRoot, versioned->first, nameMaps);
      if (!file) {
        ctx.out.error("SFERROR [" + entry + "], : Path not Found");
        anyError = true;
        continue;
      }
      plain = file->name;
      src = file->content;
    } else {
      versioned = fs::exists(srcRoot + "/" + stripLeadingSlash(entry), exists) ? std::nullopt : versionedEntry(entry);
      if (versioned) plain = versioned->first;
      src = srcRoot + "/" + stripLeadingSlash(plain);
    }
    if (versioned) {
      // The current version is the file itself; earlier ones are in the store.
      const int current = readVersion(src) > 0 ? readVersion(src) : 1;
      if (versioned->second != current)
        src = versioned->second >= 1 && versioned->second < current ? storedVersionPath(src, versioned->second)
                                                                    : std::string();
    }
    const std::string rel = relative ? stripLeadingSlash(plain) : fs::path(plain).filename().string();
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) {
      ctx.out.error("SFERROR [" + entry + "], : Path not Found");
      anyError = true;
      continue;
    }
    const std::string dst = location + "/" + rel;
    if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      fs::create_directories(dst, ec);
      continue;
    }
    Transfer t;
    t.name = entry;
    t.size = st.st_size;
    t.mtime = st.st_mtime;
    t.type = "FULL";
    t.version = readVersion(src) > 0 ? readVersion(src) : 1;
    t.seekPath = remote.module + remote.path + "/" + stripLeadingSlash(entry);
    t.checksum = t.initialChecksum = md5Hex(src);
    int rc = copyFile(ctx, src, dst, t, cumulative);
    if (rc == -1) return kCancelled;
    if (rc != 0) {
      ctx.out.error("IOERROR [" + dst + "], : " + fileError(rc));
      anyError = true;
      continue;
    }
    setMtime(dst, t.mtime);
    cumulative += t.size;
    t.cumulative = cumulative;
    ctx.out.record(transferRecord(ctx, t, true));
  }
  return anyError ? kPartial : kOk;
}

// The server's index of an account ("--dedup-search", "--dedup-search2";
// "--search3 --dedup-search3" gives all of it in one run):
// every file of the module with a row id that never changes. Row ids are
// kept in "<server>/<user>/.kovra-index" ("ID<TAB>PATH" lines); a file the
// index does not know yet gets the next one. Pages hold the rows after
// "--rowid=" (at most "--limit="); a page with none left says so with the
// end text <item items_found="0"/>.
int dedupSearch(Context& ctx, const Remote& remote) {
  Remote module = remote;
  module.path.clear();
  const std::string moduleRoot = module.localPath(ctx.serverRoot);
  const std::string indexPath = ctx.serverRoot + "/" + remote.user + "/.kovra-index";
  std::map<std::string, unsigned long long> ids;
  unsigned long long last = 0;
  {
    std::ifstream in(indexPath);
    std::string line;
    while (std::getline(in, line)) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const unsigned long long id = std::strtoull(line.substr(0, tab).c_str(), nullptr, 10);
      ids[line.substr(tab + 1)] = id;
      last = std::max(last, id);
    }
  }
  std::vector<std::string> files;
  std::error_code ec;
  if (fs::is_directory(moduleRoot, ec)) {
    files = entriesBelow(moduleRoot, [](const fs::directory_entry& e) {
      std::error_code fileEc;
      return e.is_regular_file(fileEc);
    });
    for (auto& f : files) f.erase(0, moduleRoot.size());
  }
  {
    std::ofstream out(indexPath, std::ios::app);
    for (const auto& f : files)
      if (!ids.count(f)) {
        ids[f] = ++last;
        out << last << "\t" << f << "\n";
      }
  }
  const unsigned long long after = std::strtoull(ctx.cmd.value("--rowid").c_str(), nullptr, 10);
  long limit = std::strtol(ctx.cmd.value("--limit").c_str(), nullptr, 10);
  if (limit <= 0) limit = 4000;
  // "--dedup-search3": the whole index in one run.
  if (ctx.cmd.has("--dedup-search3")) limit = std::numeric_limits<long>::max();
  std::vector<std::pair<unsigned long long, std::string>> rows;
  for (const auto& f : files)
    if (ids[f] > after) rows.emplace_back(ids[f], f);
  std::sort(rows.begin(), rows.end());
  if (rows.empty()) {
    ctx.out.record("<item items_found=\"0\"/>");
    return kOk;
  }
  if (rows.size() > static_cast<size_t>(limit)) rows.resize(static_cast<size_t>(limit));
  for (const auto& [id, name] : rows) {
    if (!ctx.control.checkpoint()) return kCancelled;
    const std::string path = moduleRoot + name;
    int version = readVersion(path);
    ctx.out.record("<item fname=\"" + xmlEscape(name) + "\" checksum=\"" + md5Hex(path) + "\" version=\"" +
                   std::to_string(version > 0 ? version : 1) + "\" ref_id=\"" + std::to_string(id) +
                   "\" soft_link=\"0\" repo_number=\"1\" fullpath_seekid=\"" +
                   std::to_string(seekId(remote.module + name)) + "\"/>");
  }
  return kOk;
}

// A dry-run listing ("-n", the rsync-protocol accounts' search): one flat
// line per entry under the location, "[PERM] [SIZE] [MTIME] [PATH]", the path
// relative to the location (folders end with "/").
int listFlat(Context& ctx, const std::string& source) {
  Remote remote;
  if (int rc = openRemote(ctx, source, "source", remote)) return rc;
  if (rsyncDaemonWanted(remote)) return listFlatFromDaemon(ctx, remote);
  const std::string root = remote.localPath(ctx.serverRoot);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    ctx.out.error("rsync error: some files/attrs were not transferred (code 23) Path not Found " + remote.path);
    return kPartial;
  }
  const std::vector<std::string> found = entriesBelow(root, [](const fs::directory_entry&) { return true; });
  for (const auto& path : found) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string rel = path.substr(root.size());
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    const bool dir = S_ISDIR(st.st_mode);
    char size[32];
    std::snprintf(size, sizeof size, "%10lld", static_cast<long long>(st.st_size));
    ctx.out.record(std::string("[") + (dir ? "drwxr-xr-x" : "-rw-r--r--") + "] [" + size + "] [" +
                   std::to_string(st.st_mtime) + "] [" + rel + (dir ? "/" : "") + "]");
  }
  return kOk;
}

// The server's change index ("--app-index64", "--file-index64=N"): the
// scripted records of $KOVRA_SERVER_ROOT/USER/.kovra-appindex, one per line,
// whose index is above N (an index of -1 always).
int appIndex(Context& ctx, const Remote& remote) {
  const long long after = std::atoll(ctx.cmd.value("--file-index64").c_str());
  std::ifstream in(ctx.serverRoot + "/" + remote.user + "/.kovra-appindex", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(" index=\"");
    if (at == std::string::npos) continue;
    const long long index = std::atoll(line.c_str() + at + 8);
    if (index == -1 || index > after) ctx.out.record(line);
  }
  return kOk;
}

int search(Context& ctx, const std::string& source) {
  Remote remote;
  if (int rc = openRemote(ctx, source, "source", remote)) return rc;
  syntheticRecords(ctx);
  if (ctx.cmd.has("--dedup-search") || ctx.cmd.has("--dedup-search2") || ctx.cmd.has("--dedup-search3"))
    return dedupSearch(ctx, remote);
  if (ctx.cmd.has("--app-index64")) return appIndex(ctx, remote);
  // "::home//Users/a/" names the folder "Users/a" of the module.
  const std::string root = fs::path(remote.localPath(ctx.serverRoot)).lexically_normal().string();
  // A bare "--search" lists every file.
  std::string pattern = ctx.cmd.value("--search");
  if (pattern.empty()) pattern = "*";
  Remote module = remote;
  module.path.clear();
  std::string moduleRoot = fs::path(module.localPath(ctx.serverRoot)).lexically_normal().string();
  while (moduleRoot.size() > 1 && moduleRoot.back() == '/') moduleRoot.pop_back();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    ctx.out.error("SFERROR [" + remote.path + "], : Path not Found");
    return kPartial;
  }
  const std::vector<std::string> found = entriesBelow(root, [&pattern](const fs::directory_entry& e) {
    std::error_code fileEc;
    return e.is_regular_file(fileEc) && fnmatch(pattern.c_str(), e.path().filename().c_str(), FNM_CASEFOLD) == 0;
  });
  for (const auto& path : found) {
    if (!ctx.control.checkpoint()) return kCancelled;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    // The name is the file's path in the account ("/Studio/Users/a.txt"),
    // whatever folder the search started from.
    const std::string name = path.substr(moduleRoot.size());
    int version = readVersion(path);
    ctx.out.record("<item mod_time=\"" + std::to_string(st.st_mtime) + "\" size=\"" + std::to_string(st.st_size) +
                   "\" file_ver=\"" + std::to_string(version > 0 ? version : 1) + "\" in_trash=\"0\" fname=\"" +
                   xmlEscape(name) + "\"/>");
  }
  return kOk;
}

}  // namespace kovra
