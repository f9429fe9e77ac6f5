#pragma once
// LoginItemRegistry: the programs that start when the user logs in, kept as
// XDG autostart entries (desktop entry files in the user's autostart folder,
// "AutostartFolderPath"). The monitor's own entry is the file named by
// "MonitorDesktopEntryName"; adding writes it (never a second one), removing
// deletes the entry whose program is the given path.
//
// An install puts an entry of the same name in the system's autostart folder, so
// that the monitor starts at every user's login; the user's entry of that name
// takes its place. While the user has no entry of their own the system's counts
// as theirs, and removing it writes the user's entry with "Hidden=true" (the
// autostart way of turning a system entry off for one user): deleting would
// leave the system's entry starting the monitor.
//
// Safe forms: the program's path is quoted for the entry's Exec line as the
// Desktop Entry format asks (and "%" doubled); a path holding a line break or
// a control character is refused. The hide flag writes no "Hidden" key: in an
// autostart entry that key means "removed".
//
// Stateless apart from the folder; any thread, one call at a time.

#include <string>
#include <vector>

#include "foundation/values/Value.h"

namespace tarsel::monitor {

class LoginItemRegistry {
 public:
  // `folder`: the user's autostart folder; `entryName`: the monitor's entry file
  // name; `systemFolder`: the system-wide autostart folder ("" for none).
  LoginItemRegistry(std::string folder, std::string entryName, std::string systemFolder = "")
      : folder_(std::move(folder)), entryName_(std::move(entryName)), systemFolder_(std::move(systemFolder)) {}

  // Every entry: {"URL": the program's path, "Hidden": false, "File": the entry file}.
  Value allLoginItems() const;
  bool addLoginItemWithPath(const std::string& path, bool hideIt) const;
  // -1 when no entry starts that program.
  int indexForLoginItemWithPath(const std::string& path) const;
  bool removeLoginItemAtIndex(int index) const;
  bool removeLoginItemWithPath(const std::string& path) const;

  // The Exec value of a program path ("" when it cannot be written).
  static std::string execValue(const std::string& path);
  // The program of an Exec value (its first argument, unquoted).
  static std::string programOfExec(const std::string& exec);
  std::string entryPath() const { return folder_ + "/" + entryName_; }

 private:
  std::string folder_;
  std::string entryName_;
  std::string systemFolder_;

  // The system's entry of the monitor's name while the user has none of their own
  // ("" otherwise).
  std::string systemEntryInForce() const;
};

}  // namespace tarsel::monitor
