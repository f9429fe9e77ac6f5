/*
 * Adds text to a log file, at its end or at a byte offset, and takes out the lines that report
 * given files as done. Removal runs through one line filter, fed either a whole text in memory or
 * a file in chunks, so both give the same result. The filter also counts the removed bytes that
 * lay before the insert offset, which lets that offset be moved back to match the shortened file.
 */
#include "daemon/schedule_logs/logs/DetailsLogFile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_set>

namespace tarsel {

namespace {

constexpr std::string_view kFileMark = "File: ";
constexpr std::string_view kSizeMark = " File size:";

// Whether the line holds "File: <name> File size:" for a name of the set.
bool isSuccessLineOf(std::string_view line, const std::unordered_set<std::string_view>& names) {
  // A file name may itself contain either mark, so every start is tried with every end after it.
  // In "File: a File size:b File size: 3" the names tried are "a" and then "a File size:b".
  for (std::size_t p = line.find(kFileMark); p != std::string_view::npos; p = line.find(kFileMark, p + 1)) {
    const std::size_t start = p + kFileMark.size();
    for (std::size_t q = line.find(kSizeMark, start); q != std::string_view::npos; q = line.find(kSizeMark, q + 1))
      if (names.count(line.substr(start, q - start))) return true;
  }
  return false;
}

}  // namespace

// Only the insert branch moves the offset; creating the file or appending to it leaves the offset
// as it was.
Status DetailsLogFile::writeDataAtTheOffSet(const ProfileFiles& files, const std::string& path, std::string_view text,
                                            bool insertInMid, std::uint64_t& offset) {
  if (path.empty() || text.empty()) return Status::ok();
  if (!files.exists(path)) return files.writeAtomically(path, text);
  if (!insertInMid) return files.append(path, text);
  auto current = files.read(path);
  if (!current) return Status::error("cannot read " + path, EIO);
  // An offset past the end is pulled back to the end: with offset 50, a 40-byte file and 5 bytes
  // of text, the text goes in at 40 and the offset becomes 45.
  const std::size_t at = offset > current->size() ? current->size() : static_cast<std::size_t>(offset);
  std::string next;
  next.reserve(current->size() + text.size());
  next.append(*current, 0, at);
  next.append(text);
  next.append(*current, at, std::string::npos);
  Status s = files.writeAtomically(path, next);
  // Moved only once the new content is written, so after a failure the offset still fits the old
  // file.
  if (s.isOk()) offset = at + text.size();
  return s;
}

namespace {

// Splits a stream into lines and passes on those that are not success lines
// of the names, gathering output in a buffer of its own.
class SuccessLineFilter {
 public:
  // The set holds views into the caller's strings, so the names must outlive the filter and stay
  // unchanged while it runs.
  explicit SuccessLineFilter(const std::vector<std::string>& names) : names_(names.begin(), names.end()) {}

  // Feeds text; `emit` receives the kept bytes in order. A line cut at the
  // end of the text is kept back for the next call (or finish).
  template <typename Emit>
  void feed(std::string_view text, Emit&& emit) {
    std::size_t pos = 0;
    // A line begun in an earlier chunk is completed first; with no newline in this chunk either,
    // it just grows and nothing is decided yet.
    if (!carry_.empty()) {
      const std::size_t nl = text.find('\n');
      if (nl == std::string_view::npos) {
        carry_.append(text);
        return;
      }
      carry_.append(text.substr(0, nl + 1));
      line(carry_, emit);
      carry_.clear();
      pos = nl + 1;
    }
    // Start of the current run of kept lines. Neighbouring kept lines go out in one piece, and a
    // removed line ends the run: keep, keep, drop, keep gives two emits.
    std::size_t keptFrom = pos;
    while (pos < text.size()) {
      const std::size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) {
        // The complete lines go out now, but the cut tail must wait, because its missing part may
        // decide whether it is removed.
        if (keptFrom < pos) emit(text.substr(keptFrom, pos - keptFrom));
        carry_.assign(text.substr(pos));
        return;
      }
      const std::string_view l = text.substr(pos, nl - pos);
      if (isSuccessLineOf(l, names_)) {
        if (keptFrom < pos) emit(text.substr(keptFrom, pos - keptFrom));
        noteRemoved(nl + 1 - pos);
        keptFrom = nl + 1;
      } else {
        consumed_ += nl + 1 - pos;
      }
      pos = nl + 1;
    }
    if (keptFrom < pos) emit(text.substr(keptFrom, pos - keptFrom));
  }
  // Needed after the last feed: a final line without a newline is still held back and would
  // otherwise be lost.
  template <typename Emit>
  void finish(Emit&& emit) {
    if (carry_.empty()) return;
    line(carry_, emit);
    carry_.clear();
  }

  void setOffset(std::uint64_t offset) { offset_ = offset; }
  DetailsLogFile::Removed removed() const { return removed_; }

 private:
  template <typename Emit>
  void line(const std::string& text, Emit&& emit) {
    std::string_view l = text;
    if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    if (isSuccessLineOf(l, names_)) {
      noteRemoved(text.size());
    } else {
      consumed_ += text.size();
      emit(std::string_view(text));
    }
  }
  void noteRemoved(std::uint64_t bytes) {
    // Bytes kept plus bytes removed give the line's start in the original input, so the count must
    // be tested before it grows. With offset 30 and 10-byte lines, a removed line starting at 20
    // counts as before the offset, one starting at 30 does not.
    if (consumed_ + removed_.total < offset_) removed_.beforeOffset += bytes;
    removed_.total += bytes;
  }

  std::unordered_set<std::string_view> names_;
  std::string carry_;
  std::uint64_t consumed_ = 0;  // bytes kept so far
  std::uint64_t offset_ = 0;
  DetailsLogFile::Removed removed_;
};

// A write may take only part of the bytes, so the rest is offered again until nothing is left; an
// interrupted call is repeated.
Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::fromErrno("write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::ok();
}

}  // namespace

std::string DetailsLogFile::withoutSuccessLines(std::string_view text, const std::vector<std::string>& names) {
  if (names.empty()) return std::string(text);
  SuccessLineFilter filter(names);
  std::string out;
  out.reserve(text.size());
  auto emit = [&out](std::string_view kept) { out.append(kept); };
  filter.feed(text, emit);
  filter.finish(emit);
  return out;
}

Result<DetailsLogFile::Removed> DetailsLogFile::copyWithoutSuccessLines(int from, int to,
                                                                       const std::vector<std::string>& names,
                                                                       std::uint64_t offset) {
  SuccessLineFilter filter(names);
  // Must be set before the first feed, since each removed line is compared with it as it passes.
  filter.setOffset(offset);
  constexpr std::size_t kChunk = 1u << 20;
  std::string in(kChunk, '\0');
  std::string out;
  out.reserve(kChunk * 2);
  // The emit callback cannot return an error, so the first failed write is remembered here and
  // reported after the loop.
  Status failed = Status::ok();
  auto emit = [&](std::string_view kept) {
    out.append(kept);
    if (out.size() >= kChunk && failed.isOk()) {
      failed = writeAll(to, out);
      out.clear();
    }
  };
  for (;;) {
    const ssize_t n = ::read(from, in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::fromErrno("read");
    if (n == 0) break;
    filter.feed(std::string_view(in.data(), static_cast<std::size_t>(n)), emit);
  }
  filter.finish(emit);
  if (failed.isOk()) failed = writeAll(to, out);
  if (!failed.isOk()) return failed;
  return filter.removed();
}

Status DetailsLogFile::removeSuccessLines(const ProfileFiles& files, const std::string& path,
                                          const std::vector<std::string>& names, std::uint64_t* offset) {
  if (names.empty() || path.empty()) return Status::ok();
  return files.rewrite(path, [&](int from, int to) -> Result<bool> {
    auto removed = copyWithoutSuccessLines(from, to, names, offset ? *offset : 0);
    if (!removed) return removed.status();
    // The insert offset keeps pointing between the same two texts.
    if (offset) *offset -= std::min(*offset, removed->beforeOffset);
    // False tells the rewrite that no line was dropped and the file's content is unchanged.
    return removed->total > 0;
  });
}

}  // namespace tarsel
