#pragma once
// RealProcessTable: the ProcessTable of this machine, read from /proc. The
// processes are real even under a sandbox root, so /proc is never moved.
// Reading another user's executable path needs the superuser; without it the
// name falls back to the first argument or the kernel's command name.

#include <string>

#include "foundation/platform_api/ProcessTable.h"

namespace tarsel {

class RealProcessTable final : public ProcessTable {
 public:
  explicit RealProcessTable(std::string procRoot = "/proc") : proc_(std::move(procRoot)) {}

  std::vector<ProcessInfo> processes() const override;
  std::optional<ProcessInfo> info(pid_t pid) const override;

 private:
  std::string proc_;
};

}  // namespace tarsel
