/*
 * Keeps the processes in a public vector that add() appends to and both lookups read; with a pid
 * listed twice, info() finds the first.
 */
#pragma once
// FakeProcessTable: a ProcessTable holding the processes a test lists.

#include <algorithm>
#include <vector>

#include "foundation/platform_api/ProcessTable.h"

namespace tarsel {

class FakeProcessTable final : public ProcessTable {
 public:
  std::vector<ProcessInfo> table;

  // The returned reference is valid only until the table grows again.
  ProcessInfo& add(pid_t pid, std::string name, std::string executablePath = "") {
    ProcessInfo p;
    p.pid = pid;
    // Cut to 15 characters, as Linux does with a process's short name; this must come before name
    // is moved from.
    p.commandName = name.substr(0, 15);
    p.name = std::move(name);
    p.executablePath = std::move(executablePath);
    table.push_back(std::move(p));
    return table.back();
  }

  std::vector<ProcessInfo> processes() const override { return table; }
  std::optional<ProcessInfo> info(pid_t pid) const override {
    auto it = std::find_if(table.begin(), table.end(), [&](const ProcessInfo& p) { return p.pid == pid; });
    if (it == table.end()) return std::nullopt;
    return *it;
  }
};

}  // namespace tarsel
