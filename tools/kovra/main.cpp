// kovra: the stand-in transfer engine of tests, benchmarks and the demo.
// One program under both executable names of the key table. Its "server" is
// a folder tree (KOVRA_SERVER_ROOT); faults come on request (KOVRA_FAULTS);
// every invocation can be recorded (KOVRA_LOG). See README.md.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/kovra/Checksum.h"
#include "tools/kovra/Command.h"
#include "tools/kovra/Delete.h"
#include "tools/kovra/Faults.h"
#include "tools/kovra/Files.h"
#include "tools/kovra/Output.h"
#include "tools/kovra/Quota.h"
#include "tools/kovra/Transfer.h"

namespace {

std::string modeText(mode_t m) {
  char b[8];
  std::snprintf(b, sizeof b, "%04o", m & 07777);
  return b;
}

// One JSON line per invocation, for tests that check what the engine was given.
void logInvocation(const char* argv0, const kovra::Command& cmd, const std::string& mode) {
  const char* path = std::getenv("KOVRA_LOG");
  if (!path || !*path) return;
  nlohmann::json j;
  j["name"] = std::filesystem::path(argv0).filename().string();
  j["argv"] = cmd.argv;
  j["options"] = cmd.options;
  j["mode"] = mode;
  j["uid"] = ::getuid();
  j["argumentFile"] = cmd.argumentFile;
  if (!cmd.argumentFile.empty()) {
    struct stat st {};
    if (::stat(cmd.argumentFile.c_str(), &st) == 0) j["argumentFileMode"] = modeText(st.st_mode);
    std::string folder = std::filesystem::path(cmd.argumentFile).parent_path().string();
    if (::stat(folder.c_str(), &st) == 0) j["argumentFolderMode"] = modeText(st.st_mode);
  }
  nlohmann::json env = nlohmann::json::object();
  for (const char* name : {"RSYNC_PASSWORD", "VEXLO_PASSWORD", "SHELL"})
    if (const char* v = std::getenv(name)) env[name] = v;
  j["env"] = env;
  // A list handed as a descriptor cannot be read by its path afterwards: its
  // lines are recorded.
  if (const std::string list = cmd.value("--files-from"); kovra::handedDescriptor(list) >= 0) {
    bool ok = false;
    j["list"] = kovra::readLines(list, ok);
  }
  // A delete run's list is recorded whole: callers remove their list files.
  if (mode == "delete") j["deleteList"] = kovra::readDeleteList(cmd.value("--files-from"));
  // One write() of the whole line on an appending descriptor: engines started
  // side by side log to the same file, and a stream that writes a long line and
  // its newline separately lets their lines run into each other.
  const std::string line = j.dump() + "\n";
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kovra::Command cmd;
  std::string problem;
  kovra::Faults faults = kovra::Faults::fromEnvironment();
  if (!cmd.parse(args, problem)) {
    std::fprintf(stderr, "kovra: syntax or usage error: %s\n", problem.c_str());
    return kovra::kUsage;
  }

  std::string mode;
  const auto& pos = cmd.positionals;
  if (cmd.flags.count("--nick-update") && !pos.empty() && pos.back().find("::") != std::string::npos) {
    mode = "nick";
  } else if (cmd.flags.count("--create-chk")) {
    mode = "checksum";
  } else if (cmd.flags.count("--delete-items") && !pos.empty() && pos.back().find("::") != std::string::npos) {
    mode = "delete";
  } else if (cmd.flags.count("--create-link") && !pos.empty() && pos.back().find("::") != std::string::npos) {
    mode = "link";
  } else if (cmd.flags.count("--dedup-check") && !pos.empty() && pos.back().find("::") != std::string::npos) {
    mode = "dedup-check";
  } else if (cmd.flags.count("--get-quota")) {
    mode = "quota";
  } else if (cmd.flags.count("--fileindex-last")) {
    mode = "index-last";
  } else if (cmd.values.count("--string-encode")) {
    mode = "encode";
  } else if (cmd.values.count("--search") || cmd.flags.count("--search") || cmd.flags.count("--search3")) {
    mode = "search";
  } else if ((cmd.flags.count("-j") || cmd.flags.count("-J")) && !pos.empty() &&
             pos.back().find("::") != std::string::npos) {
    mode = "size";
  } else if (cmd.flags.count("-n") && !pos.empty() && pos.back().find("::") != std::string::npos) {
    mode = "list";
  } else if (!pos.empty() && pos.back().find("::") != std::string::npos) {
    mode = "backup";
  } else if (pos.size() >= 2 && pos[pos.size() - 2].find("::") != std::string::npos) {
    mode = "restore";
  }
  logInvocation(argv[0], cmd, mode);

  // A bandwidth limit is a number of KiB per second, never below 0.
  if (cmd.values.count("--bwlimit")) {
    const std::string limit = cmd.value("--bwlimit");
    char* end = nullptr;
    const double v = std::strtod(limit.c_str(), &end);
    if (limit.empty() || !end || *end != '\0' || v < 0) {
      kovra::Output out(cmd.value("--o"), cmd.value("--e"), faults);
      out.error("kovra: syntax or usage error: --bwlimit=" + limit + " is not a valid bandwidth limit");
      return kovra::kUsage;
    }
  }

  kovra::Output out(cmd.value("--o"), cmd.value("--e"), faults);
  // An rsync-module run's messages also go to its error log.
  if (!cmd.has("--e") && cmd.values.count("--errlog-from")) out.alsoLogErrorsTo(cmd.value("--errlog-from"));
  if (faults.standardError) {
    const std::string line = *faults.standardError + "\n";
    (void)!::write(2, line.data(), line.size());
  }
  if (faults.stderrFloodKb > 0) {
    std::string line(1023, 'e');
    for (long i = 0; i < faults.stderrFloodKb; ++i) out.error(line);
  }
  if (mode.empty()) {
    out.error("kovra: syntax or usage error: no server location given");
    return kovra::kUsage;
  }
  kovra::Control control(cmd.value("--chk-cancel"), cmd.value("--bw-file"));
  const char* root = std::getenv("KOVRA_SERVER_ROOT");
  kovra::Context ctx{cmd, faults, out, control, root ? root : ""};

  int rc;
  if (mode == "nick") {
    rc = kovra::updateNickname(ctx, pos.back());
  } else if (mode == "checksum") {
    rc = kovra::createChecksums(ctx);
  } else if (mode == "delete") {
    rc = kovra::deleteItems(ctx, pos.back());
  } else if (mode == "quota") {
    rc = kovra::getQuota(ctx, pos.empty() ? std::string() : pos.back());
  } else if (mode == "index-last") {
    rc = kovra::lastFileIndex(ctx, pos.empty() ? std::string() : pos.back());
  } else if (mode == "encode") {
    rc = kovra::stringEncode(ctx);
  } else if (mode == "search") {
    std::string source;
    for (const auto& p : pos)
      if (p.find("::") != std::string::npos) source = p;
    rc = kovra::search(ctx, source);
  } else if (mode == "link") {
    rc = kovra::createLinks(ctx, pos.back());
  } else if (mode == "dedup-check") {
    rc = kovra::dedupCheck(ctx, pos.back());
  } else if (mode == "list") {
    rc = kovra::listFlat(ctx, pos.back());
  } else if (mode == "size") {
    rc = kovra::sizeRun(ctx, pos.size() >= 2 ? pos[pos.size() - 2] : "/", pos.back(), cmd.flags.count("-J") > 0);
  } else if (mode == "backup") {
    rc = kovra::backup(ctx, pos.size() >= 2 ? pos[pos.size() - 2] : "/", pos.back());
  } else {
    rc = kovra::restore(ctx, pos[pos.size() - 2], pos.back());
  }
  out.finish();
  if (rc == kovra::kOk && faults.exitCode) rc = *faults.exitCode;
  return rc;
}
