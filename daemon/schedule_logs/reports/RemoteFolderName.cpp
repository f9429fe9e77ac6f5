/*
 * Works out the server folder name that stands for this computer. A name configured for the user
 * in the multiple-computer state file wins; otherwise the computer's name is reduced to characters
 * fit for a folder and trimmed at both ends. Either result then loses a "_MAC" ending. An empty
 * string means that no name could be found, and callers have to handle it.
 */
#include "daemon/schedule_logs/reports/RemoteFolderName.h"

#include <cstdint>
#include <vector>

#include "daemon/core/accounts/UserFiles.h"
#include "daemon/schedule_logs/logs/LogsText.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/values/Value.h"

namespace tarsel {

namespace {

// One code point of UTF-8 text with its byte span; a broken sequence is one byte.
struct CodePoint {
  std::uint32_t value;
  std::size_t begin, end;
};

std::vector<CodePoint> decode(std::string_view s) {
  std::vector<CodePoint> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length and its low bits start the value: C3 A9 has length 2, keeps 3
    // from the lead, and (3 << 6) | 0x29 gives E9.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text counts as one byte, which keeps the loop below
    // from reading past the end.
    if (i + n > s.size()) n = 1;
    std::uint32_t v = n == 1 ? b : (b & (0xFF >> (n + 1)));
    for (std::size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({v, i, i + n});
    i += n;
  }
  return out;
}

// Letters and digits stay at the ends; ASCII punctuation, symbols, general
// punctuation and combining marks are trimmed. Other scripts count as letters.
bool keepsAtEnd(std::uint32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c < 0xC0) return false;                     // Latin-1 punctuation and symbols
  if (c == 0xD7 || c == 0xF7) return false;       // multiplication and division signs
  if (c >= 0x300 && c <= 0x36F) return false;     // combining marks
  if (c >= 0x2000 && c <= 0x2BFF) return false;   // punctuation, symbols, arrows
  if (c >= 0xFE00 && c <= 0xFE0F) return false;   // variation selectors
  return true;
}

}  // namespace

std::string getRemoteFolderName(std::string_view computerName) {
  std::string name(computerName);
  // A last word such as "(2)" is the system's duplicate-name mark.
  std::vector<std::string> words;
  {
    std::size_t start = 0;
    while (start <= name.size()) {
      const auto space = name.find(' ', start);
      words.push_back(name.substr(start, space == std::string::npos ? std::string::npos : space - start));
      if (space == std::string::npos) break;
      start = space + 1;
    }
  }
  // Must run before the parentheses are removed: "Studio (2)" becomes "Studio" here, but would
  // otherwise end as "Studio2". A name made only of such a mark becomes empty.
  if (!words.empty() && words.back().size() >= 2 && words.back().front() == '(' && words.back().back() == ')') {
    words.pop_back();
    name.clear();
    for (std::size_t i = 0; i < words.size(); ++i) name += (i ? " " : "") + words[i];
  }
  static const char* const kRemoved[] = {"$", "%", "^", "`", "~", "!", "#", "&", "*", "(",
                                         ")", "[", "]", "?", ";", "<", ">", "\xE2\x80\x99", " ", "'"};
  // Spaces go too, so "Lab Mac #3" becomes "LabMac3".
  for (const char* r : kRemoved) name = replaceAll(std::move(name), r, "");
  if (name.empty()) return name;
  const auto points = decode(name);
  // Trims only the ends: "-Lab-Mac-" becomes "Lab-Mac", and "---" leaves nothing. The spans are
  // byte offsets, so the cut never splits a decoded character.
  std::size_t first = 0, last = points.size();
  while (first < last && !keepsAtEnd(points[first].value)) ++first;
  while (last > first && !keepsAtEnd(points[last - 1].value)) --last;
  if (first == last) return "";
  return name.substr(points[first].begin, points[last - 1].end - points[first].begin);
}

std::string withoutMacSuffix(std::string name) {
  // Removes one ending, in capitals only: "Lab_MAC" becomes "Lab", and "_MAC" alone becomes empty.
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, "_MAC") == 0) name.resize(name.size() - 4);
  return name;
}

std::string multipleComputerFolderName(const std::string& user) {
  auto state = UserFiles::readDictionary(standardizePath(MVLocalizedString("MultiplePCStateFilePath")));
  const Value* mine = state ? state->get(user) : nullptr;
  // An unreadable file, an unknown user and a flag other than "1" all give the empty name, which
  // callers take as no configured folder.
  if (!mine || !mine->isDictionary() || mine->stringFor("EnableMultipleMacBackupKey") != "1") return "";
  return mine->stringFor("MultipleMacFolderName");
}

std::string accountLogFolderName(const std::string& user, std::string_view computerName) {
  std::string folder = multipleComputerFolderName(user);
  if (folder.empty()) folder = getRemoteFolderName(computerName);
  return withoutMacSuffix(std::move(folder));
}

}  // namespace tarsel
