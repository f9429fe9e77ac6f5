/*
 * Turns the server's listing text and the sync-search lines into ListingEntry records. For the
 * listing file, feed() gathers chunks and cuts off complete blocks, writeBlock() sorts their lines
 * by folder, and flush() parses the lines and hands the entries to the write callback. finish()
 * has to follow the last chunk, or the last block and the lines still pending are never written.
 * syncSearchEntry() stands apart: it reads one line and keeps no state.
 */
#include "daemon/cleanup/ListingFile.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include "daemon/local_database/ldb/LDBDates.h"
#include "foundation/engine/DedupFileIndexData.h"
#include "foundation/engine/ListingLine.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/process/TextDecoding.h"

namespace tarsel {

namespace {

// Empty parts are kept, so positions can be counted: "a//b" split at "/" gives "a", "" and "b".
// The result has at least one part, and the views point into `text`.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
    out.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  out.push_back(text.substr(start));
  return out;
}

std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole text must be a number: "12" is read, "12x" and "" are not. The copy gives strtod the
// terminating zero a view lacks.
std::optional<double> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string s(text);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0') return std::nullopt;
  return v;
}

std::string appendComponent(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

// Example: "/a/b/c/d/e/f:" splits into "", "a", "b", "c", "d", "e", "f:"; the parts from index 5
// on join to "e/f:", and without the last character the folder is "/e/f".
std::string ListingFileReader::folderOfHeader(std::string_view header) {
  const auto parts = split(header, "/");
  if (parts.size() < 6) return "/";
  std::string joined;
  for (std::size_t i = 5; i < parts.size(); ++i) {
    if (i > 5) joined += '/';
    joined += parts[i];
  }
  if (!joined.empty()) joined.pop_back();  // the header's last character (":")
  return "/" + joined;
}

bool ListingFileReader::isSkippedFolder(std::string_view folder) {
  return folder.find("backup_restore_logs_do_not_delete") != std::string_view::npos;
}

std::optional<ListingEntry> ListingFileReader::entryOfLine(const std::string& folder, std::string_view line) {
  const auto tokens = split(line, " ");
  // Runs of blanks make empty tokens. Fields are counted over the non-empty ones, while the name
  // is rebuilt from all tokens, so "a  b.txt" keeps both its blanks.
  std::vector<std::size_t> numbered;  // index in `tokens` of each non-empty token
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (!tokens[i].empty()) numbered.push_back(i);
  if (numbered.size() < 8) return std::nullopt;
  ListingEntry e;
  e.isFolder = tokens[numbered[0]].front() == 'd';
  const auto size = number(tokens[numbered[4]]);
  if (!size) return std::nullopt;
  e.size = *size;
  e.date = std::string(tokens[numbered[5]]);
  const std::string_view time = tokens[numbered[7]];
  // The time takes five characters ("10:11"); anything attached after them already belongs to the
  // name.
  std::string name = time.size() > 5 ? std::string(time.substr(5)) : std::string();
  if (numbered.size() > 8) {
    // Blanks between the time and the name belong to the name (one separates them).
    for (std::size_t i = numbered[7] + 1; i < numbered[8]; ++i) name += ' ';
    if (!name.empty() && numbered[8] == numbered[7] + 1) name += ' ';
    std::string rest;
    for (std::size_t i = numbered[8]; i < tokens.size(); ++i) {
      if (i > numbered[8]) rest += ' ';
      rest += tokens[i];
    }
    name += rest;
  }
  // A name with "/" or a dot name would lead to another folder than the block's, so the line
  // counts as unreadable.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
  if (!isValidUtf8(name) || !isValidUtf8(folder)) return std::nullopt;
  e.path = appendComponent(folder, name);
  return e;
}

void ListingFileReader::feed(std::string_view chunk) {
  if (chunk.empty()) return;
  if (trimmed(chunk) == "Invalid account." || trimmed(remnant_ + std::string(chunk)) == "Invalid account.")
    invalidAccount_ = true;
  remnant_.append(chunk);
  // The search runs over the held-back text and the new chunk together, so an empty line cut in
  // two by a chunk's end is still found.
  const std::size_t last = remnant_.rfind("\n\n");
  if (last == std::string::npos) return;  // no complete block yet: held back whole
  const std::string complete = remnant_.substr(0, last);
  remnant_.erase(0, last + 2);
  writeBlocks(complete, false);
}

void ListingFileReader::finish() {
  const std::string rest = std::move(remnant_);
  remnant_.clear();
  writeBlocks(rest, true);
}

void ListingFileReader::writeBlocks(std::string_view text, bool all) {
  for (std::string_view block : split(text, "\n\n")) writeBlock(block);
  if (all) flush();
}

void ListingFileReader::writeBlock(std::string_view block) {
  std::optional<std::string> folder;
  std::vector<std::string> lines;
  for (std::string_view line : split(block, "\n")) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (!folder) {
      folder = folderOfHeader(line);
      continue;
    }
    if (line.front() != '-') continue;
    lines.emplace_back(line);
    ++entryLines_;
    // This writes the earlier blocks only: the current block's lines are still in `lines` and go
    // out whole with a later flush.
    if (++pendingLines_ % static_cast<std::int64_t>(kLinesPerWrite) == 0) flush();
  }
  if (folder && !lines.empty()) pending_[*folder] = std::move(lines);
}

// Lines are parsed only here, so those of a skipped folder are never counted as unreadable.
void ListingFileReader::flush() {
  std::vector<ListingEntry> entries;
  for (const auto& [folder, lines] : pending_) {
    if (isSkippedFolder(folder)) continue;
    for (const std::string& line : lines) {
      if (auto e = entryOfLine(folder, line)) entries.push_back(std::move(*e));
      else ++unreadable_;
    }
  }
  pending_.clear();
  pendingLines_ = 0;
  if (!entries.empty() && write_) write_(std::move(entries));
}

namespace {

// `<item mod_time="SECONDS" size="BYTES" file_ver="N" in_trash="0" fname="/path"/>`,
// the record the engine's search writes; the date in the databases' own form.
std::optional<ListingEntry> searchRecordEntry(std::string_view line) {
  DedupFileIndexData r;
  if (MVSYNCParser::ParseLineStr(line, r, 0) != 0) return std::nullopt;
  const std::string& path = r.fname.value();
  if (path.empty() || path.front() != '/' || r.in_trash.value() == "1" || r.restype.value() == "D") return std::nullopt;
  if (ListingFileReader::isSkippedFolder(path) || !isValidUtf8(path)) return std::nullopt;
  const std::string& seconds = r.mod_time.value();
  // Eighteen digits always fit a 64-bit number, whose largest value has nineteen, so stoll cannot
  // throw for range.
  if (seconds.empty() || seconds.size() > 18 || seconds.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const auto size = number(r.size.value());
  if (!size || *size < 0) return std::nullopt;
  ListingEntry e;
  e.path = path;
  e.date = ldbdates::describe(static_cast<std::time_t>(std::stoll(seconds)));
  e.size = *size;
  return e;
}

}  // namespace

std::optional<ListingEntry> syncSearchEntry(std::string_view line) {
  if (const std::string_view record = trimmed(line); record.rfind("<item ", 0) == 0) return searchRecordEntry(record);
  if (line.empty() || line.front() != '[') return std::nullopt;
  std::string size, path, date, version;
  if (!parsedEntriesForOutputInfoSearch1(line, &size, &path, &date, &version)) return std::nullopt;
  if (path.empty() || path == "." || ListingFileReader::isSkippedFolder(path) || date.empty()) return std::nullopt;
  if (!isValidUtf8(path)) return std::nullopt;
  ListingEntry e;
  e.path = path;
  e.date = date;
  // A size that is no number becomes 0 in this form, while the record form drops such a line.
  e.size = number(size).value_or(0);
  return e;
}

}  // namespace tarsel
