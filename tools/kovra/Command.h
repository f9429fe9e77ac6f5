#pragma once
// One kovra invocation: its options (after reading an argument file given by
// --utf8-cmd=), the server it talks to, and the control files it obeys.

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kovra {

struct Command {
  std::vector<std::string> argv;         // as received, without argv[0]
  std::vector<std::string> options;      // argv, or the argument file's lines
  std::string argumentFile;              // the --utf8-cmd= file, if any
  std::map<std::string, std::string> values;  // "--o" -> value
  std::set<std::string> flags;           // "--relative", "-v"
  std::vector<std::string> positionals;  // root, destination, source, location

  // Parses the options; false (with a message) on a syntax error.
  bool parse(const std::vector<std::string>& args, std::string& problem);
  std::string value(const std::string& name) const;
  bool has(const std::string& name) const { return flags.count(name) || values.count(name); }
};

// "user@host::module/path" (user optional).
struct Remote {
  std::string user, host, module, path;
  static bool parse(const std::string& text, Remote& out);
  // The folder of the server tree this location names.
  std::string localPath(const std::string& serverRoot) const;
};

// The cancel ("--chk-cancel=", "3" stops) and throttle ("--bw-file=", a
// percentage; "-1" pauses) files.
class Control {
 public:
  Control(std::string cancelPath, std::string throttlePath)
      : cancel_(std::move(cancelPath)), throttle_(std::move(throttlePath)) {}
  // Waits while paused and slows down by the throttle; false when cancelled.
  bool checkpoint();

 private:
  bool cancelled() const;
  double throttle() const;  // 100 when there is no file
  std::string cancel_, throttle_;
};

}  // namespace kovra
