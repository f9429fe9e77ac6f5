#include "daemon/schedule_logs/LogParseOperation.h"

#include <sys/stat.h>

#include <pugixml.hpp>

#include "daemon/schedule_logs/LogsText.h"

namespace tarsel::daemon {

namespace {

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

void readRecord(const pugi::xml_node& record, LogNode& node, const std::string& home) {
  for (pugi::xml_node child = record.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string name = tarsel::lowerAscii(child.name());
    std::string value = elementText(child);
    if (name == "logfile" && !value.empty()) {
      struct stat st{};
      const bool exists = ::stat(value.c_str(), &st) == 0;
      if (!exists && !liesUnder(value, parentFolder(home)) && !home.empty())
        value = home + (value[0] == '/' ? "" : "/") + value;
    }
    node.setValue(name, std::move(value));
  }
}

// Every record element in document order, outside other records. The walk
// does not recurse: a day file lies in a home folder, and one nested a million
// elements deep must not exhaust the stack.
void collect(const pugi::xml_node& root, std::vector<LogNode>& out, const std::string& home) {
  pugi::xml_node node = root.first_child();
  while (node) {
    const bool isRecord = node.type() == pugi::node_element && std::string_view(node.name()) == "record";
    if (isRecord) {
      LogNode record;
      readRecord(node, record, home);
      out.push_back(std::move(record));
    }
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

LogParseOperation::LogParseOperation(std::string_view xmlData, std::string homeFolder) {
  pugi::xml_document doc;
  // A field that holds only blanks keeps them (the default drops such text).
  const auto result = doc.load_buffer(xmlData.data(), xmlData.size(),
                                      pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
  if (!result) return;
  std::vector<LogNode> nodes;
  collect(doc, nodes, homeFolder);
  parsedData_ = std::move(nodes);
}

}  // namespace tarsel::daemon
