/*
 * Turns an operation's progress dictionary into a dashboard record by appending attributes to one
 * string in a fixed order. The transfer mode is first reduced to a code, while the other
 * dictionary values pass through a helper that escapes them and supplies a fallback text. Nothing
 * is kept between calls, so each record depends on its arguments alone.
 */
#include "daemon/schedule_logs/reports/RemoteProgressRecord.h"

#include "foundation/engine/MVSYNCParser.h"
#include "foundation/values/Value.h"

namespace tarsel {

namespace {

constexpr const char* kMissing = "(null)";

// A key that is present but holds a null value counts as missing, so both cases print the same
// fallback.
std::string attribute(const Value& progress, const char* key) {
  const Value* v = progress.get(key);
  if (!v || v->isNull()) return kMissing;
  return stringByEncodingXMLEntities(v->asString());
}

}  // namespace

// The match is exact and case-sensitive: "Full" gives "1", but "full" or "Incremental" falls
// through to the fallback text.
std::string remoteTransferTypeCode(const std::string& mode) {
  if (mode == "[Full Restore]" || mode == "[Full Backup]" || mode == "Full") return "1";
  if (mode == "[Incremental Restore]" || mode == "[Incremental Backup]" || mode == "INCREMENTAL") return "2";
  if (mode == "[Sync File]") return "4";
  return kMissing;
}

std::string remoteProgressRecord(const Value& progress, const std::string& operation, const std::string& userName,
                                 const std::string& progressType, const std::optional<std::string>& bkpSetName) {
  // The key must keep this spelling to match the dictionary. The isString test guards the string()
  // call, so a mode of another type is handled like an absent one.
  const Value* mode = progress.get("tansferMode");
  const std::string type = mode && mode->isString() ? remoteTransferTypeCode(mode->string()) : kMissing;
  std::string out = "<item desc=\"\" fname=\"";
  out += attribute(progress, "filename");
  out += "\" type=\"" + stringByEncodingXMLEntities(type);
  out += "\" fsize=\"" + attribute(progress, "Remotefilesize");
  out += "\" cumsize=\"" + attribute(progress, "RemoteCumulativeSize");
  out += "\" totrfsize=\"" + attribute(progress, "RemoteTotalSize");
  out += "\" trfrate=\"" + attribute(progress, "RemoteTransferSpeed");
  out += "\" totpers=\"" + attribute(progress, "RemotePercentage");
  out += "\" telapse=\"" + attribute(progress, "elapsedtime");
  out += "\" tleft=\"" + attribute(progress, "estimatedTime");
  out += "\" bckstart=\"0\" opType=\"" + stringByEncodingXMLEntities(operation);
  out += "\" username=\"" + stringByEncodingXMLEntities(userName);
  out += "\" prgtype=\"" + stringByEncodingXMLEntities(progressType) + "\"";
  // The presence of the optional decides, not its content: an empty set name still adds all three
  // attributes. A missing count prints as empty here, unlike the attributes above.
  if (bkpSetName) {
    auto count = [&progress](const char* key) {
      const Value* v = progress.get(key);
      return v && !v->isNull() ? stringByEncodingXMLEntities(v->asString()) : std::string();
    };
    out += " backedupFilesCount=\"" + count("dedupCompletedFiles");
    out += "\" remainingFilesCount=\"" + count("dedupRemainingFiles");
    out += "\" bkpSetName=\"" + stringByEncodingXMLEntities(*bkpSetName) + "\"";
  }
  out += " />";
  return out;
}

}  // namespace tarsel
