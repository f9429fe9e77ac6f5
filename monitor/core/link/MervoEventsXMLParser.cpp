#include "monitor/core/link/MervoEventsXMLParser.h"

#include <pugixml.hpp>

namespace tarsel::monitor {

void MervoEventsXMLParser::parseXMLFile(const std::string& document) {
  parseData_ = document;
  if (document.size() > kMaxDocumentBytes) {
    if (delegate_) delegate_->parseError("document too large", parseData_);
    return;
  }
  pugi::xml_document doc;
  // Text runs as the reader meets them (whitespace included), CDATA, entities
  // of the XML standard only; a DOCTYPE is skipped, never read.
  const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata | pugi::parse_eol;
  const pugi::xml_parse_result result = doc.load_buffer(document.data(), document.size(), options, pugi::encoding_utf8);
  if (!result) {
    if (delegate_) delegate_->parseError(result.description(), parseData_);
    return;
  }
  // A reply is shallow; one nested deeper than this is refused before
  // anything is delivered.
  int depth = 0;
  for (pugi::xml_node node = doc.first_child(); node;) {
    if (node.type() == pugi::node_element && ++depth > kMaxDepth) {
      if (delegate_) delegate_->parseError("document nested too deep", parseData_);
      return;
    }
    if (node.type() == pugi::node_element && node.first_child()) {
      node = node.first_child();
      continue;
    }
    if (node.type() == pugi::node_element) --depth;
    while (node && !node.next_sibling()) {
      node = node.parent();
      if (node && node.type() == pugi::node_element) --depth;
      if (node == doc) node = pugi::xml_node();
    }
    if (node) node = node.next_sibling();
  }
  // The tree walked in document order, as a streaming reader reports it, with
  // a loop rather than a recursion: the feed thread's stack does not grow
  // with the document.
  for (pugi::xml_node node = doc.first_child(); node;) {
    if (node.type() == pugi::node_element) {
      Value attributes = Value::makeDictionary();
      for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
        attributes.set(a.name(), Value(std::string(a.value())));
      startElement(node.name(), attributes);
      if (node.first_child()) {
        node = node.first_child();
        continue;
      }
      endElement(node.name());
    } else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      characters(node.value());
    }
    // Up to the next sibling, closing every element left on the way.
    while (node && !node.next_sibling()) {
      node = node.parent();
      if (node == doc) node = pugi::xml_node();
      if (node) endElement(node.name());
    }
    if (node) node = node.next_sibling();
  }
}

void MervoEventsXMLParser::startElement(const std::string& name, const Value& attributes) {
  currentElement_ = name;
  if (name == "tree" || name == "accountconfigure" || name == "root") myData_ = attributes;
  if (name == "item" || name == "message1") item_.push(attributes);
}

void MervoEventsXMLParser::endElement(const std::string& name) {
  if (!delegate_) return;
  if (name == "tree") {
    delegate_->parsedData(myData_);
    delegate_->parsedListingOutput(item_);
  } else if (name == "accountconfigure" || name == "root") {
    delegate_->parsedData(myData_);
  } else if (name == "notification") {
    delegate_->parsedListingOutput(item_);
  }
}

void MervoEventsXMLParser::characters(const std::string& text) {
  if (text.empty() || text[0] == '\n') return;
  item_.push(Value::makeDictionary({{currentElement_, Value(text)}}));
}

}  // namespace tarsel::monitor
