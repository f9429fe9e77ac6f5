/*
 * Turns operation records into XML text with pugixml and edits day files through the caller's
 * DayFileAccess. Appending parses the current file only to check it, then splices the new record
 * into the raw text before the closing root tag. Removing edits the parsed tree and prints the
 * whole root anew, so the layout may change there but not in an append. Both take the file's lock
 * before the first look at the file and hold it until they return, so that writers using the same
 * lock cannot slip a change between the read and the write.
 */
#include "foundation/logs/DayRecordFile.h"

#include <cerrno>
#include <sstream>

#include <pugixml.hpp>

namespace tarsel {

namespace {

void addText(pugi::xml_node& record, const char* name, const std::string& value) {
  pugi::xml_node child = record.append_child(name);
  child.append_child(pugi::node_pcdata).set_value(value.c_str());
}

// CDATA is printed without escaping. A value containing "]]>" becomes several sections, so a
// reader has to join all text children of the element, as keyOf below does.
void addCData(pugi::xml_node& record, const char* name, const std::string& value) {
  pugi::xml_node child = record.append_child(name);
  child.append_child(pugi::node_cdata).set_value(value.c_str());
}

// The root starts right after the declaration, on the same line; removeRecord writes its result in
// the same shape.
std::string freshFile(std::string_view recordText) {
  std::string out(DayRecordFile::kDeclaration);
  out += "<records>\n";
  out += recordText;
  out += "</records>\n";
  return out;
}

// The record element with the members every form of it starts with.
pugi::xml_node beginRecord(pugi::xml_document& doc, const DayRecord& r) {
  pugi::xml_node record = doc.append_child("record");
  addText(record, "uname", r.uname);
  addText(record, "status", r.status);
  addText(record, "duration", r.duration);
  addCData(record, "content", r.content);
  addCData(record, "lpath", r.lpath);
  return record;
}

}  // namespace

std::string DayRecordFile::wholeFileText(const std::vector<std::string>& recordTexts) {
  std::string all;
  for (const auto& text : recordTexts) all += text;
  return freshFile(all);
}

std::string DayRecordFile::recordText(const DayRecord& r) {
  pugi::xml_document doc;
  pugi::xml_node record = beginRecord(doc, r);
  addText(record, "datetime", r.datetime);
  addText(record, "files", r.files);
  addText(record, "filesinsync", r.filesinsync);
  addText(record, "optype", r.optype);
  addText(record, "logfile", r.logfile);
  addText(record, "logname", r.logname);
  addText(record, "size", r.size);
  addText(record, "alert", r.alert);
  // Only an unset value leaves the element out; a set but empty string still writes it.
  if (r.mpc) addText(record, "mpc", *r.mpc);
  addText(record, "backedupfiles", r.backedupfiles);
  std::ostringstream out;
  // Depth 1 with a four-space indent puts the record at column 4 and its fields at column 8, ready
  // to stand inside the root.
  record.print(out, "    ", pugi::format_indent, pugi::encoding_utf8, 1);
  return out.str();
}

// The datetime and optype arguments take the place of r.datetime and r.optype, which are not read
// here.
std::string DayRecordFile::uploadRecordText(const DayRecord& r, const std::string& datetime,
                                            const std::string& optype) {
  pugi::xml_document doc;
  pugi::xml_node record = beginRecord(doc, r);
  addText(record, "datetime", datetime);
  addText(record, "optype", optype);
  std::ostringstream out;
  record.print(out, "\t", pugi::format_indent, pugi::encoding_utf8, 0);
  return out.str() + "\n";
}

Status DayRecordFile::appendRecordText(const DayFileAccess& files, const std::string& path,
                                       std::string_view recordText, bool replaceWhole) {
  auto held = files.lock(path);
  if (!held) return held.status();
  std::optional<std::string> current;
  // Missing and unreadable are kept apart: a file that exists but cannot be read ends with EIO,
  // because starting afresh would replace records that are still there.
  if (!replaceWhole && files.exists(path)) {
    current = files.read(path);
    if (!current) return Status::error("cannot read " + path, EIO);
  }
  // Reached for a missing file, an empty one, and replaceWhole, which skips reading the old
  // content.
  if (!current || current->empty()) return files.writeAtomically(path, freshFile(recordText));

  pugi::xml_document doc;
  const auto parsed = doc.load_buffer(current->data(), current->size(), pugi::parse_default, pugi::encoding_utf8);
  // The search runs from the end, so the same text inside an earlier field does not mislead it. A
  // root written as "<records/>" parses but has no closing tag to insert before, so it too is set
  // aside.
  const std::size_t end = current->rfind("</records>");
  if (!parsed || end == std::string::npos || !doc.child("records")) {
    // Kept for the user to look at; the day goes on in a new file.
    std::string aside;
    // Picks the first free number: with ".damaged-1" and ".damaged-2" present, the file becomes
    // ".damaged-3".
    for (int n = 1; n < 1000; ++n) {
      aside = path + ".damaged-" + std::to_string(n);
      if (!files.exists(aside)) break;
    }
    // A failed rename must return here; writing on would replace the only copy of the old content.
    if (Status s = files.rename(path, aside); !s.isOk()) return s;
    return files.writeAtomically(path, freshFile(recordText));
  }
  std::string next = current->substr(0, end);
  // Needed when the closing tag follows the last record on the same line; the new record then
  // still starts on its own line.
  if (!next.empty() && next.back() != '\n') next += '\n';
  next += recordText;
  next += "</records>\n";
  return files.writeAtomically(path, next);
}

Result<DayRecordFile::Removal> DayRecordFile::removeRecord(const DayFileAccess& files, const std::string& path,
                                                          const std::string& recordKey) {
  auto held = files.lock(path);
  if (!held) return held.status();
  if (!files.exists(path)) return Removal::NotFound;
  std::optional<std::string> current = files.read(path);
  if (!current) return Status::error("cannot read " + path, EIO);
  pugi::xml_document doc;
  // Blank-only values keep their blanks; comments and the rest are carried over.
  const auto parsed = doc.load_buffer(current->data(), current->size(),
                                      pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_comments,
                                      pugi::encoding_utf8);
  pugi::xml_node root = doc.child("records");
  if (!parsed || !root) return Status::error("not a day file: " + path, EINVAL);

  // Must build the same key as DayFileRecord::recordKey(), since callers compare against it:
  // lower-cased names, joined text, and an empty part for a missing element, so a record with
  // neither gives ":".
  auto keyOf = [](const pugi::xml_node& record) {
    std::string optype, datetime;
    for (pugi::xml_node child = record.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element) continue;
      std::string name = child.name();
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      std::string* target = name == "optype" ? &optype : name == "datetime" ? &datetime : nullptr;
      if (!target) continue;
      target->clear();  // the last element of a name counts, as for the readers
      for (pugi::xml_node t = child.first_child(); t; t = t.next_sibling())
        if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) *target += t.value();
    }
    return optype + ":" + datetime;
  };
  pugi::xml_node found;
  std::size_t records = 0;
  // The count goes on past the match because the total decides between rewriting and deleting.
  // With two records of the same key, the first is taken and the second stays.
  for (pugi::xml_node record = root.child("record"); record; record = record.next_sibling("record")) {
    ++records;
    if (!found && keyOf(record) == recordKey) found = record;
  }
  if (!found) return Removal::NotFound;
  if (records == 1) {
    if (Status s = files.removeFile(path); !s.isOk()) return s;
    return Removal::RemovedLast;
  }
  root.remove_child(found);
  std::ostringstream out;
  // Printing a single node does not emit a declaration, so it is put in front by hand.
  out << kDeclaration;
  root.print(out, "    ", pugi::format_indent, pugi::encoding_utf8, 0);
  if (Status s = files.writeAtomically(path, out.str()); !s.isOk()) return s;
  return Removal::Removed;
}

}  // namespace tarsel
