#pragma once
// DataBaseControllerRebuild: the databases of one profile emptied and made
// anew, and the rebuild of its cleanup database in a file of its own, swapped
// in only when the whole rebuild succeeded. Part of DataBaseController, which
// owns it and forwards these members; it works on the controller's queues,
// paths and rebuild state through the reference it holds.
//
// Threads: as DataBaseController.

#include <functional>
#include <string>
#include <vector>

namespace tarsel {

class DataBaseController;
class DatabaseHandle;

class DataBaseControllerRebuild {
 public:
  explicit DataBaseControllerRebuild(DataBaseController& owner) : c_(owner) {}
  DataBaseControllerRebuild(const DataBaseControllerRebuild&) = delete;
  DataBaseControllerRebuild& operator=(const DataBaseControllerRebuild&) = delete;

  std::string cleanupRebuildPath() const;
  static std::string firstFreeOldName(const std::string& path,
                                      const std::function<std::string(const std::string&)>& opening);
  bool beginCleanupDBRebuild();
  void addRebuildEntries(const std::vector<std::string>& paths, const std::string& profile);
  void abortCleanupDBRebuild();
  bool commitCleanupDBRebuild();

  bool stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(bool newBucketOrAdoption,
                                                                                  bool shouldSkipDBRemovable);
  void recreateMainDB();
  void recreateCleanupDB();
  void recreateTempCDPDB();

 private:
  DataBaseController& c_;
};

}  // namespace tarsel
