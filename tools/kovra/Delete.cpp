/*
 * Removes the listed entries below one remote location and reports each as a record or an error
 * line. deleteItems checks the location and the list option and connects before it touches the
 * tree. An entry that fails is reported and skipped without changing the result, so kOk does not
 * mean that everything was deleted; the count in the summary tells how much was.
 */
#include "tools/kovra/Delete.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tools/kovra/Command.h"
#include "tools/kovra/Files.h"
#include "tools/kovra/Output.h"

namespace kovra {

namespace fs = std::filesystem;

std::vector<std::string> readDeleteList(const std::string& listPath) {
  bool ok = false;
  return readLines(listPath, ok);
}

namespace {

// A path with a ".." component could leave the account's tree.
bool climbsOut(const std::string& path) {
  std::size_t start = 0;
  // Using <= also covers the component after a trailing slash, and the last pass ends with start
  // beyond the size.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Only a whole component counts: "a/../b" matches, "a..b" and "..." do not.
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

int deleteItems(Context& ctx, const std::string& location) {
  Remote remote;
  if (!Remote::parse(location, remote)) {
    ctx.out.error("kovra: syntax or usage error: bad location " + location);
    return kUsage;
  }
  const std::string list = ctx.cmd.value("--files-from");
  if (list.empty()) {
    ctx.out.error("kovra: syntax or usage error: --delete-items needs --files-from=");
    return kUsage;
  }
  if (int rc = connectToServer(ctx, remote)) return rc;
  const std::string base = remote.localPath(ctx.serverRoot);
  // A de-duplicating account's server names its items under the device's folder.
  const std::string device = ctx.cmd.value("--device-id");
  long deleted = 0;
  for (const std::string& listed : readDeleteList(list)) {
    const std::string& entry = listed;
    // Used for output only: device "D1" and entry "a/b" show as "/D1/a/b", while the target below
    // is built from the entry alone.
    const std::string shown = device.empty() ? entry : "/" + device + (entry[0] == '/' ? "" : "/") + entry;
    // A cancel returns without the summary record, and entries already removed stay removed.
    if (!ctx.control.checkpoint()) return kCancelled;
    if (climbsOut(entry)) {
      ctx.out.error("IOERROR: [" + shown + "] Reason: Invalid path");
      continue;
    }
    const std::string target = base + (entry[0] == '/' ? "" : "/") + entry;
    struct stat st {};
    // remove_all reports no error for a missing path, so its absence must be found first. lstat
    // looks at a link itself, so a dangling link can still be deleted.
    if (::lstat(target.c_str(), &st) != 0) {
      ctx.out.error("IOERROR: [" + shown + "] Reason: No such file or directory");
      continue;
    }
    std::error_code ec;
    // A folder goes with all its contents but counts as one item; a symbolic link is removed
    // without its target.
    fs::remove_all(target, ec);
    if (ec) {
      ctx.out.error("IOERROR: [" + shown + "] Reason: " + ec.message());
      continue;
    }
    ++deleted;
    ctx.out.record("<item op=\"deleted\" fname=\"" + xmlEscape(shown) + "\"/>");
  }
  // Comes after the deletions and before the summary, and leaves the return value at kOk.
  if (ctx.faults.error) ctx.out.error(*ctx.faults.error);
  ctx.out.record("<item op=\"summary\" tot_items_deleted=\"" + std::to_string(deleted) + "\"/>");
  return kOk;
}

}  // namespace kovra
