// The notification feed's reply as the monitor's feed parser reads it: the
// root element's attributes and the flat list of entries. A reply of any
// shape, nesting included, ends in results or one parse error, never a crash.
#include <string>

#include "fuzz/FuzzTarget.h"
#include "monitor/core/link/MervoEventsXMLParser.h"

namespace {

struct Checker : tarsel::monitor::MervoEventsXMLParserDelegate {
  bool failed = false;
  int results = 0;
  void parsedData(const tarsel::Value& attributes) override {
    TARSEL_FUZZ_CHECK(!failed && attributes.isDictionary());
    ++results;
  }
  void parsedListingOutput(const tarsel::Value& entries) override {
    TARSEL_FUZZ_CHECK(!failed && entries.isArray());
    for (const auto& entry : entries.array()) TARSEL_FUZZ_CHECK(entry.isDictionary());
    ++results;
  }
  void parseError(const std::string&, const std::string&) override {
    TARSEL_FUZZ_CHECK(!failed && results == 0);
    failed = true;
  }
};

}  // namespace

TARSEL_FUZZ_TARGET(feed) {
  Checker checker;
  tarsel::monitor::MervoEventsXMLParser parser;
  parser.setDelegate(&checker);
  parser.parseXMLFile(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
