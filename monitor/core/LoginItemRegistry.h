#pragma once
// LoginItemRegistry: the programs that start when the user logs in, kept as
// XDG autostart entries (desktop entry files in the user's autostart folder,
// "AutostartFolderPath"). The monitor's own entry is the file named by
// "MonitorDesktopEntryName"; adding writes it (never a second one), removing
// deletes the entry whose program is the given path.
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
  // `folder`: the autostart folder; `entryName`: the monitor's entry file name.
  LoginItemRegistry(std::string folder, std::string entryName)
      : folder_(std::move(folder)), entryName_(std::move(entryName)) {}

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
};

}  // namespace tarsel::monitor
