#pragma once
// TSXattrWrapper: reads the extended attributes of one file system entry
// through the system's list and get calls. With traverseLink false a symbolic
// link's own attributes are read (the no-follow calls), never its target's.
//
// A file system without attributes, a missing entry or an entry that cannot be
// read gives no names and no values; nothing here fails loudly.

#include <optional>
#include <string>
#include <vector>

#include "foundation/values/Value.h"

namespace tarsel {

class TSXattrWrapper {
 public:
  // The attribute names of `path`; names that are not UTF-8 are skipped.
  static std::vector<std::string> allKeysAtPath(const std::string& path, bool traverseLink);
  // The raw value of attribute `name`; nothing when it cannot be read.
  static std::optional<Value::Data> dataForKey(const std::string& name, const std::string& path, bool traverseLink);
  // A dictionary from each readable attribute name to its value (data items).
  static Value allXattributes(const std::string& path, bool traverseLink);
};

}  // namespace tarsel
