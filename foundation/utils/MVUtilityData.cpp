// MVUtility: digests, JSON, Base64, compressed texts, AES, the user agent and
// the media file types.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <set>

#include "foundation/utils/MVUtility.h"
#include "foundation/utils/TextCase.h"
#include "foundation/utils/Utf16.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel {

namespace {

// Writes the high half of each byte first, so 0xAF becomes "af" and the text is twice as long as
// the input.
std::string hex(const unsigned char* bytes, unsigned len) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Looks only at the last path component, so a dot in a folder name is ignored: "/a.b/c" gives ""
// and "/a/b.TAR.GZ" gives "gz". A name whose only dot comes first, such as ".png", has no
// extension.
std::string lowerExtension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return lowercaseText(name.substr(dot + 1));
}

}  // namespace

// Feeds the file to the digest in 64 KiB pieces, so memory use doesn't grow with its size. Any
// open, read or digest failure gives "", while an empty file still has a real digest.
std::string MVUtility::md5HashOfFilePath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  char buf[1 << 16];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Both end of file and a read error leave here; ok is what tells them apart below.
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return "";
  return hex(md, len);
}

std::string MVUtility::md5HashOfString(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr) != 1) return "";
  return hex(md, len);
}

std::optional<Value> MVUtility::getObjectFromJSONString(std::string_view text) {
  auto v = Value::fromJson(text);
  if (!v) return std::nullopt;
  return std::move(v).value();
}

std::string MVUtility::getJSONstringFromObject(const Value& value) { return value.toJson(false); }

std::string MVUtility::getBase64EncodedStringFromString(std::string_view text) {
  return urlEncode::base64EncodeData(text);
}

// Undoes Base64, then gzip, and accepts the result only if it converts as UTF-8. Every failure
// gives nullopt, with no partial text.
std::optional<std::string> MVUtility::decompressedStringFromString(std::string_view base64,
                                                                   std::size_t maxInflatedBytes) {
  auto packed = urlEncode::base64DecodeString(base64);
  if (!packed || packed->empty()) return std::nullopt;
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer; a bare zlib stream
  // is rejected.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;  // gzip wrapper
  // Created only after a successful init, so inflateEnd runs once on every later return.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  zs.next_in = packed->data();
  zs.avail_in = static_cast<uInt>(packed->size());
  std::string out;
  unsigned char buf[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return std::nullopt;  // damaged, or cut short
    const std::size_t got = sizeof buf - zs.avail_out;
    // Checked before appending, so the text never exceeds the limit. With a limit of 100000, a
    // first full block of 65536 fits, and a second would make 131072 and ends the call.
    if (out.size() + got > maxInflatedBytes) return std::nullopt;  // stop a bomb at the cap
    out.append(reinterpret_cast<const char*>(buf), got);
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) return std::nullopt;  // input ended early
  }
  // The converted text is thrown away; the conversion serves only as a validity test.
  if (!utf16::fromUtf8(out)) return std::nullopt;
  return out;
}

// Operation 0 encrypts and 1 decrypts, in CBC mode with OpenSSL's default padding. Key and iv are
// fitted to 16 bytes: longer input is cut and shorter input is filled with zeros.
std::optional<std::vector<std::uint8_t>> MVUtility::AES128Operation(int operation,
                                                                    const std::vector<std::uint8_t>& data,
                                                                    std::string_view key,
                                                                    std::optional<std::string_view> iv) {
  if (operation != 0 && operation != 1) return std::nullopt;
  unsigned char k[16] = {};
  unsigned char v[16] = {};
  std::memcpy(k, key.data(), std::min<std::size_t>(key.size(), 16));
  if (iv) std::memcpy(v, iv->data(), std::min<std::size_t>(iv->size(), 16));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, operation == 0 ? 1 : 0) != 1)
    return std::nullopt;
  // Padding adds 1 to 16 bytes when encrypting, so one spare block is enough: 20 bytes become 32
  // and 16 bytes also become 32.
  std::vector<std::uint8_t> out(data.size() + 16);
  int len = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) != 1)
    return std::nullopt;
  // On encryption this writes the padded last block; on decryption it checks and strips the
  // padding, and fails if that is malformed.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1) return std::nullopt;
  // For 20 bytes encrypted, 16 come from the update and 16 from the final call, so the 36-byte
  // buffer shrinks to 32.
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

std::string MVUtility::getUserAgent() { return std::string("Tarsel Mac") + ":" + TARSEL_BUNDLE_VERSION; }

// Judges by extension alone and never opens the file. The flag selects one list, so "a.mp4" is
// refused when isVideoFile is false.
bool MVUtility::isSupportedImageFile(std::string_view path, bool isVideoFile) {
  static const std::set<std::string> kImages = {"png", "jfif", "jpe", "jpeg", "jpg", "gif",
                                                "tif", "tiff", "bmp", "dib", "rle"};
  static const std::set<std::string> kVideos = {"m4v", "mp4", "3gpp", "3gp", "flv",
                                                "mpg", "wmv", "avi", "mov", "mpeg"};
  return (isVideoFile ? kVideos : kImages).count(lowerExtension(path)) > 0;
}

}  // namespace tarsel
