#pragma once
// DirectRunnerLists: the direct runner's engine lists: the walk of the backup
// set into numbered lists of 950 paths, the list folder and its files, the
// engine starts on the first list of each engine, the account's key file for
// the engines, and the ends of a run that stops before or while it lists
// (its size notice, its failure report, its stopped end). It works on the
// runner's state, engines and logs; the runner owns it.
//
// The list folder belongs to root and is open to root alone (0700), its lists
// too (0600): they name the user's files.
//
// Threads: any thread, as the runner; the runner's state is read and changed
// under the runner's lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarsel {

class DirectRunner;

class DirectRunnerLists {
 public:
  explicit DirectRunnerLists(DirectRunner& runner) : r_(runner) {}
  DirectRunnerLists(const DirectRunnerLists&) = delete;
  DirectRunnerLists& operator=(const DirectRunnerLists&) = delete;

  std::string listPath(std::int64_t number, bool smallFiles) const;
  bool prepareListFolder(bool removeFirst);
  bool writeFile(const std::string& fileName, const std::string& contents,
                 const std::optional<std::string>& parentFolder = std::nullopt);
  void startEngineOn(int engine, const std::string& path);
  void writeBackupSetList(const std::vector<std::string>& given, std::int64_t number, std::int64_t engine);
  void writeKeyFile();
  void sendSizeCalculated();
  void reportFailedRun(const std::string& notification, const char* reportTrace);
  void endStoppedRun(std::optional<std::int32_t> totalFileCount);
  void writeBackupsetObjectsToFile(const std::vector<std::string>& given);

 private:
  std::string listFolder() const;
  void multipleMacLines();

  DirectRunner& r_;
};

}  // namespace tarsel
