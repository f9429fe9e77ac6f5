#include "foundation/keys/MVLocalizedString.h"

namespace tarsel {

// Placeholder until the key table loader lands: every key is its own value.
std::string MVLocalizedString(std::string_view key) { return std::string(key); }

}  // namespace tarsel
