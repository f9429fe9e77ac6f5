#include "foundation/process/TextDecoding.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

namespace tarsel {

std::string macRomanToUtf8(std::string_view bytes) {
  std::string out;
  if (bytes.empty()) return out;
  iconv_t cd = iconv_open("UTF-8", "MACINTOSH");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // No converter: keep ASCII, mark the rest.
    for (char ch : bytes) out += static_cast<unsigned char>(ch) < 0x80 ? std::string(1, ch) : std::string("\xEF\xBF\xBD");
    return out;
  }
  out.resize(bytes.size() * 3 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* o = out.data();
  size_t outLeft = out.size();
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1)) {
      if (errno == E2BIG) break;  // cannot happen: 3 bytes per input byte suffice
      // A byte without a mapping: replace it and go on.
      if (outLeft < 3) break;
      *o++ = '\xEF';
      *o++ = '\xBF';
      *o++ = '\xBD';
      outLeft -= 3;
      ++in;
      --inLeft;
    }
  }
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

std::string decodeUtf8OrMacRoman(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  return macRomanToUtf8(bytes);
}

}  // namespace tarsel
