/*
 * Parses the command line and remote locations, and follows the two control files during a run.
 * Command::parse sorts each option into values, flags or positionals, which value() and has() then
 * look up. Control reads its files again on every checkpoint(), so another process can cancel,
 * pause or slow the work while it is under way.
 */
#include "tools/kovra/Command.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/kovra/Files.h"

namespace kovra {

namespace {
std::string readSmallFile(const std::string& path) {
  bool ok = false;
  std::string s = readWholeFile(path, ok);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}
}  // namespace

bool Command::parse(const std::vector<std::string>& args, std::string& problem) {
  argv = args;
  options = args;
  // The file is read only when this is the sole argument; beside others it is stored as an
  // ordinary value. The prefix is 11 characters long.
  if (args.size() == 1 && args[0].rfind("--utf8-cmd=", 0) == 0) {
    argumentFile = args[0].substr(11);
    bool ok = false;
    options = readLines(argumentFile, ok);
    if (!ok) {
      problem = "cannot read argument file " + argumentFile;
      return false;
    }
  }
  for (const auto& o : options) {
    if (o.rfind("--", 0) == 0) {
      // Splits at the first "=", so "--a=b=c" stores "b=c" under "--a". When a name is repeated,
      // the last value wins.
      size_t eq = o.find('=');
      if (eq == std::string::npos)
        flags.insert(o);
      else
        values[o.substr(0, eq)] = o.substr(eq + 1);
    } else if (o.size() > 1 && o[0] == '-') {
      flags.insert(o);
    } else {
      // A lone "-" also lands here.
      positionals.push_back(o);
    }
  }
  return true;
}

std::string Command::value(const std::string& name) const {
  // A missing option and one with an empty value both give "".
  auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

bool Remote::parse(const std::string& text, Remote& out) {
  size_t sep = text.find("::");
  if (sep == std::string::npos) return false;
  std::string left = text.substr(0, sep);
  std::string right = text.substr(sep + 2);
  // The last "@" separates the host, so "a@b@host::mod/x" has the user "a@b".
  size_t at = left.rfind('@');
  out.user = at == std::string::npos ? std::string() : left.substr(0, at);
  out.host = at == std::string::npos ? left : left.substr(at + 1);
  size_t slash = right.find('/');
  out.module = right.substr(0, slash);
  out.path = slash == std::string::npos ? std::string() : right.substr(slash);
  return !out.host.empty() && !out.module.empty();
}

std::string Remote::localPath(const std::string& serverRoot) const {
  // User "u", module "m" and path "/x/" under "/srv" give "/srv/u/m/x".
  std::string p = serverRoot + "/" + (user.empty() ? std::string("anonymous") : user) + "/" + module;
  if (!path.empty()) p += path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool Control::cancelled() const { return !cancel_.empty() && readSmallFile(cancel_) == "3"; }

double Control::throttle() const {
  if (throttle_.empty()) return 100;
  std::string t = readSmallFile(throttle_);
  if (t.empty()) return 100;
  return std::atof(t.c_str());
}

bool Control::checkpoint() {
  for (;;) {
    // Tested on every turn, so a paused run can still be cancelled.
    if (cancelled()) return false;
    double p = throttle();
    if (p < 0) {  // paused
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // A throttle of 25 waits 75 ms per checkpoint; 0, or 100 and above, adds no wait.
    if (p > 0 && p < 100) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(100 - p)));
    return true;
  }
}

}  // namespace kovra
