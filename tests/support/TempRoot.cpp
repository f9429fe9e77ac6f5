/*
 * Gives a test its own directory tree by pointing the TARSEL_ROOT environment variable at a fresh
 * temporary folder, and puts the former value back at the end. Constructor and destructor both
 * change the variable first and call reloadSystemRoot() after it. The file helpers resolve their
 * paths through at(). The environment belongs to the whole process, so objects that overlap must
 * end in reverse order of creation for the right value to come back.
 */
#include "tests/support/TempRoot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "foundation/paths/SystemRoot.h"

namespace fs = std::filesystem;

namespace tarsel::test {

TempRoot::TempRoot() {
  const char* old = std::getenv("TARSEL_ROOT");
  if (old) {
    hadOldRoot_ = true;
    // Copied, because a later setenv may invalidate the pointer that getenv returned.
    oldRoot_ = old;
  }
  std::string tmpl = (fs::temp_directory_path() / "tarsel-root-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl names the real folder only after this
  // call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  for (const char* d : {"etc", "var/lib/tarsel", "run/tarsel", "opt/tarsel", "home", "tmp"})
    fs::create_directories(fs::path(path_) / d);
  setenv("TARSEL_ROOT", path_.c_str(), 1);
  reloadSystemRoot();
}

TempRoot::~TempRoot() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
  if (hadOldRoot_)
    setenv("TARSEL_ROOT", oldRoot_.c_str(), 1);
  else
    unsetenv("TARSEL_ROOT");
  reloadSystemRoot();
}

std::string TempRoot::at(const std::string& relative) const {
  if (!relative.empty() && relative[0] == '/') return path_ + relative;
  return path_ + "/" + relative;
}

void TempRoot::writeFile(const std::string& relative, const std::string& content) const {
  fs::path p = at(relative);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string TempRoot::readFile(const std::string& relative) const {
  std::ifstream in(at(relative), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempRoot::exists(const std::string& relative) const { return fs::exists(at(relative)); }

void TempRoot::addUser(const std::string& name, unsigned uid, unsigned gid) const {
  fs::create_directories(at("home/" + name));
  // Append mode keeps the users added earlier.
  std::ofstream out(at("etc/passwd"), std::ios::app);
  out << name << ":x:" << uid << ":" << gid << ":" << name << ":/home/" << name << ":/bin/bash\n";
}

void TempRoot::setConsoleUser(const std::string& name) const { writeFile("run/tarsel/console-user", name + "\n"); }

std::string buildDir() {
  const char* env = std::getenv("TARSEL_BUILD_DIR");
  return env ? env : TARSEL_BINARY_DIR;
}

std::string sourceDir() { return TARSEL_SOURCE_DIR; }

}  // namespace tarsel::test
