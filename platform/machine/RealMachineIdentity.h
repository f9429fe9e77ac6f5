#pragma once
// RealMachineIdentity: the MachineIdentity of this computer. Identity files
// (DMI, machine-id, machine-info, hostname) are read under the system root;
// processor, memory and kernel facts always come from the running system.

#include <string>

#include "foundation/platform_api/MachineIdentity.h"

namespace tarsel {

class RealMachineIdentity final : public MachineIdentity {
 public:
  // rootPrefix: where /etc and /sys are read; "" for the system root's default.
  RealMachineIdentity();
  explicit RealMachineIdentity(std::string rootPrefix);

  std::optional<std::string> platformSerialNumber() const override;
  std::optional<std::string> machineId() const override;
  std::optional<std::string> computerName() const override;
  std::string localHostName() const override;
  std::string hardwareModel() const override;
  std::string hardwareModelIdentifier() const override;
  std::string processorName() const override;
  std::uint64_t physicalMemoryBytes() const override;
  unsigned activeProcessorCount() const override;
  std::string machineArchitecture() const override;
  std::string kernelRelease() const override;

  // True for the texts vendors leave in the serial field ("To Be Filled By
  // O.E.M.", "Default string", "0", ...).
  static bool isPlaceholderSerial(std::string_view serial);

 private:
  std::string root_;
};

}  // namespace tarsel
