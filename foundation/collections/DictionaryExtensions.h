#pragma once
// Helpers on string-keyed dictionaries (tarsel::Value dictionaries) that both
// programs share: the key search by value, the filter of unselected entries,
// and the process-wide running total of backup-set sizes.
//
// Class operations only, callable from any thread. The running total is one
// atomic number for the whole process; the dictionaries are the caller's to guard.

#include <string>
#include <string_view>
#include <vector>

#include "foundation/values/Value.h"

namespace tarsel {

class DictionaryExtensions {
 public:
  // The keys whose value is a text equal to `value`, in key order. Nothing for
  // a value that is not a dictionary.
  static std::vector<std::string> allKeysThatContainValue(const Value& dictionary, std::string_view value);

  // The process-wide running size total.
  static void setTotalSizeValue(double total);
  static double totalSizeValue();

  // For a key not in the dictionary yet: stores the size under it and adds it
  // to the running total. An existing key, and the total, stay as they are.
  // A null `dictionary` becomes a dictionary; any other non-dictionary is left alone.
  static void setSizeObject(Value& dictionary, const Value& size, std::string_view key);

  // Removes every member whose value does not read as true (false, 0, a text
  // such as "NO", or a value with no boolean reading at all).
  static void filterUnselectedEntries(Value& dictionary);
};

}  // namespace tarsel
