/*
 * Answers the account modes from plain files in the user's folder below the server root, and
 * encodes a text into a file. The three modes that take a location parse it, connect, do their
 * work, write the error fault's line if one is set, and then write their record. A failed parse or
 * connection returns its exit code before any record. stringEncode uses no server and reports
 * through its exit code and output file.
 */
#include "tools/kovra/Quota.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/kovra/Command.h"
#include "tools/kovra/Output.h"

namespace kovra {

namespace fs = std::filesystem;

int getQuota(Context& ctx, const std::string& location) {
  Remote remote;
  if (!Remote::parse(location, remote)) {
    ctx.out.error("kovra: syntax or usage error: bad location " + location);
    return kUsage;
  }
  // Any nonzero code is a failure that connectToServer has already reported, so it is passed on
  // without a second message.
  if (int rc = connectToServer(ctx, remote)) return rc;
  Remote account = remote;
  account.module.clear();
  account.path.clear();
  // Usage is counted over the whole user folder, whatever module or path the location names.
  const std::string root = fs::path(ctx.serverRoot) / remote.user;
  long long used = 0, files = 0;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == ".kovra-ver" || it->path().filename() == ".kovra-index") {
        // Without this the walk would still enter the version folder and count the stored older
        // contents as files.
        if (it->is_directory(ec)) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file(ec)) continue;
      used += static_cast<long long>(it->file_size(ec));
      ++files;
    }
  }
  const char* total = std::getenv("KOVRA_QUOTA_TOTAL");
  // An empty variable counts as unset.
  const std::string totalText = total && *total ? total : "1073741824";
  if (ctx.faults.error) ctx.out.error(*ctx.faults.error);
  const std::string first = "<item totalquota=\"" + totalText + "\"";
  // The leading space separates the attributes when both parts are joined on one line.
  const std::string rest = " usedquota=\"" + std::to_string(used) + "\" filecount=\"" + std::to_string(files) + "\"/>";
  if (ctx.faults.wrapRecord) {
    ctx.out.record(first);
    ctx.out.record(rest);
  } else {
    ctx.out.record(first + rest);
  }
  return kOk;
}

int updateNickname(Context& ctx, const std::string& location) {
  Remote remote;
  if (!Remote::parse(location, remote)) {
    ctx.out.error("kovra: syntax or usage error: bad location " + location);
    return kUsage;
  }
  // Checked before connecting, so a missing option gives a usage error even when a connection
  // fault is set.
  for (const char* needed : {"--nick-name", "--password-file", "--device-id"})
    if (ctx.cmd.value(needed).empty()) {
      ctx.out.error(std::string("kovra: syntax or usage error: ") + needed + "= missing");
      return kUsage;
    }
  if (int rc = connectToServer(ctx, remote)) return rc;
  const std::string name = ctx.cmd.value("--nick-name");
  if (!ctx.serverRoot.empty()) {
    const fs::path folder = fs::path(ctx.serverRoot) / remote.user;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The file gets the raw name without a newline, replacing an earlier one; the record below
    // carries the escaped form.
    std::ofstream(folder / ".kovra-nickname") << name;
  }
  if (ctx.faults.error) ctx.out.error(*ctx.faults.error);
  ctx.out.record("<item nickname=\"" + xmlEscape(name) + "\" status=\"updated\"/>");
  return kOk;
}

int lastFileIndex(Context& ctx, const std::string& location) {
  Remote remote;
  if (!Remote::parse(location, remote)) {
    ctx.out.error("kovra: syntax or usage error: bad location " + location);
    return kUsage;
  }
  if (int rc = connectToServer(ctx, remote)) return rc;
  const fs::path account = fs::path(ctx.serverRoot) / remote.user;
  long long highest = 0;
  std::ifstream index(account / ".kovra-appindex", std::ios::binary);
  for (std::string line; std::getline(index, line);) {
    const size_t at = line.find(" index=\"");
    // The 8 skips the characters of " index=\"" and atoll stops at the closing quote, so "
    // index=\"42\"" reads as 42. The highest value wins whatever the line order, and an index of
    // -1 never lowers the starting 0.
    if (at != std::string::npos) highest = std::max(highest, std::atoll(line.c_str() + at + 8));
  }
  std::string record = "<item index=\"" + std::to_string(highest) + "\"";
  std::ifstream recreated(account / ".kovra-recreate-time", std::ios::binary);
  std::string time;
  // The first line alone is used, and an empty one leaves the attribute out.
  if (recreated && std::getline(recreated, time) && !time.empty()) record += " last_recreate_time=\"" + time + "\"";
  if (ctx.faults.error) ctx.out.error(*ctx.faults.error);
  ctx.out.record(record + "/>");
  return kOk;
}

int stringEncode(Context& ctx) {
  const std::string text = ctx.cmd.value("--string-encode");
  const std::string out = ctx.cmd.value("--out-file");
  if (out.empty()) {
    ctx.out.error("kovra: syntax or usage error: --string-encode needs --out-file=");
    return kUsage;
  }
  // The stand-in's encoding: "kenc:" and the bytes in hexadecimal.
  static const char* hex = "0123456789abcdef";
  std::string encoded = "kenc:";
  for (unsigned char c : text) {
    // High four bits first: "AB" becomes "kenc:4142". The unsigned type keeps both table positions
    // within 0 to 15 for bytes above 0x7f.
    encoded += hex[c >> 4];
    encoded += hex[c & 15];
  }
  // An existing file is emptied first, and a symbolic link as the last part of the path makes the
  // open fail.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ctx.out.error("kovra: cannot write " + out);
    return kUsage;
  }
  // A short write counts as a failure too, since a cut-off encoding would be useless to its
  // reader.
  const bool ok = ::write(fd, encoded.data(), encoded.size()) == static_cast<ssize_t>(encoded.size());
  ::close(fd);
  return ok ? kOk : kUsage;
}

}  // namespace kovra
