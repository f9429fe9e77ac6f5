#pragma once
// VexloOperationManagerWifi: a VexloOperationManager's local backup to a
// Wi-Fi storage device: the temporary folder of the small files, the road
// each finished small file takes to the device (zip batches copied and
// unpacked there, or one upload each on the maker's own device), its
// progress once there, and the end of the run once the device's work is
// done. It works on the manager's state and queue; the manager owns it.
//
// Threads: on the manager's queue.

#include <cstdint>
#include <string>

#include "daemon/two_engine/dual_engine/VexloOperationManager.h"

namespace tarsel {

class VexloOperationManagerWifi {
 public:
  using Engine = VexloOperationManager::Engine;
  using State = VexloOperationManager::State;

  explicit VexloOperationManagerWifi(VexloOperationManager& manager) : m_(manager) {}
  VexloOperationManagerWifi(const VexloOperationManagerWifi&) = delete;
  VexloOperationManagerWifi& operator=(const VexloOperationManagerWifi&) = delete;

  // The Wi-Fi staging flow: the temporary folder and the road of the small files.
  void stageSmallFiles();
  void routeSmallFileText(Engine engine, const std::string& text);
  void updateWifvOrodovProgress(const std::string& text);
  bool deviceWorkPending() const;
  // Ends the run now, or once the device's work is done.
  void endRunAfterDeviceWork();
  void stopDeviceWork();

 private:
  void writeFileDetailsInfileWithOutPutString(const std::string& line);
  void checkForOperationFinish(std::uint64_t generation);
  void modifyFailCountDueToTransferFailureForOutPutString(const std::string& line);

  VexloOperationManager& m_;
};

}  // namespace tarsel
