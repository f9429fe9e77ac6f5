/*
 * Checks addresses from the whole down to the character: isValid cuts the text at its single "@"
 * and hands one half to isLocalPart and the other to isDomain, which walks the labels. parseList
 * cuts a list into pieces and puts each through isValid, so one bad piece refuses the whole list.
 * Characters are compared with ASCII ranges directly, so the locale has no influence.
 */
#include "foundation/utils/EmailAddress.h"

#include <algorithm>

namespace tarsel {

namespace {

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isLocalCharacter(char c) {
  // The dot is absent here because its position matters; isLocalPart admits it separately.
  static constexpr std::string_view kSigns = "!#$%&'*+-/=?^_`{|}~";
  return isAsciiAlnum(c) || kSigns.find(c) != std::string_view::npos;
}

bool isLocalPart(std::string_view local) {
  if (local.empty() || local.size() > EmailAddress::kMaxLocalLength) return false;
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  return std::all_of(local.begin(), local.end(), [](char c) { return c == '.' || isLocalCharacter(c); });
}

bool isLabel(std::string_view label) {
  if (label.empty() || label.size() > EmailAddress::kMaxLabelLength) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return c == '-' || isAsciiAlnum(c); });
}

bool isDomain(std::string_view domain) {
  std::size_t labels = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = domain.find('.', start);
    // For "b.c." the last dot leaves start equal to the size, where substr gives an empty label
    // rather than throwing, and isLabel refuses it.
    if (!isLabel(domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

// A tab or line break is no separator: it stays inside its piece, which isValid then refuses.
bool isSeparator(char c) { return c == ',' || c == ';' || c == ' '; }

}  // namespace

bool EmailAddress::isValid(std::string_view text) {
  if (text.empty() || text.size() > kMaxLength) return false;
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return false;
  return isLocalPart(text.substr(0, at)) && isDomain(text.substr(at + 1));
}

std::optional<std::vector<std::string>> EmailAddress::parseList(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (isSeparator(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !isSeparator(text[end])) ++end;
    const std::string_view piece = text.substr(i, end - i);
    // The count is tested before adding, so a 101st address refuses the list; duplicates are kept
    // and count too.
    if (!isValid(piece) || out.size() == kMaxListAddresses) return std::nullopt;
    out.emplace_back(piece);
    i = end;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tarsel
