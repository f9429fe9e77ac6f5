/*
 * Edits the text of a details log through a ProfileFiles, which does the file access. New text is
 * put at the end or at a remembered byte offset, and lines that report success for given names can
 * be taken out again. Insertion and removal both keep the caller's offset in step with the text,
 * and move it only after the write has succeeded. Each change inside existing text reads the whole
 * file, builds the new text in memory and replaces the file.
 */
#include "daemon/schedule_logs/DetailsLogFile.h"

#include <cerrno>
#include <string_view>
#include <unordered_set>

namespace tarsel {

namespace {

constexpr std::string_view kFileMark = "File: ";
constexpr std::string_view kSizeMark = " File size:";

// Whether the line holds "File: <name> File size:" for a name of the set.
bool isSuccessLineOf(std::string_view line, const std::unordered_set<std::string_view>& names) {
  for (std::size_t p = line.find(kFileMark); p != std::string_view::npos; p = line.find(kFileMark, p + 1)) {
    const std::size_t start = p + kFileMark.size();
    for (std::size_t q = line.find(kSizeMark, start); q != std::string_view::npos; q = line.find(kSizeMark, q + 1))
      if (names.count(line.substr(start, q - start))) return true;
  }
  return false;
}

}  // namespace

Status DetailsLogFile::writeDataAtTheOffSet(const ProfileFiles& files, const std::string& path, std::string_view text,
                                            bool insertInMid, std::uint64_t& offset) {
  if (path.empty() || text.empty()) return Status::ok();
  // A missing file is created with the text alone, and offset stays as it was even when
  // insertInMid is set.
  if (!files.exists(path)) return files.writeAtomically(path, text);
  if (!insertInMid) return files.append(path, text);
  auto current = files.read(path);
  if (!current) return Status::error("cannot read " + path, EIO);
  // An offset past the end is pulled back to the end. With offset 100, a file of 60 bytes and 10
  // bytes of text, the text goes in at 60 and offset becomes 70, so the next insertion follows
  // this one.
  const std::size_t at = offset > current->size() ? current->size() : static_cast<std::size_t>(offset);
  std::string next;
  next.reserve(current->size() + text.size());
  next.append(*current, 0, at);
  next.append(text);
  next.append(*current, at, std::string::npos);
  Status s = files.writeAtomically(path, next);
  if (s.isOk()) offset = at + text.size();
  return s;
}

std::string DetailsLogFile::withoutSuccessLines(std::string_view text, const std::vector<std::string>& names) {
  if (names.empty()) return std::string(text);
  // The set holds views into names, so names must stay unchanged while it is in use.
  std::unordered_set<std::string_view> set(names.begin(), names.end());
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    // The line is tested without its newline but copied with it, so kept lines stay byte for byte
    // the same and a last line without a newline gains none.
    const std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
    if (!isSuccessLineOf(line, set)) out.append(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

Status DetailsLogFile::removeSuccessLines(const ProfileFiles& files, const std::string& path,
                                          const std::vector<std::string>& names, std::uint64_t* offset) {
  if (names.empty() || path.empty()) return Status::ok();
  auto current = files.read(path);
  if (!current) return Status::error("cannot read " + path, EIO);
  // The text before the insert offset and the text after it are cleaned
  // apart, so the offset keeps pointing between the same two texts.
  const std::size_t at =
      offset && *offset < current->size() ? static_cast<std::size_t>(*offset) : current->size();
  std::string head = withoutSuccessLines(std::string_view(*current).substr(0, at), names);
  const std::string tail = withoutSuccessLines(std::string_view(*current).substr(at), names);
  // Cleaning only drops bytes, so equal sizes mean that no line matched and the file need not be
  // written.
  if (head.size() + tail.size() == current->size()) return Status::ok();
  const std::size_t newOffset = head.size();
  head += tail;
  Status s = files.writeAtomically(path, head);
  if (s.isOk() && offset && *offset <= current->size()) *offset = newOffset;
  return s;
}

}  // namespace tarsel
