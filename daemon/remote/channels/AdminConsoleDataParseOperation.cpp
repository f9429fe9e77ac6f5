#include "daemon/remote/channels/AdminConsoleDataParseOperation.h"

#include <pugixml.hpp>

#include <optional>
#include <string>
#include <unordered_set>

namespace tarsel::remote {

namespace {

// Marks where a broken document stopped: placed after the last complete
// markup, it becomes the last child of the element open at the error, so the
// elements still open are exactly its ancestors.
constexpr std::string_view kCursor = "<tarsel-parse-cursor/>";

// No document type declaration (it is skipped, never read), no custom entity.
constexpr unsigned kOptions = pugi::parse_default & ~pugi::parse_doctype;

class Reader {
 public:
  explicit Reader(Value& out) : out_(out) {}

  void start(const pugi::xml_node& node) {
    const std::string name = node.name();
    if (name == "Admin") return;
    if (name == "User") {
      entries_ = Value::makeDictionary();
      userId_ = node.attribute("id").value();
      return;
    }
    if (!entries_) return;  // outside a user: dropped
    Value attributes = Value::makeDictionary();
    for (const pugi::xml_attribute& a : node.attributes()) attributes.set(a.name(), Value(std::string(a.value())));
    std::string key = name;
    if (name == "nxttrftime" || name == "email" || name == "mailnoti" || name == "freq") {
      key = name + "_" + node.attribute("bksetname").value();
    } else if ((name == "DefaultBackupSet" || name == "LocalBackupSet") &&
               std::string_view(node.attribute("type").value()) == "bkpset") {
      return;
    }
    entries_->set(key, std::move(attributes));
  }

  void end(const pugi::xml_node& node) {
    if (std::string_view(node.name()) != "User" || !entries_) return;
    out_.set(userId_, std::move(*entries_));
    entries_.reset();
    userId_.clear();
  }

 private:
  Value& out_;
  std::optional<Value> entries_;
  std::string userId_;
};

// Start and end events in document order; the elements in `open` get no end.
// The walk keeps its own path instead of recursing: the document is the
// server's, and one nested a million levels deep must not exhaust the stack.
void walk(const pugi::xml_node& top, Reader& reader, const std::unordered_set<const void*>& open,
          const void* cursor) {
  const auto skipped = [&](const pugi::xml_node& n) {
    return n.type() != pugi::node_element || n.internal_object() == cursor;
  };
  const auto firstElement = [&](pugi::xml_node n) {
    while (n && skipped(n)) n = n.next_sibling();
    return n;
  };
  pugi::xml_node node = firstElement(top.first_child());
  while (node) {
    reader.start(node);
    if (pugi::xml_node child = firstElement(node.first_child())) {
      node = child;
      continue;
    }
    // No child left: end this element and each ancestor whose last child it
    // was, then go on with the next sibling.
    while (node) {
      if (!open.count(node.internal_object())) reader.end(node);
      if (pugi::xml_node next = firstElement(node.next_sibling())) {
        node = next;
        break;
      }
      node = node.parent();
      if (node == top) node = pugi::xml_node();
    }
  }
}

}  // namespace

adminConsoleDataParseOperation::adminConsoleDataParseOperation(std::string_view xmlData) {
  pugi::xml_document doc;
  const pugi::xml_parse_result result = doc.load_buffer(xmlData.data(), xmlData.size(), kOptions, pugi::encoding_utf8);
  Reader reader(parsedDict_);
  if (result) {
    complete_ = true;
    walk(doc, reader, {}, nullptr);
    return;
  }
  // The document up to its last complete markup before the error, then the
  // cursor: every element before it is read, the ones still open end nowhere.
  // The error's offset names the character where the parser stopped: an
  // end tag's mismatch at the end of the text stops on its last '>'.
  const std::size_t errorAt = result.offset > 0 ? static_cast<std::size_t>(result.offset) : 0;
  const std::size_t lastClose = xmlData.substr(0, std::min(errorAt + 1, xmlData.size())).rfind('>');
  if (lastClose == std::string_view::npos) return;
  std::string prefix(xmlData.substr(0, lastClose + 1));
  prefix += kCursor;
  pugi::xml_document partial;
  (void)partial.load_buffer(prefix.data(), prefix.size(), kOptions, pugi::encoding_utf8);
  pugi::xml_node cursor;
  for (pugi::xml_node n = partial.last_child(); n; n = n.last_child()) {
    if (n.type() == pugi::node_element && std::string_view(n.name()) == kCursor.substr(1, kCursor.size() - 3)) {
      cursor = n;
      break;
    }
  }
  // Without the cursor the stop cannot be placed: every element on the last
  // path counts as open, so no user is kept that might not have ended.
  std::unordered_set<const void*> open;
  pugi::xml_node deepest = cursor ? cursor.parent() : partial.last_child();
  if (!cursor)
    while (deepest && deepest.last_child()) deepest = deepest.last_child();
  for (pugi::xml_node n = deepest; n && n.type() != pugi::node_document; n = n.parent())
    open.insert(n.internal_object());
  walk(partial, reader, open, cursor ? cursor.internal_object() : nullptr);
}

}  // namespace tarsel::remote
