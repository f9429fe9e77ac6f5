#pragma once
// adminConsoleDataParseOperation: reads the administrator console's document
// (what an administrator account propagates to the users of its account) into
// user id -> (item key -> the element's attributes).
//
// The document is read flat: "User" (attribute "id") starts a user's entries
// and its end stores them (a later "User" of the same id replaces the
// earlier); "Admin" is ignored; "nxttrftime", "email", "mailnoti" and "freq"
// are keyed "<name>_<bksetname>"; "DefaultBackupSet" and "LocalBackupSet"
// with "type" "bkpset" are skipped; every other element is keyed by its name,
// a later one replacing an earlier. Elements outside a "User" are dropped.
//
// A parse error ends the read: the users whose "User" element ended before
// it are kept, the one being read is dropped. No document type declaration is
// read and no entity but the five predefined ones and character references
// is expanded (nothing outside the text is ever loaded).
//
// Parses the whole document in the constructor; keeps only its result.
// Thread-safe once built.

#include <string_view>

#include "foundation/values/Value.h"

namespace tarsel::remote {

class adminConsoleDataParseOperation {
 public:
  explicit adminConsoleDataParseOperation(std::string_view xmlData);

  // user id -> (item key -> attribute name -> value text).
  const Value& parsedDict() const { return parsedDict_; }
  // Whether the whole document was read without an error.
  bool complete() const { return complete_; }

 private:
  Value parsedDict_ = Value::makeDictionary();
  bool complete_ = false;
};

}  // namespace tarsel::remote
