#pragma once
// The system root: every absolute path the programs use resolves under it.
// It is the environment variable TARSEL_ROOT, "/" when unset or empty. Tests,
// benchmarks and the demo run the real programs in a temporary root.

#include <string>
#include <string_view>

namespace tarsel {

// The root folder without a trailing "/" ("" for the real root "/").
std::string systemRootPrefix();
// True when TARSEL_ROOT names a folder other than "/".
bool isSandboxRoot();
// An absolute path moved under the root ("/var/lib/x" -> "$TARSEL_ROOT/var/lib/x");
// a relative path, or one already under the root, comes back unchanged.
std::string underRoot(std::string_view absolutePath);
// Re-reads TARSEL_ROOT (for tests that change it in-process).
void reloadSystemRoot();

}  // namespace tarsel
