/*
 * Builds the path and query of a status push as text and sends nothing. requestFor is the entry:
 * it joins the channel name, gets the content from itemFor and encodes both before filling the
 * template. No state is kept between calls.
 */
#include "daemon/two_engine/BackupStatusPush.h"

#include <cstdio>

#include "foundation/engine/MVSYNCParser.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::backup_status_push {

std::string itemFor(double startTimeSeconds) {
  char time[64];
  std::snprintf(time, sizeof time, "%f", startTimeSeconds);
  return fillPlaceholders("<item inprogress=\"1\" status=\"0\" time=\"%@\"/>", {stringByEncodingXMLEntities(time)});
}

std::string requestFor(std::string_view userName, std::string_view machineId, std::string_view profile,
                       double startTimeSeconds, std::string_view serverTime) {
  const std::string name =
      fillPlaceholders("%@%@%@_bkpstatus", {MVUtility::modifyMervoUserName(userName), machineId, profile});
  // The value encoding runs first and percentEncoded last, so a percent sign left by the inner
  // step goes out as %25 and one query decode gives the inner form back.
  return fillPlaceholders("/push?cname=%@&content=%@&con=1&st=%@&ps=1",
                          {percentEncoded(urlEncode::encodePerRequirement(name)),
                           percentEncoded(urlEncode::encodePerRequirement(itemFor(startTimeSeconds))),
                           percentEncoded(serverTime)});
}

std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Bytes are read unsigned so the shift gives an index of 0 to 15: 0xE9 becomes "%E9".
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tarsel::backup_status_push
