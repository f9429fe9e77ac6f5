#pragma once
// ListingFile: the reading of the server's listing of an account's files
// ("filelist_final.ldb", made by the listing service) and of the sync-search
// text of storage-service accounts, into listing records.
//
// The listing file is a sequence of blocks separated by an empty line; each
// block lists one server folder: a header line naming the folder, then one
// line per entry in the form of a long directory listing (type and rights,
// three ignored fields, size, date, one ignored field, time, name). Only
// lines that begin with "-" are entries.
//
// The reader works on bytes: a chunk may end anywhere (inside a block, a line
// or a UTF-8 character); only complete blocks are read, the rest waits for
// the next chunk or for finish(). A name that is not valid UTF-8 is skipped
// and counted, never stored damaged.
//
// Pure; one reader per file, on one thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

struct ListingEntry {
  std::string path;  // "/folder/name" (the server's path, not yet in the stored form)
  std::string date;  // the modification date as listed
  double size = 0;
  bool isFolder = false;
};

class ListingFileReader {
 public:
  static constexpr std::size_t kLinesPerWrite = 1000;
  // Receives the entries collected so far (at least every kLinesPerWrite
  // lines, and at the end).
  using Write = std::function<void(std::vector<ListingEntry>&& entries)>;

  explicit ListingFileReader(Write write) : write_(std::move(write)) {}

  void feed(std::string_view chunk);
  // The text after the last empty line is a block too; everything pending is written.
  void finish();

  // The service answered "Invalid account." instead of a listing.
  bool sawInvalidAccount() const { return invalidAccount_; }
  // Entry lines that could not be read (too few fields, a name that is not UTF-8).
  std::int64_t unreadableLines() const { return unreadable_; }
  std::int64_t entryLines() const { return entryLines_; }

  // The folder a block header names: "/" and the components from the sixth
  // "/"-separated one on, without the header's last character; "/" for a
  // header of fewer than six components.
  static std::string folderOfHeader(std::string_view header);
  // One entry line of `folder`; nullopt when it cannot be read.
  static std::optional<ListingEntry> entryOfLine(const std::string& folder, std::string_view line);
  // Folders whose entries are never recorded (the server's own session logs).
  static bool isSkippedFolder(std::string_view folder);

 private:
  void writeBlocks(std::string_view text, bool all);
  void writeBlock(std::string_view block);
  void flush();

  Write write_;
  std::string remnant_;
  // folder -> its entry lines not yet written (a later block of the same folder replaces them)
  std::map<std::string, std::vector<std::string>> pending_;
  std::int64_t pendingLines_ = 0;
  std::int64_t unreadable_ = 0;
  std::int64_t entryLines_ = 0;
  bool invalidAccount_ = false;
};

// One sync-search line of a storage-service account: the engine's search
// record `<item mod_time=".." size=".." file_ver=".." in_trash=".." fname="/path"/>`
// (a file in the trash is not listed), or the older bracket form
// "[date][size][version][field][path]"; nullopt for other lines, ".", and the
// server's own session-log folder.
std::optional<ListingEntry> syncSearchEntry(std::string_view line);

}  // namespace tarsel
