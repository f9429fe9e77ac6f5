/*
 * Converts between the process's NAME=value strings and a map sorted by name, and copies that map
 * with changes, leaving the source untouched.
 */
#include "foundation/process/Environment.h"

#include <unistd.h>

extern char** environ;

namespace tarsel {

Environment Environment::current() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // Entries with no "=" or with nothing before it are dropped. The split is at the first "=", so
    // "A=b=c" gives A the value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    // emplace keeps the first of two entries with the same name.
    env.vars_.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::string Environment::get(const std::string& name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

Environment Environment::with(const std::map<std::string, std::string>& additions) const {
  Environment copy = *this;
  for (const auto& [k, v] : additions) copy.vars_[k] = v;
  return copy;
}

std::vector<std::string> Environment::toStrings() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

}  // namespace tarsel
