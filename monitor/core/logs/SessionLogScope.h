#pragma once
// SessionLogScope: the folders whose files the log viewer may read, delete,
// copy or open on a record's behalf (the user's session-log folders, current
// and older layout). A `logfile` comes from a day file, a daemon notice or a
// web-console request; it is acted on only when the folder that holds it,
// with every link resolved, lies inside one of these folders (also resolved),
// and the file itself is not a link.
//
// Immutable after construction; any thread.

#include <string>
#include <vector>

namespace tarsel::monitor {

class SessionLogScope {
 public:
  SessionLogScope() = default;
  explicit SessionLogScope(std::vector<std::string> folders) : folders_(std::move(folders)) {}

  // The user's folders of the keys "SessionLogsNewFolderPath" and "SessionLogsFolderPath".
  static SessionLogScope forHome(const std::string& homeFolder);

  // True when `path` (absolute) may be acted on: its folder lies in a scope
  // folder and `path` is not a symbolic link (a missing file passes).
  bool allows(const std::string& path) const;
  const std::vector<std::string>& folders() const { return folders_; }

 private:
  std::vector<std::string> folders_;
};

}  // namespace tarsel::monitor
