#pragma once
// RestoreSearchEntries: what a restore search's record becomes in an engine's
// list, and which search failures end a restore with which message.
//
// Records come from the server's or the drive's answer (outside input): a
// record names an entry only when each of its parts is free of NUL, line
// feed, carriage return and ".." components, and the computer's name
// ("mpcName") is one folder name. Anything else is skipped (the caller
// traces it): an entry could otherwise climb out of the restore's base or cut
// an engine's list in two.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/values/Value.h"

namespace tarsel::restore_search_entries {

struct Context {
  bool localRestore = false;
  bool folderVersionRestore = false;
  std::int64_t folderVersion = 0;
};

// The record is a folder ("FileName" ending "/"): neither counted nor listed.
bool isFolderRecord(const Value& record);

// A value usable as (part of) an engine list entry.
bool isSafeEntryPart(std::string_view text);

// The list entry of a file record; none when a part of it is unsafe.
std::optional<std::string> entryFor(const Value& record, const Context& context);

// A chosen item's "FileName" (or a drive's folder) as an entry; none when unsafe.
std::optional<std::string> chosenEntry(std::string_view name);

// The message a failed search ends the restore with while it runs; none:
// the text matches no known failure (the restore moves on).
std::optional<std::string> failureMessage(const std::string& errorText);

}  // namespace tarsel::restore_search_entries
