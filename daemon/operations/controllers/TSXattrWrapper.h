#pragma once
// TSXattrWrapper: reads the extended attributes of one file system entry
// through the system's list and get calls. With traverseLink false a symbolic
// link's own attributes are read (the no-follow calls), never its target's.
//
// A file system without attributes, a missing entry or an entry that cannot be
// read gives no names and no values; nothing here fails loudly. The "At"
// forms work on descriptors, for trees a user can change while they are read.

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
  // The same for the entry `name` of the open folder `folder`, reached
  // without following a link (a link itself gives an empty dictionary: Linux
  // keeps no user attributes on links). `name` is one path component.
  static Value allXattributesAt(int folder, const std::string& name);
  // The names in the open folder `folder`, sorted; empty when it cannot be listed.
  static std::vector<std::string> entryNamesAt(int folder);
};

}  // namespace tarsel
