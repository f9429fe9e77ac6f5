/*
 * Turns texts into printable request values and back, and scrambles decimal times with a small
 * character swap. An encoder counts the UTF-16 units of the text, pads it with "#" and puts the
 * pad count and length in front as eleven digits. It then applies Base64 twice, in two of the
 * three variants with a rotation of every group of four before each pass. The checked decoder
 * undoes those layers from the outside in and tests each one before it touches the next, so a
 * damaged value ends in a reason, not in a wrong text. No state is kept between calls.
 */
#include "foundation/utils/urlEncode.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "foundation/utils/Utf16.h"

namespace tarsel {

namespace {

// The view borrows the vector's bytes, so the vector must outlive it and stay unchanged. The
// decoder keeps its decoded layers in locals for this reason.
std::string_view asChars(const std::vector<std::uint8_t>& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Integer division drops a trailing incomplete group: ten units give two groups, and the last two
// units are lost. Callers that must keep every unit pad to a multiple of four first.
std::u16string rotateEnc(std::u16string_view t) {
  std::u16string out;
  const std::size_t groups = t.size() / 4;
  out.reserve(groups * 4);
  for (std::size_t g = 0; g < groups; ++g) {
    const auto* p = t.data() + g * 4;
    out += {p[3], p[0], p[1], p[2]};
  }
  return out;
}

std::u16string rotateDec(std::u16string_view t) {
  std::u16string out;
  const std::size_t groups = t.size() / 4;
  out.reserve(groups * 4);
  for (std::size_t g = 0; g < groups; ++g) {
    const auto* p = t.data() + g * 4;
    out += {p[1], p[2], p[3], p[0]};
  }
  return out;
}

// The rotation works on ASCII Base64 text too; there a byte is a code unit.
std::string rotateEncAscii(std::string_view t) {
  // Base64 output comes in whole groups of four, so the encoder loses nothing here. The decoder
  // checks the length itself before it uses the inverse.
  std::string out;
  for (std::size_t g = 0; g + 4 <= t.size(); g += 4) out += {t[g + 3], t[g], t[g + 1], t[g + 2]};
  return out;
}
std::string rotateDecAscii(std::string_view t) {
  std::string out;
  for (std::size_t g = 0; g + 4 <= t.size(); g += 4) out += {t[g + 1], t[g + 2], t[g + 3], t[g]};
  return out;
}

// For "abc", n is 3 and p is 1: "abc#" rotates to "#abc", and the header makes the inner text
// "10000000003#abc". Those 15 bytes become 20 Base64 characters, which are rotated and encoded
// again into 28.
std::string encodeWithPad(std::string_view text, bool webSocket) {
  if (text.empty()) return "";
  auto units = utf16::fromUtf8(text, true);
  if (!units) return "";  // not UTF-8: nothing the peers could decode either
  std::u16string u = std::move(*units);
  const std::size_t n = u.size();
  // The result is 1 to 4, so a text of four units gets four more "#". The web socket variant turns
  // that 4 into 0.
  std::size_t p = 4 - (n % 4);
  if (webSocket && n % 4 == 0) p = 0;
  u.append(p, u'#');
  const std::u16string rotated = rotateEnc(u);
  // The pad is one digit and a 64-bit length at most twenty, so with the final NUL at most 22
  // bytes are needed.
  char head[32];
  std::snprintf(head, sizeof head, "%zu%010zu", p, n);
  // A rotation may part the two halves of a surrogate pair; toUtf8 then keeps
  // each half in its generalized form so the decoder can join them again.
  const std::string inner = head + utf16::toUtf8(rotated);
  const std::string once = urlEncode::base64EncodeData(inner);
  return urlEncode::base64EncodeData(rotateEncAscii(once));
}

// An empty view counts as not numeric, so a caller never takes a missing header for a number.
bool allDigits(std::u16string_view t) {
  for (char16_t c : t)
    if (c < u'0' || c > u'9') return false;
  return !t.empty();
}

}  // namespace

std::string urlEncode::encodePerRequirement(std::string_view text) { return encodeWithPad(text, false); }

std::string urlEncode::encodePerRequirementForCLUEncoding(std::string_view text) {
  if (text.empty()) return "";
  // The conversion serves to validate and count. The original UTF-8 bytes go into the result
  // unchanged, and "#" is one byte and one unit, so the padding can be added to the bytes
  // directly.
  auto units = utf16::fromUtf8(text, true);
  if (!units) return "";
  const std::size_t n = units->size();
  const std::size_t p = 4 - (n % 4);
  char head[32];
  std::snprintf(head, sizeof head, "%zu%010zu", p, n);
  const std::string inner = head + std::string(text) + std::string(p, '#');
  return urlEncode::base64EncodeData(urlEncode::base64EncodeData(inner));
}

std::string urlEncode::encodePerRequirementForWebSock(std::string_view text) {
  return encodeWithPad(text, true);
}

Result<std::string> urlEncode::decodePerRequirementChecked(std::string_view encoded) {
  if (encoded.empty()) return std::string();
  auto outer = base64DecodeString(encoded);
  if (!outer) return Status::error("request value is not Base64");
  const std::string_view middle = asChars(*outer);
  // The rotation would silently drop an incomplete group, so it has to be refused before that
  // step.
  if (middle.size() % 4 != 0) return Status::error("request value has a partial group");
  auto inner = base64DecodeString(rotateDecAscii(middle));
  if (!inner) return Status::error("request value's inner layer is not Base64");
  auto units = utf16::fromUtf8(asChars(*inner), true);
  if (!units) return Status::error("request value's inner layer is not UTF-8");
  const std::u16string& u = *units;
  // The header is read from UTF-16 units, because its length counts units and not bytes.
  if (u.size() < 11 || !allDigits(std::u16string_view(u).substr(0, 11)))
    return Status::error("request value has no length header");
  const std::size_t p = u[0] - u'0';
  std::size_t n = 0;
  for (std::size_t i = 1; i < 11; ++i) n = n * 10 + (u[i] - u'0');
  if (p > 4) return Status::error("request value has a bad pad count");
  // Once this holds, the body consists of whole groups and the rotation below returns exactly p +
  // n units. For "10000000003#abc" that is 15 - 11 = 1 + 3.
  if (u.size() - 11 != p + n || (p + n) % 4 != 0)
    return Status::error("request value's length does not match its header");
  std::u16string plain = rotateDec(std::u16string_view(u).substr(11));
  // The units from n to the end are exactly the padding, which must be cut off after this check,
  // not before.
  for (std::size_t i = n; i < plain.size(); ++i)
    if (plain[i] != u'#') return Status::error("request value has bad padding");
  plain.resize(n);
  // A surrogate pair split by the rotation is joined again by now, so a surrogate still alone here
  // makes the text invalid.
  auto text = utf16::toUtf8Strict(plain);
  if (!text) return Status::error("request value decodes to a broken text");
  return std::move(*text);
}

std::string urlEncode::decodePerRequirement(std::string_view encoded) {
  auto r = decodePerRequirementChecked(encoded);
  return r ? std::move(r).value() : std::string();
}

std::u16string urlEncode::swapCharsToEnc(std::u16string_view text) { return rotateEnc(text); }

std::u16string urlEncode::swapCharsToDec(std::u16string_view text) { return rotateDec(text); }

std::string urlEncode::base64EncodeData(const std::vector<std::uint8_t>& data) {
  return base64EncodeData(asChars(data));
}

std::string urlEncode::base64EncodeData(std::string_view bytes) {
  if (bytes.empty()) return "";
  // Three bytes give four characters, rounded up to a whole group. The extra byte holds the NUL
  // that EVP_EncodeBlock writes at the end but leaves out of the length it returns.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
  out.resize(len < 0 ? 0 : static_cast<std::size_t>(len));
  return out;
}

std::optional<std::vector<std::uint8_t>> urlEncode::base64DecodeString(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int count = 0;
  for (unsigned char c : text) {
    if (c >= 0x80) return std::nullopt;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      count = 0;
    }
  }
  // One character carries six bits, too few for a byte.
  if (count == 1) return std::nullopt;
  if (count == 2) {
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (count == 3) {
    // Three characters hold 18 bits, and the lowest two are dropped. "TWE=" gives 19, 22, 4, so
    // acc is 79236: shifted by 10 it is 77, and the low byte after shifting by 2 is 97, which is
    // "Ma".
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

namespace {
// Swapping twice restores the text, so both directions use this function. Up to three characters
// after the last whole group stay where they are.
std::string swapHalves(std::string_view t) {
  std::string out(t);
  for (std::size_t g = 0; g + 4 <= out.size(); g += 4) {
    std::swap(out[g], out[g + 2]);
    std::swap(out[g + 1], out[g + 3]);
  }
  return out;
}
}  // namespace

std::string urlEncode::encryptServerTime(std::int64_t unixSeconds) {
  return swapHalves(std::to_string(unixSeconds) + "000000");
}

std::string urlEncode::encryptServerTime(std::string_view numericText) {
  std::size_t i = 0;
  while (i < numericText.size() && (numericText[i] == ' ' || numericText[i] == '\t' || numericText[i] == '\n'))
    ++i;
  bool negative = false;
  if (i < numericText.size() && (numericText[i] == '+' || numericText[i] == '-')) negative = numericText[i++] == '-';
  std::int64_t v = 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  for (; i < numericText.size() && numericText[i] >= '0' && numericText[i] <= '9'; ++i) {
    const int d = numericText[i] - '0';
    // The test is made before the multiplication, so the value stops at the maximum and cannot
    // overflow. Further digits leave it there, and its negation fits as well.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return encryptServerTime(negative ? -v : v);
}

std::string urlEncode::decrtyptServerTime(std::string_view encoded) {
  if (encoded.size() < 6) return "";
  for (unsigned char c : encoded)
    if (c >= 0x80) return "";
  // The swap must be undone before the cut because it moves digits across the boundary: "5000000"
  // is stored as "0050000", and cutting that first would leave "0" instead of "5".
  std::string plain = swapHalves(encoded);
  plain.resize(plain.size() - 6);
  return plain;
}

}  // namespace tarsel
