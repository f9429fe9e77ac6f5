#pragma once
// The log retention switch: true when the property list named by the key
// "RetainDetailsFile" exists and its member "ShouldRetainLogs" is the string
// "1". Read from disk at every call, so a change applies at the next line.
// Thread-safe.

namespace tarsel {

bool shouldRetainLogs();

}  // namespace tarsel
