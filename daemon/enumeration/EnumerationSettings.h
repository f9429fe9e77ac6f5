#pragma once
// EnumerationSettings: how the walkers slow themselves, from the enumeration
// settings file (key "FileEnumerationSettings", machine-wide, written by no
// part of the system). Each key that is missing, mistyped or out of range
// takes its default; a "FileMultiple" below 1 reads as 50 (it divides).
//
// Stateless reads; any thread.

#include <chrono>
#include <cstdint>

#include "foundation/values/Value.h"

namespace tarsel {

struct EnumerationSettings {
  double fileDelay = 0.02;     // "filedelay": seconds after every fileMultiple items
  double folderDelay = 0.005;  // "folderdelay": seconds after each folder met in a walk
  std::int64_t fileMultiple = 50;  // "FileMultiple"
  bool fileMultiplesWithinSubFolder = true;  // "FileMultiplesWithinSubFolder": the count restarts per folder

  static EnumerationSettings fromValue(const Value& file);
  // Reads the file afresh (defaults when it is missing or unreadable).
  static EnumerationSettings read();

  static std::chrono::nanoseconds toDuration(double seconds);
};

}  // namespace tarsel
