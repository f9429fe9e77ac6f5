#pragma once
// MVXMLParserController: collects the attributes of every element of a whole
// XML document (replies of the web services and the notification server):
// one dictionary of name to value per element that has attributes, in
// document order. Element text, element ends, names and depth play no part.
// No DTD and no external entity is ever read.
//
// Not thread-safe; one per document.

#include <string>
#include <vector>

#include "foundation/values/Value.h"

namespace pugi {
class xml_node;
}

namespace tarsel {

class MVXMLParserController {
 public:
  explicit MVXMLParserController(std::string document);

  // Parses the document. On a malformed document the elements before the
  // fault are kept and the result is false.
  bool parseXML();
  // The collected dictionaries (string values).
  const std::vector<Value>& iTemArray() const { return items_; }
  // Access points: inside each "ap" element, the texts of its "SSID" and "ip"
  // elements (percent escapes removed; of a text in several pieces the last
  // piece counts); both non-empty store ip under SSID.
  const Value& ssidIP() const { return ssidIP_; }
  void resetItems() { items_.clear(); }

 private:
  void collectAccessPoints(const pugi::xml_node& root);
  std::string document_;
  std::vector<Value> items_;
  Value ssidIP_ = Value::makeDictionary();
};

}  // namespace tarsel
