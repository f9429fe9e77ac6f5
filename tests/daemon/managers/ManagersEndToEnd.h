#pragma once
// A world for the managers of this folder: the manager test world (account
// "alice" of profile "anna", a temporary root, the stand-in engine installed
// where the key table expects it) plus a controller that counts completions
// and a helper that runs a manager on a thread of its own, as an operation
// controller does.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/daemon/operations/ManagerWorld.h"

namespace tarsel::test {

class CountingController : public RecordingController {
 public:
  void operationDidCompleteWithStatus(int s, const TarselOperationCompletionData& d) override {
    {
      std::lock_guard<std::mutex> g(mu);
      ++completions;
    }
    RecordingController::operationDidCompleteWithStatus(s, d);
  }
  int completions = 0;
};

class ManagersWorld : public ManagerWorld {
 public:
  explicit ManagersWorld(int accountType = 0) : ManagerWorld(accountType) {
    installKovra(root.path());
    // The walk reads with the profile user's rights (uid 1000): the source
    // tree must be readable to that user, the home folder its own.
    for (const auto& folder : {root.path(), root.at("world"), kovra.sourceRoot()}) ::chmod(folder.c_str(), 0755);
    std::filesystem::create_directories(home() + "/.local/share/tarsel/alice");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home()))
      (void)::lchown(entry.path().c_str(), 1000, 1000);
    (void)::chown(home().c_str(), 1000, 1000);
    // The walk runs without pauses.
    std::filesystem::create_directories(root.at("var/lib/tarsel"));
    (void)writePlistFile(root.at("var/lib/tarsel/FileEnumerationSettings.plist"),
                         Value::makeDictionary({{"filedelay", Value(0.0)}, {"folderdelay", Value(0.0)}}));
  }

  template <typename M>
  void hookUp(M& manager) {
    manager.setUserObject(user);
    manager.setOperationData(data);
    manager.setProfile("anna");
    recorder_ = std::shared_ptr<TarselCoreOperationManagerProtocols>(&counting, [](TarselCoreOperationManagerProtocols*) {});
    manager.setControllerDelegate(recorder_);
  }

  // Runs the manager to its end on a thread of its own; false when it did not end in time.
  bool run(CoreOperationManager& manager, const OperationStartRequest& request, const std::string& faults = "",
           std::function<void()> whileRunning = {}) {
    kovra.exportToProcess(faults);
    std::thread t([&] { manager.startOperationExecutionWithDetails(request); });
    if (whileRunning) whileRunning();
    std::unique_lock<std::mutex> lk(counting.mu);
    const bool done = counting.cv.wait_for(lk, std::chrono::seconds(90), [&] { return counting.status.has_value(); });
    lk.unlock();
    t.join();
    return done;
  }

  static std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  CountingController counting;

 private:
  std::shared_ptr<TarselCoreOperationManagerProtocols> recorder_;
};

}  // namespace tarsel::test
