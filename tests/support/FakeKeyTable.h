#pragma once
// FakeKeyTable: a key table for tests. The keys in `values` answer their
// value; every other key answers what `fallback` gives (the program's own
// table unless a test sets another).

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "foundation/keys/KeyTableService.h"

namespace tarsel::test {

class FakeKeyTable final : public KeyTableService {
 public:
  FakeKeyTable() = default;
  explicit FakeKeyTable(std::string (*fallbackTable)(std::string_view)) : fallback(fallbackTable) {}

  std::string text(std::string_view key) const override {
    if (auto it = values.find(key); it != values.end()) return it->second;
    return fallback ? fallback(key) : std::string(key);
  }

  std::map<std::string, std::string, std::less<>> values;
  std::string (*fallback)(std::string_view) = &MVLocalizedString;
};

}  // namespace tarsel::test
