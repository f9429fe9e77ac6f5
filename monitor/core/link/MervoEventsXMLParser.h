#pragma once
// MervoEventsXMLParser: reads the notification feed's XML reply into two
// results for its delegate: the attributes of a root-like element ("tree",
// "accountconfigure", "root") and a flat list of entries. An "item" or
// "message1" element adds its attribute dictionary to the list; every run of
// text that is not empty and does not begin with a line feed adds
// {name of the last started element: text}. The end of "notification" (and of
// "tree") hands the list over; the list is never emptied by a parse.
//
// The document is read without a DTD and without external entities (pugixml);
// a document that is not well-formed, or nested deeper than kMaxDepth,
// delivers nothing but parseError.
//
// One object per reply; the delegate is called on the caller's thread from
// inside parseXMLFile.

#include <string>

#include "foundation/values/Value.h"

namespace tarsel::monitor {

class MervoEventsXMLParserDelegate {
 public:
  virtual ~MervoEventsXMLParserDelegate() = default;
  virtual void parsedData(const Value& attributes) = 0;
  virtual void parsedListingOutput(const Value& entries) = 0;
  virtual void parseError(const std::string& error, const std::string& document) { (void)error, (void)document; }
};

class MervoEventsXMLParser {
 public:
  // Replies larger than this are not parsed (a clean parse error).
  static constexpr std::size_t kMaxDocumentBytes = 4u << 20;
  // Documents whose elements nest deeper than this are not parsed (a clean
  // parse error, nothing delivered).
  static constexpr int kMaxDepth = 256;

  void setDelegate(MervoEventsXMLParserDelegate* delegate) { delegate_ = delegate; }  // not owned
  void parseXMLFile(const std::string& document);
  const std::string& parseData() const { return parseData_; }
  const Value& items() const { return item_; }

 private:
  void startElement(const std::string& name, const Value& attributes);
  void endElement(const std::string& name);
  void characters(const std::string& text);

  MervoEventsXMLParserDelegate* delegate_ = nullptr;
  Value item_ = Value::makeArray();
  Value myData_ = Value::makeDictionary();
  std::string parseData_;
  std::string currentElement_;
};

}  // namespace tarsel::monitor
