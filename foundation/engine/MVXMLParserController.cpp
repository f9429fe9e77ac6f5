#include "foundation/engine/MVXMLParserController.h"

#include <pugixml.hpp>

namespace tarsel {

MVXMLParserController::MVXMLParserController(std::string document) : document_(std::move(document)) {}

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
  return static_cast<bool>(result);
}

}  // namespace tarsel
