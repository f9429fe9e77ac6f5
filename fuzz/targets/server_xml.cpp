// Replies of the web services and the notification server read as XML
// documents: the attributes of every element, in document order. A malformed
// document keeps what came before the fault and answers false.
#include <string>

#include "foundation/engine/MVXMLParserController.h"
#include "fuzz/FuzzTarget.h"

TARSEL_FUZZ_TARGET(server_xml) {
  tarsel::MVXMLParserController parser(std::string(reinterpret_cast<const char*>(data), size));
  (void)parser.parseXML();
  for (const auto& item : parser.iTemArray()) TARSEL_FUZZ_CHECK(item.isDictionary() && item.size() > 0);
  return 0;
}
