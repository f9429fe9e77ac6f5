#pragma once
// TempRoot: a temporary system root for one test. It creates a fresh folder,
// points TARSEL_ROOT at it for the life of the object and removes it after.

#include <string>

namespace tarsel::test {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // "<root>/<relative>"; relative may start with "/".
  std::string at(const std::string& relative) const;
  // Writes a file under the root, creating its folders.
  void writeFile(const std::string& relative, const std::string& content) const;
  std::string readFile(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  // Adds a passwd line for a user whose home is <root>/home/<name> (created).
  void addUser(const std::string& name, unsigned uid, unsigned gid = 0) const;
  // Sets the console user ($root/run/tarsel/console-user).
  void setConsoleUser(const std::string& name) const;

 private:
  std::string path_;
  std::string oldRoot_;
  bool hadOldRoot_ = false;
};

// Folder of the build tree (for stand-ins such as tools/kovra).
std::string buildDir();
std::string sourceDir();

}  // namespace tarsel::test
