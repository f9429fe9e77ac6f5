/*
 * Each override returns the current value of one public field, so a test can change an answer
 * between calls. Nothing is read from the system, checked or derived; a placeholder serial set
 * here comes back as it is.
 */
#pragma once
// FakeMachineIdentity: a MachineIdentity whose answers a test sets.

#include "foundation/platform_api/MachineIdentity.h"

namespace tarsel {

class FakeMachineIdentity final : public MachineIdentity {
 public:
  // Left unset, these three answer "not known", as the real class does when it finds no usable
  // value.
  std::optional<std::string> serial;
  std::optional<std::string> installId;
  std::optional<std::string> prettyName;
  std::string hostName = "testhost";
  std::string model;
  std::string modelIdentifier;
  std::string processor;
  std::uint64_t memory = 0;
  // One processor is also what the real class falls back to, so code that divides by the count
  // works by default.
  unsigned cpus = 1;
  std::string architecture = "x86_64";
  std::string release = "6.1.0";

  std::optional<std::string> platformSerialNumber() const override { return serial; }
  std::optional<std::string> machineId() const override { return installId; }
  std::optional<std::string> computerName() const override { return prettyName; }
  std::string localHostName() const override { return hostName; }
  std::string hardwareModel() const override { return model; }
  std::string hardwareModelIdentifier() const override { return modelIdentifier; }
  std::string processorName() const override { return processor; }
  std::uint64_t physicalMemoryBytes() const override { return memory; }
  unsigned activeProcessorCount() const override { return cpus; }
  std::string machineArchitecture() const override { return architecture; }
  std::string kernelRelease() const override { return release; }
};

}  // namespace tarsel
