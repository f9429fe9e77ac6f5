/*
 * Turns an engine output line into a link record. A shared parser splits the line into fields,
 * then the packed file name is cut at its colons and dollar signs. A line the parser refuses
 * yields none.
 */
#include "daemon/operations/engine/EngineErrorLines.h"
#include "foundation/engine/LinkFileTransferData.h"
#include "foundation/engine/MVSYNCParser.h"

namespace tarsel::engine_lines {

std::optional<LinkRecord> parseLinkRecord(std::string_view line) {
  LinkFileTransferData record;
  if (MVSYNCParser::ParseLineStr(line, record, MVSYNCParser::sFileTransfer) != MVSYNCParser::kParsed) {
    return std::nullopt;
  }
  LinkRecord out;
  out.status = record.status.value();
  // fname is "path:checksum$mtime$size$file seek id$folder seek id$full-path seek id".
  std::string_view fname = record.fname.value();
  out.path = std::string(fname.substr(0, fname.find(':')));
  std::size_t lastColon = fname.rfind(':');
  // Without a colon the whole name is already the path; the record goes back with complete still
  // unset.
  if (lastColon == std::string_view::npos) return out;
  std::vector<std::string_view> parts;
  std::string_view rest = fname.substr(lastColon + 1);
  for (;;) {
    std::size_t d = rest.find('$');
    parts.push_back(rest.substr(0, d));
    if (d == std::string_view::npos) break;
    rest = rest.substr(d + 1);
  }
  // Fewer than six pieces leave the detail fields unfilled, whereas pieces beyond the sixth are
  // ignored.
  if (parts.size() < 6) return out;
  out.checksum = std::string(parts[0]);
  out.modificationTime = std::string(parts[1]);
  out.size = std::string(parts[2]);
  out.fileSeekId = std::string(parts[3]);
  out.folderSeekId = std::string(parts[4]);
  out.fullPathSeekId = std::string(parts[5]);
  out.complete = true;
  return out;
}

}  // namespace tarsel::engine_lines
