#pragma once
// DedupFileEnumerationChecksums: the checksum runs of one de-duplicating
// enumeration's walk: the engine's checksum runs over the walk's lists, the
// reading of their output into the backup database, the names holding a
// newline, and the walk's completion. Part of DedupFileEnumeration, which owns
// it and forwards these members; it works on the enumeration's state, queues
// and services through the reference it holds.
//
// Threads: as DedupFileEnumeration.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/enumeration/dedup/DedupFileEnumeration.h"

namespace tarsel {

class DedupFileEnumerationChecksums {
 public:
  explicit DedupFileEnumerationChecksums(DedupFileEnumeration& owner) : e_(owner) {}
  DedupFileEnumerationChecksums(const DedupFileEnumerationChecksums&) = delete;
  DedupFileEnumerationChecksums& operator=(const DedupFileEnumerationChecksums&) = delete;

  void startCheckSumCalculationForDedupUser(const std::vector<std::string>& paths);
  void calculateChecksum();
  std::uint64_t findChecksumFileNumer();
  std::string proxyArgument() const;
  DedupFileEnumeration::EngineRun runEngine(const std::vector<std::string>& options,
                                            std::shared_ptr<TSCommandExcecuter> runner);
  bool invokeCheckSumCalculationCommandForDedupUser(bool skipChecksum, bool shouldUpdate, bool fromCDPTemp,
                                                    std::uint64_t run, bool fromCDP);
  bool parseCheckSumOutputForDedupUser(const std::string& outputPath, bool shouldUpdate, bool fromCDPTemp,
                                       bool fromCDP);
  void handleFileNamesWithNewline(const std::vector<std::string>& names, bool fromCDP, bool* isInserted);
  void calculateChecksumForRemainingFiles();
  void handleEnumerationCompletion();
  void removeCheckSumTempFilePaths();
  void cleanup();

 private:
  bool findCheckSumForDedupUser(bool fromCDPTemp, std::uint64_t run, bool fromCDP);

  DedupFileEnumeration& e_;
};

}  // namespace tarsel
