/*
 * Answers from the settings file on disk, taking a missing or unreadable file as "do not retain".
 */
#include "foundation/logging/RetainLogs.h"

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/values/Plist.h"

namespace tarsel {

bool shouldRetainLogs() {
  auto settings = readPlistFile(MVLocalizedString("RetainDetailsFile"));
  if (!settings) return false;
  const Value* flag = settings->get("ShouldRetainLogs");
  // The type is tested before the text, so a number 1 or a boolean true does not count.
  return flag && flag->isString() && flag->string() == "1";
}

}  // namespace tarsel
