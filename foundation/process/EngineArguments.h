#pragma once
// What the engine's options may and may not show.
//
// A password, private key or proxy credential never stands on a command line
// (anyone on the machine can read those): a run whose options carry one gets
// them through an argument file instead ("--utf8-cmd=" + path), one option per
// line, mode 0600 inside a folder of mode 0700, removed after the run. Traces
// show options with their secrets masked.

#include <fcntl.h>

#include <string>
#include <string_view>
#include <vector>

#include "foundation/runtime/Status.h"

namespace tarsel {

// An option whose value names a file of the daemon ("--o=" + path), and how
// the child may use that file when it gets it as a descriptor.
struct HandedFileOption {
  std::string option;    // with its "=", e.g. "--files-from="
  int flags = O_RDONLY;  // O_RDONLY, or O_WRONLY | O_CREAT | O_APPEND
};

class EngineArguments {
 public:
  // "--utf8-cmd=": the single option that names an argument file.
  static constexpr std::string_view kArgumentFileOption = "--utf8-cmd=";

  // True for "--password-file=…", "--password=…", "--pvt-key=…" and a
  // "--proxy=" that carries a user name or password.
  static bool isSecretOption(std::string_view option);
  static bool containsSecret(const std::vector<std::string>& options);
  // The option with its secret part replaced by "****".
  static std::string masked(std::string_view option);
  // The engine's options that name work files of the daemon (the list, the
  // output and error files, the error log, the cancel and bandwidth files):
  // an engine run for a user gets these as inherited descriptors.
  static const std::vector<HandedFileOption>& handedFileOptions();
  // The options joined by blanks, secrets masked: for trace lines.
  static std::string maskedCommandLine(const std::vector<std::string>& arguments);

  // Writes an argument file atomically: the options joined by "\n", UTF-8,
  // mode 0600. The folder is created with mode 0700 when it is missing. An
  // option holding a line break cannot be written this way and fails the write.
  static Status writeArgumentFile(const std::string& path, const std::vector<std::string>& options);
  // Reads one back (for the engine stand-in and tests): one option per line.
  static Result<std::vector<std::string>> readArgumentFile(const std::string& path);
};

// A folder of the daemon's run-time folder (/run/tarsel), made when missing:
// a real folder (no link), owned by this process's user, mode 0700. Fails
// when the run-time folder is missing or not this process's user's (a tool,
// a test: not the daemon).
Status ensurePrivateRunFolder(const std::string& folder);

// An argument file in a private folder of its own (mode 0700), removed with
// the folder when the object goes away. In the daemon (a root process whose
// run-time folder /run/tarsel exists) the folders lie in its own root-owned
// folder of mode 0700 (argumentFilesFolder), not in the shared temporary
// folder: a run killed before it could remove its file leaves it where only
// root can read it, and the daemon's start-up removes it
// (removeLeftoverArgumentFiles). Other processes use the temporary folder.
class PrivateArgumentFile {
 public:
  // "/run/tarsel/engine-arguments" under the system root.
  static std::string argumentFilesFolder();
  // Removes every entry in argumentFilesFolder() (at the daemon's start-up,
  // before any run). A folder that is missing is fine.
  static Status removeLeftoverArgumentFiles();

  PrivateArgumentFile() = default;
  ~PrivateArgumentFile();
  PrivateArgumentFile(PrivateArgumentFile&& o) noexcept;
  PrivateArgumentFile& operator=(PrivateArgumentFile&& o) noexcept;
  PrivateArgumentFile(const PrivateArgumentFile&) = delete;
  PrivateArgumentFile& operator=(const PrivateArgumentFile&) = delete;

  static Result<PrivateArgumentFile> create(const std::vector<std::string>& options);

  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }
  // "--utf8-cmd=" + path.
  std::string option() const;
  void remove();

 private:
  std::string folder_;
  std::string path_;
};

}  // namespace tarsel
