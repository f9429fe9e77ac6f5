/*
 * Turns plain paths into the quoted names the databases store, and into the bounds and patterns
 * their queries use. Paths first lose their trailing slashes, so "/a/b" and "/a/b/" give the same
 * result, and the root is then treated apart because its single slash is the whole path.
 */
#include "daemon/database/local/LocalNames.h"

namespace tarsel::ldb {

std::string withoutTrailingSlash(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string parentPath(std::string_view path) {
  const std::string p = withoutTrailingSlash(path);
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  // The only slash is the leading one, as in "/a": cutting before it would give "" instead of the
  // root.
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string lastComponent(std::string_view path) {
  const std::string p = withoutTrailingSlash(path);
  if (p == "/") return p;
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

namespace {

// prefix + text + suffix, built by appends (one allocation).
std::string joined(std::string_view prefix, std::string_view text, std::string_view suffix) {
  std::string out;
  out.reserve(prefix.size() + text.size() + suffix.size());
  out.append(prefix).append(text).append(suffix);
  return out;
}

}  // namespace

std::string folderName(std::string_view folderPath) {
  std::string p = withoutTrailingSlash(folderPath);
  if (p.empty() || p == "/") return "'/'";
  return joined("'", p, "/'");
}

std::string fileName(std::string_view name) { return joined("'", name, "'"); }

std::string unquoted(std::string_view storedName) {
  // Also keeps size() - 2 from wrapping round for a text too short to hold both quotes.
  if (storedName.size() < 2) return "";
  return std::string(storedName.substr(1, storedName.size() - 2));
}

NameRange subtreeRange(std::string_view folderPath) {
  std::string p = withoutTrailingSlash(folderPath);
  // With the root emptied the bounds are "'/" and "'0", which enclose every folder row; kept, it
  // would give "'//".
  if (p == "/") p.clear();
  return NameRange{joined("'", p, "/"), joined("'", p, "0")};
}

std::string likeContains(std::string_view key) {
  std::string out = "%";
  for (char c : key) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

bool isDirectChildName(std::string_view name, const NameRange& range) {
  if (name.size() <= range.low.size() || name.compare(0, range.low.size(), range.low) != 0) return false;
  const std::string_view rest = name.substr(range.low.size());  // "x/'" for a child
  // The folder's own row leaves just "'" here, so a folder is not its own child.
  if (rest.size() < 3 || rest.substr(rest.size() - 2) != "/'") return false;
  return rest.substr(0, rest.size() - 2).find('/') == std::string_view::npos;
}

}  // namespace tarsel::ldb
