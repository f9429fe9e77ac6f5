#pragma once
// Environment: the complete set of variables a child process starts with.
// Children always get an explicit environment; the daemon never changes its own
// (no setenv), so a variable meant for one child (RSYNC_PASSWORD) reaches only it.
//
// A plain value type; not thread-safe on its own.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}

  // A copy of this process's own environment as it is now.
  static Environment current();

  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(const std::string& name) { vars_.erase(name); }
  // Empty when the variable is not set.
  std::string get(const std::string& name) const;
  bool contains(const std::string& name) const { return vars_.count(name) != 0; }
  // A copy with the given variables added or replaced.
  Environment with(const std::map<std::string, std::string>& additions) const;

  const std::map<std::string, std::string>& variables() const { return vars_; }
  bool empty() const { return vars_.empty(); }
  // "NAME=value" strings in name order (what posix_spawn takes).
  std::vector<std::string> toStrings() const;

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace tarsel
