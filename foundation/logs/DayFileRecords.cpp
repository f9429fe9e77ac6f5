#include "foundation/logs/DayFileRecords.h"

#include <sys/stat.h>

#include <pugixml.hpp>

namespace tarsel {

namespace {

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The element's own text: its character data and CDATA children, in order.
std::string elementText(const pugi::xml_node& element) {
  std::string out;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  return out;
}

bool liesUnder(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

std::string parentFolder(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "";
  return path.substr(0, slash);
}

DayFileRecord readRecord(const pugi::xml_node& record) {
  DayFileRecord out;
  for (pugi::xml_node child = record.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    out.fields.emplace_back(lowerAscii(child.name()), elementText(child));
  }
  return out;
}

// Every record element in document order, outside other records. The walk
// does not recurse: a day file lies in a home folder, and one nested a million
// elements deep must not exhaust the stack.
void collect(const pugi::xml_node& root, std::vector<DayFileRecord>& out) {
  pugi::xml_node node = root.first_child();
  while (node) {
    const bool isRecord = node.type() == pugi::node_element && std::string_view(node.name()) == "record";
    if (isRecord) out.push_back(readRecord(node));
    if (!isRecord && node.type() == pugi::node_element && node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling() && node != root) node = node.parent();
    if (!node || node == root) break;
    node = node.next_sibling();
  }
}

}  // namespace

const std::string* DayFileRecord::field(std::string_view name) const {
  // The last element of a name counts, as a streaming reader sets each in turn.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

std::string DayFileRecord::recordKey() const {
  const std::string* optype = field("optype");
  const std::string* datetime = field("datetime");
  return (optype ? *optype : std::string()) + ":" + (datetime ? *datetime : std::string());
}

std::optional<std::vector<DayFileRecord>> readDayFileRecords(std::string_view xmlData) {
  pugi::xml_document doc;
  // A field that holds only blanks keeps them (the default drops such text).
  const auto result = doc.load_buffer(xmlData.data(), xmlData.size(),
                                      pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
  if (!result) return std::nullopt;
  std::vector<DayFileRecord> records;
  collect(doc, records);
  return records;
}

std::string completeLogFilePath(std::string value, const std::string& homeFolder) {
  if (value.empty() || homeFolder.empty()) return value;
  struct stat st{};
  if (::stat(value.c_str(), &st) == 0 || liesUnder(value, parentFolder(homeFolder))) return value;
  return homeFolder + (value[0] == '/' ? "" : "/") + value;
}

}  // namespace tarsel
