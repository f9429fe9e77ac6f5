/*
 * Expands "%@" templates in one pass over the template, building a new string. The list overload
 * wraps its arguments in a span for the main one, and countPlaceholders steps through a template
 * by the same two-character rule.
 */
#include "foundation/keys/FillPlaceholders.h"

namespace tarsel {

std::string fillPlaceholders(std::string_view tmpl, std::span<const std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    std::size_t at = tmpl.find("%@", i);
    if (at == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, at - i));
    // With the single argument "x", "%@/a/%@" gives "x/a/%@".
    if (next < args.size()) {
      out.append(args[next++]);
    } else {
      out.append("%@");
    }
    i = at + 2;
  }
  return out;
}

std::string fillPlaceholders(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  return fillPlaceholders(tmpl, std::span<const std::string_view>(args.begin(), args.size()));
}

std::size_t countPlaceholders(std::string_view tmpl) {
  std::size_t n = 0;
  for (std::size_t at = tmpl.find("%@"); at != std::string_view::npos; at = tmpl.find("%@", at + 2)) ++n;
  return n;
}

}  // namespace tarsel
