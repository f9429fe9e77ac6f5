#pragma once
// DedupFileEnumerationDatabasePass: the checksum pass over the files of the
// backup database that have no checksum yet (outside a walk). Part of
// DedupFileEnumeration, which owns it and forwards these members; it works on
// the enumeration's state, queues and services through the reference it
// holds.
//
// Threads: as DedupFileEnumeration.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/enumeration/dedup/DedupFileEnumeration.h"

namespace tarsel {

class DedupFileEnumerationDatabasePass {
 public:
  explicit DedupFileEnumerationDatabasePass(DedupFileEnumeration& owner) : e_(owner) {}
  DedupFileEnumerationDatabasePass(const DedupFileEnumerationDatabasePass&) = delete;
  DedupFileEnumerationDatabasePass& operator=(const DedupFileEnumerationDatabasePass&) = delete;

  void startCheckSumCalculation();

 private:
  bool enumerationRunsForPass() const;
  void invokeCheckSumCalculationCommand(std::vector<std::string>& paths);
  void parseCheckSumOutput(const std::string& outputPath);

  DedupFileEnumeration& e_;
};

}  // namespace tarsel
