/*
 * Rebuilds the drive's database-path text line by line. Earlier entries are parsed, filtered by
 * server root and written out again, then the running account's entry is appended. The parsing
 * relies on each entry standing on a line of its own, which is also how the text is written.
 */
#include "daemon/managers/DrivePathsFile.h"

#include <pugixml.hpp>

#include "foundation/engine/MVSYNCParser.h"
#include "foundation/paths/StandardizePath.h"

namespace tarsel {

namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` can't loop
  // forever.
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

}  // namespace

std::string DrivePathsFile::escaped(std::string_view value) { return stringByEncodingXMLEntities(value); }

std::string DrivePathsFile::shortenedDeviceID(std::string_view deviceID) {
  // Guards the subtraction below from wrapping around. "ABCD1234WXYZ" gives "1234"; exactly 8
  // characters give an empty text.
  if (deviceID.size() < 8) return {};
  return std::string(deviceID.substr(4, deviceID.size() - 8));
}

std::string DrivePathsFile::textWithEntry(std::string_view previous, const DrivePathsEntry& entry) {
  std::string text = "<dbpaths> \n";
  std::size_t start = 0;
  while (start <= previous.size() && !previous.empty()) {
    std::size_t end = previous.find('\n', start);
    if (end == std::string_view::npos) end = previous.size();
    const std::string line(previous.substr(start, end - start));
    start = end + 1;
    pugi::xml_document doc;
    // The opening and closing `dbpaths` lines and blank lines don't parse as documents of their
    // own and are skipped here.
    if (!doc.load_string(line.c_str(), pugi::parse_default)) continue;
    for (pugi::xml_node node : doc.children()) {
      pugi::xml_attribute root = node.attribute("serverroot");
      // Drops the running account's old entry, so rewriting doesn't duplicate it. The parser has
      // already decoded the value, hence the plain comparison here and the fresh escaping below.
      if (!root || entry.serverRoot == root.value()) continue;
      text += " \n <dbpathinfo serverroot=\"" + escaped(root.value()) + "\" deviceid=\"" +
              escaped(node.attribute("deviceid").value()) + "\" dbpath=\"" +
              escaped(node.attribute("dbpath").value()) + "\" nickname=\"" +
              escaped(node.attribute("nickname").value()) + "\"  />\n ";
    }
    if (end == previous.size()) break;
  }
  const std::string dbpath = standardizePath("/LDBNEW/" + entry.serverRoot + "/" + entry.userName + ".mvenc");
  text += " \n  <dbpathinfo  serverroot=\"" + escaped(entry.serverRoot) + "\" deviceid=\"" +
          escaped(shortenedDeviceID(entry.deviceID)) + "\" dbpath=\"" + escaped(dbpath) + "\" nickname=\"" +
          escaped(entry.mpcName) + "\"  />\n </dbpaths> ";
  // Runs over the whole text, so kept entries are changed too: "ann_Dedup.mvenc" becomes
  // "ann.mvenc".
  replaceAll(text, "_Dedup.mvenc", ".mvenc");
  return text;
}

}  // namespace tarsel
