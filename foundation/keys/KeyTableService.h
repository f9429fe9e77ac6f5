#pragma once
// KeyTableService: the key table as the services that read file locations,
// names and texts by key see it. ShippedKeyTable is the program's own table
// (MVLocalizedString); tests hand in a table of their own.
//
// Threads: any thread.

#include <string>
#include <string_view>

#include "foundation/keys/MVLocalizedString.h"

namespace tarsel {

class KeyTableService {
 public:
  virtual ~KeyTableService() = default;
  // The value stored under the key; the key itself when the table has none.
  virtual std::string text(std::string_view key) const = 0;
};

// The key table shipped with the program.
class ShippedKeyTable final : public KeyTableService {
 public:
  std::string text(std::string_view key) const override { return MVLocalizedString(key); }
};

}  // namespace tarsel
