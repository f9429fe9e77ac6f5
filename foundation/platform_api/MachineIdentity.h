#pragma once
// MachineIdentity: what identifies and describes this computer.
// The real implementation (platform/) reads /sys/class/dmi/id, /etc/machine-id,
// /etc/machine-info, /etc/hostname, /proc/cpuinfo and /proc/meminfo; under a
// sandbox root it reads those files under the root (the host name falls back to
// the system's when the root has none). Safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace tarsel {

class MachineIdentity {
 public:
  virtual ~MachineIdentity() = default;
  // The hardware serial number (DMI product serial); nullopt when it cannot be
  // read (it is readable by the superuser only) or holds a vendor placeholder.
  virtual std::optional<std::string> platformSerialNumber() const = 0;
  // The installation's identifier (/etc/machine-id); nullopt when missing.
  virtual std::optional<std::string> machineId() const = 0;
  // The name people gave the computer (the "pretty" host name); nullopt when unset.
  virtual std::optional<std::string> computerName() const = 0;
  // The network host name; "" when unknown.
  virtual std::string localHostName() const = 0;
  // The hardware model ("ThinkPad X1 Carbon Gen 9"); "" when unknown.
  virtual std::string hardwareModel() const = 0;
  // The hardware model identifier (DMI product version or board name); "" when unknown.
  virtual std::string hardwareModelIdentifier() const = 0;
  // The processor model ("Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz"); "" when unknown.
  virtual std::string processorName() const = 0;
  virtual std::uint64_t physicalMemoryBytes() const = 0;
  virtual unsigned activeProcessorCount() const = 0;
  // The machine field of the kernel's system name ("x86_64", "aarch64").
  virtual std::string machineArchitecture() const = 0;
  // The kernel release ("6.1.0-18-amd64").
  virtual std::string kernelRelease() const = 0;
};

}  // namespace tarsel
