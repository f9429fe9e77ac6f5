#pragma once
// Property lists (XML and binary) <-> tarsel::Value, on libplist.
// Dates are stored as seconds since 2001-01-01 UTC, as the format requires;
// Value::Date keeps seconds since 1970.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

class FileSystem;

enum class PlistFormat { Xml, Binary };

// Parses XML or binary (detected from the bytes). Malformed input fails cleanly.
Result<Value> parsePlist(std::string_view bytes);
Result<std::string> serializePlist(const Value& value, PlistFormat format = PlistFormat::Xml);

Result<Value> readPlistFile(const std::string& path);
// Atomic write (temporary file + rename) with the given mode.
Status writePlistFile(const std::string& path, const Value& value, PlistFormat format = PlistFormat::Xml,
                      mode_t mode = 0644);
// The same through `fs` (writers that take a FileSystem in their constructor).
Status writePlistFile(FileSystem& fs, const std::string& path, const Value& value,
                      PlistFormat format = PlistFormat::Xml, mode_t mode = 0644);

// Seconds between 1970-01-01 and 2001-01-01.
inline constexpr double kSecondsFrom1970To2001 = 978307200.0;

}  // namespace tarsel
