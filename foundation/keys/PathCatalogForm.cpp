/*
 * Turns a catalog entry into a path by translating the form's letters into an argument list,
 * filling the key's value with it and optionally standardizing the result.
 */
#include "foundation/keys/PathCatalogForm.h"

#include <vector>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/StandardizePath.h"

namespace tarsel {

std::string evaluatePathCatalogEntry(const PathCatalogEntry& entry, const PathCatalogArgument& argument) {
  if (entry.key == nullptr) return "";
  std::vector<std::string> owned;
  bool standardize = false;
  for (const char* f = entry.form; *f; ++f) {
    switch (*f) {
      case 'k': owned.emplace_back("%@"); break;
      case 'l': owned.emplace_back("%ld"); break;
      case 'd': owned.emplace_back("%d"); break;
      case 's': standardize = true; break;
      default: {
        std::optional<std::string> value = argument(*f);
        if (!value) return "";
        owned.push_back(std::move(*value));
      }
    }
  }
  // The views point into the strings of owned, so they are taken only after it has stopped
  // growing; a later reallocation would leave them dangling.
  std::vector<std::string_view> args(owned.begin(), owned.end());
  std::string path = fillPlaceholders(MVLocalizedString(entry.key), args);
  return standardize ? standardizePath(path) : path;
}

}  // namespace tarsel
