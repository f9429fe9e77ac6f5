// Property lists and keyed archives from outside the process: the files in
// home folders, the shared folder's schedule file. Neither reader may stop the
// process on any input.
#include <string_view>

#include "foundation/values/KeyedArchive.h"
#include "foundation/values/Plist.h"
#include "fuzz/FuzzTarget.h"

TARSEL_FUZZ_TARGET(plist) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tarsel::parsePlist(bytes);
  (void)tarsel::KeyedArchive::unarchive(bytes);
  (void)tarsel::KeyedArchive::unarchive(bytes, "Schedules");
  return 0;
}
