/*
 * Parses a held XML string into a tree and walks it twice: once to turn attributes into
 * dictionaries, once to pair access point names with addresses. Both walks add to members that
 * outlive the tree, so a second parse appends its dictionaries to the earlier ones unless the
 * items are reset in between. Resetting leaves the access points in place.
 */
#include "foundation/engine/MVXMLParserController.h"

#include <pugixml.hpp>

#include <string_view>

namespace tarsel {

MVXMLParserController::MVXMLParserController(std::string document) : document_(std::move(document)) {}

namespace {

std::string withoutPercentEscapes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both digits must exist, so a trailing "%4" is copied as it stands. "%41" gives 4 * 16 + 1 =
    // 65, "A". Decoded output is not scanned again: "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The last piece of text directly inside `node` (a text in several pieces:
// the last one counts).
std::string lastText(const pugi::xml_node& node) {
  std::string last;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) last = c.value();
  return last;
}

}  // namespace

void MVXMLParserController::collectAccessPoints(const pugi::xml_node& root) {
  // Texts of "SSID" and "ip" elements inside one "ap" element.
  struct Texts : pugi::xml_tree_walker {
    std::string ssid, ip;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() != pugi::node_element) return true;
      // Each match overwrites the one before, even with an empty text, so the last "SSID" at any
      // depth decides.
      if (std::string_view(n.name()) == "SSID") ssid = withoutPercentEscapes(lastText(n));
      if (std::string_view(n.name()) == "ip") ip = withoutPercentEscapes(lastText(n));
      return true;
    }
  };
  struct AccessPoints : pugi::xml_tree_walker {
    Value* found;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() != pugi::node_element || std::string_view(n.name()) != "ap") return true;
      Texts texts;
      n.traverse(texts);
      if (!texts.ssid.empty() && !texts.ip.empty()) found->set(texts.ssid, Value(texts.ip));
      return true;
    }
  } points;
  points.found = &ssidIP_;
  // Traversing needs a non-const node; this copy is a handle to the same tree.
  pugi::xml_node node = root;
  node.traverse(points);
}

bool MVXMLParserController::parseXML() {
  pugi::xml_document doc;
  // Default parsing: the five predefined entities and character references
  // only; a DOCTYPE is skipped, never read.
  pugi::xml_parse_result result = doc.load_buffer(document_.data(), document_.size(), pugi::parse_default);
  struct Collector : pugi::xml_tree_walker {
    std::vector<Value>* items;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() != pugi::node_element || !node.first_attribute()) return true;
      Value dict = Value::makeDictionary();
      for (pugi::xml_attribute a : node.attributes()) dict.set(a.name(), std::string(a.value()));
      items->push_back(std::move(dict));
      return true;
    }
  } collector;
  collector.items = &items_;
  doc.traverse(collector);
  collectAccessPoints(doc);
  // The status is read only after both walks, so a failed parse still yields what was built.
  return static_cast<bool>(result);
}

}  // namespace tarsel
