#pragma once
// SessionLogList: the session logs of past operations listed from one folder,
// newest first, for the list window (opened from the status menu and from the
// status window). An entry's name is "<description> <MM-dd-yyyy-HH-mm-ss>"
// (or without the seconds); a name whose time cannot be read is still listed,
// after the dated ones, with no start time. Names that begin with "." are not
// listed.
//
// Deleting removes only regular files that lie directly in the folder (no
// link is followed or removed); an entry whose file was not removed stays.
//
// Owned and used on the monitor's main thread.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarsel::monitor {

struct SessionLogEntry {
  std::string filepath;     // "Filepath": folder "/" name
  std::string description;  // "Description": the name up to its first blank
  std::optional<double> startTime;  // "StartTime", seconds since 1970
  int type = 0;             // "Type"
};

class SessionLogList {
 public:
  // Lists the folder afresh; an unreadable folder gives an empty list.
  void reload(const std::string& folder);
  const std::vector<SessionLogEntry>& entries() const { return entries_; }
  const std::string& folder() const { return folder_; }
  // Deletes the files of the rows (ascending, out-of-range rows ignored) and
  // removes the rows whose file was removed; answers how many were.
  std::size_t deleteRows(std::vector<std::size_t> rows);
  // The paths of the rows, ascending.
  std::vector<std::string> pathsOfRows(std::vector<std::size_t> rows) const;
  // The first `maxBytes` of a listed log, read only when it is still a
  // regular file directly in the folder (no link followed); nothing otherwise.
  // `cut` tells whether the file is longer.
  std::optional<std::string> readHead(const std::string& path, std::size_t maxBytes, bool* cut = nullptr) const;

 private:
  std::string folder_;
  std::vector<SessionLogEntry> entries_;
};

}  // namespace tarsel::monitor
