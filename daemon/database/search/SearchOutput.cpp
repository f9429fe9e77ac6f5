/*
 * Turns the text of an engine search into arrays of entry dictionaries. Lines come from the caller
 * or from takeChunkLines, which drains a folder of chunk files, and go through the parser for
 * their form. No state is kept between calls; the one thing shared with other threads is the
 * caller's cancel flag.
 */
#include "daemon/database/search/SearchOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "daemon/database/local/listing/SearchData.h"
#include "daemon/database/local/listing/VexloFileListHandler.h"
#include "daemon/database/server/EngineSearchText.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/utils/MervoExtension.h"

namespace tarsel::searchoutput {

namespace fs = std::filesystem;

namespace {

// Strips spaces and tabs at both ends, and a text of blanks alone becomes empty. For "  42 " a is
// 2 and b is 3, so two characters from position 2 are kept: "42".
std::string trimmed(const std::string& s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  const auto b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// A chunk file's text, read without following a link.
std::optional<std::string> readChunk(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that is read below,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Value itemEntries(const std::vector<std::string>& lines, bool snapshotNames) {
  Value entries = Value::makeArray();
  for (const std::string& line : lines) {
    VexloFileListHandler h;
    if (MVSYNCParser::ParseLineStr(line, h, MVSYNCParser::sSearch) != MVSYNCParser::kParsed) continue;
    // An empty name must be left out before back() is called on it below.
    if (!h.fname.isSet() || h.fname.value().empty()) continue;
    const std::string& name = h.fname.value();
    if (name.back() == '/') continue;  // folders
    // The "00" is a fixed part of the suffix, not padding to a width: version 12 gives
    // "_MVVER0012".
    Value e = Value::makeDictionary({{"FileName", snapshotNames ? name + "_MVVER00" + h.file_ver.value() : name}});
    if (h.file_ver.isSet()) e.set("VersionInfo", h.file_ver.value());
    if (h.size.isSet()) e.set("FileSize", h.size.value());
    if (h.mod_time.isSet()) e.set("FileModificationDate", h.mod_time.value());
    if (h.thumb.isSet()) e.set("ThumbnailStatus", h.thumb.value());
    if (h.in_trash.isSet()) e.set("InTrash", h.in_trash.value());
    if (h.ref_id.isSet()) e.set("RefId", h.ref_id.value());
    entries.push(std::move(e));
  }
  return entries;
}

std::optional<Value> flatEntries(const std::vector<std::string>& lines, const std::string& searchKey,
                                 const std::string& parent, const std::atomic<bool>& cancelled) {
  Value entries = Value::makeArray();
  for (const std::string& line : lines) {
    if (cancelled.load()) return std::nullopt;
    SearchData r;
    if (MVSYNCParser::ParseLineStr(line, r, MVSYNCParser::sSearchOld) != MVSYNCParser::kParsed) continue;
    const std::string path = r.fname.value();
    if (path.empty() || path == "." || path.back() == '/' || r.restype == "D") continue;
    if (path.find("backup_restore_logs_do_not_delete") != std::string::npos ||
        path.find("filelist_final.ldb") != std::string::npos)
      continue;
    if (!MervoExtension::isStringMatchesExpression(path, searchKey)) continue;
    // A folder may come without a closing slash; its permission text, such as "drwxr-xr-x", still
    // gives it away.
    if (!r.perm.value().empty() && r.perm.value()[0] == 'd') continue;
    entries.push(Value::makeDictionary({{"FileName", parent + path},
                                        {"FileSize", trimmed(r.size.value())},
                                        {"FileModificationDate", r.mod_time.value()}}));
  }
  return entries;
}

std::vector<std::string> takeChunkLines(const std::string& folder, const std::atomic<bool>& cancelled) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code given, a folder that cannot be opened yields no names instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().string());
  // Directory order is unspecified, so without the sort the lines could come out of sequence.
  std::sort(names.begin(), names.end());
  std::vector<std::string> lines;
  for (const auto& path : names) {
    // After a cancel the lines gathered so far are still returned, and the files not yet reached
    // stay in the folder.
    if (cancelled.load()) break;
    const auto text = readChunk(path);
    ::unlink(path.c_str());
    if (!text) continue;
    auto more = enginesearch::splitLines(*text);
    lines.insert(lines.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return lines;
}

}  // namespace tarsel::searchoutput
