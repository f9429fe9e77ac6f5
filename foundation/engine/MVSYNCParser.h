#pragma once
// MVSYNCParser: turns one line of the engine's output into a record.
//
// Two shapes of line:
//  - a flat list of bracketed columns, "[" value "]" after "[" value "]",
//    whose keys come from the column list of the command's type; the last
//    column takes the rest of the line (a file name may hold "]");
//  - one XML element with double-quoted attributes, closed by "/>" (or ">"),
//    e.g. <item fname="a.txt" size="12"/>; attribute values have their XML
//    character references decoded.
//
// This runs for every line of every engine run (hundreds of thousands per
// backup), so it is a hand-written scanner: no DOM, no allocation per line
// once the record's fields have warmed up. A malformed element (a quote never
// closed, no closing ">") fails the whole line and leaves the record empty:
// a record is either read whole or not at all.
//
// All operations are thread-safe (the column lists are built once).

#include <string>
#include <string_view>
#include <vector>

#include "foundation/engine/DataHandler.h"

namespace tarsel {

class MVSYNCParser {
 public:
  // Results.
  static constexpr int kParsed = 0;
  static constexpr int kTooShort = -1;    // under 2 characters, or too few columns
  static constexpr int kNotARecord = -2;  // neither shape, or a malformed element

  // Column lists by type (HeadderForType).
  enum ColumnType {
    sFileTransfer = 0,
    sSearch = 1,
    sRemoteList = 2,
    sVersionsList = 3,
    sDeletionList = 4,
    sQuotaInfo = 5,
    sFolderSizeInfo = 6,
    sFileTransfer_old = 7,
    sSearchOld = 8,
  };

  // Clears the record, then fills it from the line. `columnOption` picks the
  // column list of a flat line (the XML shape does not use it).
  static int ParseLineStr(std::string_view line, DataHandler& handler, int columnOption);
  // A flat line against a key list: 0, or -1 for too few columns (record left empty).
  static int FlatParseStringData(std::string_view line, DataHandler& handler, const std::vector<std::string>& columns);
  // A line that begins with "<": 0, or -2 for a malformed element (record left empty).
  static int xmlParseStringData(std::string_view line, DataHandler& handler);
  // The key list of a type, or nullptr for a type without one.
  static const std::vector<std::string>* HeadderForType(int type);
};

// The text with its XML character references replaced: the five named ones
// ("&amp;", "&apos;", "&quot;", "&lt;", "&gt;") and numeric ones ("&#65;",
// "&#x41;"), which give the whole code point (beyond U+FFFF too). A reference
// that is not one of these, or names no valid character, stays as written.
std::string stringByDecodingXMLEntities(std::string_view text);
// The text made safe inside a double- or single-quoted XML attribute or
// element: "&", "<", ">", '"' and "'" as their named references, other control
// characters below U+0020 as numeric ones. stringByDecodingXMLEntities
// gives the text back. NUL, which no XML document may hold even as a
// reference, is written as U+FFFD, so one odd name cannot make a whole reply
// unreadable; that one character does not come back.
std::string stringByEncodingXMLEntities(std::string_view text);

}  // namespace tarsel
