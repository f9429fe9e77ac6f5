/*
 * Turns an XML document into two results for a delegate: the attributes of a container element and
 * a list of items. The whole document is parsed first, then walked in document order through
 * startElement, characters and endElement, which share currentElement_, myData_ and item_. Closing
 * a container element hands the results over, so the delegate is called during parseXMLFile.
 */
#include "monitor/core/MervoEventsXMLParser.h"

#include <pugixml.hpp>

#include <functional>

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
  // Checked before the walk, so a malformed document reports one error and delivers no partial
  // data.
  if (!result) {
    if (delegate_) delegate_->parseError(result.description(), parseData_);
    return;
  }
  // The tree walked in document order, as a streaming reader reports it.
  std::function<void(const pugi::xml_node&)> walk = [&](const pugi::xml_node& node) {
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element) {
        Value attributes = Value::makeDictionary();
        for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute())
          attributes.set(a.name(), Value(std::string(a.value())));
        const std::string name = child.name();
        startElement(name, attributes);
        // Children are walked between start and end, so their items are in the list before the
        // enclosing element's end delivers it.
        walk(child);
        endElement(name);
      } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        characters(child.value());
      }
    }
  };
  walk(doc);
}

void MervoEventsXMLParser::startElement(const std::string& name, const Value& attributes) {
  currentElement_ = name;
  if (name == "tree" || name == "accountconfigure" || name == "root") myData_ = attributes;
  if (name == "item" || name == "message1") item_.push(attributes);
}

void MervoEventsXMLParser::endElement(const std::string& name) {
  if (!delegate_) return;
  // A tree delivers both results, attributes first; the other elements deliver just one.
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
  // Drops the line breaks and indentation between tags. parse_eol has already turned CR LF into
  // LF, so one test covers both line endings.
  if (text.empty() || text[0] == '\n') return;
  // The key is the element started last: <a>Hi</a> pushes {"a": "Hi"}.
  item_.push(Value::makeDictionary({{currentElement_, Value(text)}}));
}

}  // namespace tarsel::monitor
