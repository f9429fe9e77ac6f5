/*
 * Cuts listing text at separator characters into views of the input, then copies the wanted pieces
 * out as strings.
 */
#include "foundation/engine/ListingLine.h"

#include <vector>

namespace tarsel {

namespace {
// Gives at least one piece, and an empty last one after a closing separator: "a]b]" gives "a", "b"
// and "".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string_view afterBracket(std::string_view p) {
  size_t b = p.find('[');
  return b == std::string_view::npos ? p : p.substr(b + 1);
}
}  // namespace

bool parsedEntriesForOutputInfoSearch1(std::string_view line, std::string* fileSize, std::string* filePath,
                                       std::string* fileModifiedDate, std::string* version) {
  std::vector<std::string_view> pieces = split(line, ']');
  // Tested before any output is written, so a short line leaves the caller's strings untouched.
  if (pieces.size() < 5) return false;
  if (fileModifiedDate) *fileModifiedDate = std::string(afterBracket(pieces[0]));
  if (fileSize) *fileSize = std::string(afterBracket(pieces[1]));
  if (version) *version = std::string(afterBracket(pieces[2]));
  if (filePath) {
    std::string name(afterBracket(pieces[4]));
    // Puts back each "]" that the split took out of the name, and leaves out the last piece, which
    // is what follows the final "]". A name column "[a]b]" gives the pieces "[a", "b" and "", and
    // so the name "a]b".
    for (size_t i = 5; i + 1 < pieces.size(); ++i) {
      name += ']';
      name.append(pieces[i]);
    }
    *filePath = std::move(name);
  }
  return true;
}

std::string snapshotVersion(std::string_view path) {
  if (path.find("BackUp_nightly.") == std::string_view::npos) return "";
  std::vector<std::string_view> parts = split(path, '_');
  if (parts.size() < 2) return "";
  std::vector<std::string_view> dots = split(parts[1], '.');
  if (dots.size() < 2) return "";
  // "BackUp_nightly.5.x" gives the part "nightly.5.x", and from it "5".
  return std::string(dots[1]);
}

}  // namespace tarsel
