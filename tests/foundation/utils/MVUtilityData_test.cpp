/*
 * Checks hashing, AES, gzip, JSON and small text helpers against fixed inputs. Published vectors
 * pin the MD5 and AES results, while the gzip tests pack their own input and expect the original
 * text back or no value at all. Malformed, truncated and oversized input is part of nearly all of
 * these groups, and it must end in an empty result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/utils/MVUtility.h"
#include "foundation/utils/urlEncode.h"
#include "tests/support/GzipText.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

using M = MVUtility;
using test::gzipBase64;
using Bytes = std::vector<std::uint8_t>;

// Reads two digits per byte and drops an odd last digit. std::stoi throws if a pair does not start
// with a hexadecimal digit, so this is for well-formed literals.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string toHex(const Bytes& b) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  // The high four bits come first, so 0x1b gives "1b".
  for (auto c : b) s += {kHex[c >> 4], kHex[c & 15]};
  return s;
}

// Keys and IVs are passed as strings. Building one from iterators keeps zero bytes, which matters
// because the IV used below starts with 00.
std::string asKey(const Bytes& b) { return std::string(b.begin(), b.end()); }


TEST(MVUtilityDataTest, Md5KnownVectors) {
  EXPECT_EQ(M::md5HashOfString(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(M::md5HashOfString("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(M::md5HashOfString("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  test::TempRoot root;
  root.writeFile("/f", "The quick brown fox jumps over the lazy dog");
  root.writeFile("/empty", "");
  EXPECT_EQ(M::md5HashOfFilePath(root.at("/f")), "9e107d9d372bb6826bd81d3542a419d6");
  // An empty file hashes like the empty string, while a missing file gives an empty text.
  EXPECT_EQ(M::md5HashOfFilePath(root.at("/empty")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(M::md5HashOfFilePath(root.at("/missing")), "");
}

TEST(MVUtilityDataTest, AesCbcKnownVectors) {
  // NIST SP 800-38A F.2.1 (CBC-AES128), first block; PKCS#7 adds a full pad block.
  const Bytes key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes iv = fromHex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = fromHex("6bc1bee22e409f96e93d7e117393172a");
  auto enc = M::AES128Operation(0, plain, asKey(key), asKey(iv));
  ASSERT_TRUE(enc);
  // 16 bytes of data plus a full padding block of 16.
  ASSERT_EQ(enc->size(), 32u);
  EXPECT_EQ(toHex(Bytes(enc->begin(), enc->begin() + 16)), "7649abac8119b246cee98e9b12e9197d");
  EXPECT_EQ(toHex(*enc), "7649abac8119b246cee98e9b12e9197d8964e0b149c10b7b682e6e39aaeb731c");
  // Operation 1 decrypts and strips the padding, giving back the original 16 bytes.
  EXPECT_EQ(M::AES128Operation(1, *enc, asKey(key), asKey(iv)), plain);

  // Text keys are cut or zero-padded to 16 bytes; no IV means zeros.
  const Bytes msg = {'h', 'e', 'l', 'l', 'o'};
  auto a = M::AES128Operation(0, msg, "short", std::nullopt);
  // "short" has 5 characters, and 11 zero bytes fill it up to 16.
  auto b = M::AES128Operation(0, msg, std::string("short") + std::string(11, '\0'), std::string(16, '\0'));
  EXPECT_EQ(a, b);
  // The first 16 characters form the key and the rest has no effect. The IV "x" is shorter than a
  // block and is accepted too.
  EXPECT_EQ(M::AES128Operation(0, msg, "0123456789abcdefIGNORED", "x"),
            M::AES128Operation(0, msg, "0123456789abcdef", "x"));
  EXPECT_EQ(M::AES128Operation(1, *a, "short", std::nullopt), msg);
  EXPECT_EQ(toHex(*M::AES128Operation(0, {}, "k", std::nullopt)).size(), 32u);  // empty data: one pad block

  // Damaged data and unknown operations fail.
  Bytes cut(enc->begin(), enc->begin() + 20);
  // 20 bytes are not a multiple of the 16-byte block, so decryption cannot finish.
  EXPECT_FALSE(M::AES128Operation(1, cut, asKey(key), asKey(iv)));
  EXPECT_FALSE(M::AES128Operation(1, Bytes(16, 0), asKey(key), asKey(iv)));  // bad padding
  EXPECT_FALSE(M::AES128Operation(2, msg, "k", std::nullopt));
}

TEST(MVUtilityDataTest, GunzipOfBase64Text) {
  const std::string text = "{\"files\":[\"a\",\"b\"],\"name\":\"J\xC3\xBCrgen\"}";
  EXPECT_EQ(M::decompressedStringFromString(gzipBase64(text)), text);
  EXPECT_FALSE(M::decompressedStringFromString("not base64 $"));
  // Valid Base64 this time, so the failure comes from the missing gzip header.
  EXPECT_FALSE(M::decompressedStringFromString(M::getBase64EncodedStringFromString("plain, not gzip")));
  EXPECT_FALSE(M::decompressedStringFromString(""));
  // Cut short: the stream never ends.
  auto packed = urlEncode::base64DecodeString(gzipBase64(std::string(5000, 'z') + "tail"));
  packed->resize(packed->size() / 2);
  EXPECT_FALSE(M::decompressedStringFromString(urlEncode::base64EncodeData(*packed)));
  // Not UTF-8 once inflated.
  EXPECT_FALSE(M::decompressedStringFromString(gzipBase64("\xFF\xFE")));
}

TEST(MVUtilityDataTest, GunzipBombStopsAtTheCap) {
  // 32 MiB of zeros packs into some 32 KiB.
  const std::string bomb = gzipBase64(std::string(1 << 20, '\0'), 32);
  EXPECT_LT(bomb.size(), 64u * 1024u);
  // The cap of 1 MiB applies to the inflated size; the packed text is far below it and would pass
  // a check of the input length.
  EXPECT_FALSE(M::decompressedStringFromString(bomb, 1 << 20));
  const std::string small = gzipBase64(std::string(1000, 'a'));
  EXPECT_EQ(M::decompressedStringFromString(small, 1000)->size(), 1000u);  // exactly the cap is fine
  EXPECT_FALSE(M::decompressedStringFromString(small, 999));
}

TEST(MVUtilityDataTest, JsonAndBase64Texts) {
  auto v = M::getObjectFromJSONString("{\"type\":\"PingFromMonitor\",\"data\":{\"n\":3}}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->stringFor("type"), "PingFromMonitor");
  // Keys come out sorted: "type" stood first in the input, and "data" leads here.
  EXPECT_EQ(M::getJSONstringFromObject(*v), "{\"data\":{\"n\":3},\"type\":\"PingFromMonitor\"}");
  EXPECT_FALSE(M::getObjectFromJSONString("{\"unterminated\":"));
  EXPECT_FALSE(M::getObjectFromJSONString(""));
  EXPECT_EQ(M::getBase64EncodedStringFromString("abc"), "YWJj");
  // 100 bytes give 136 Base64 characters, long enough to be wrapped by an encoder that breaks
  // lines at 64 or 76.
  EXPECT_EQ(M::getBase64EncodedStringFromString(std::string(100, 'x')).find('\n'), std::string::npos);
}

TEST(MVUtilityDataTest, UserAgentAndMediaTypes) {
  // rfind with position 0 can match just at the start, so this tests for a prefix.
  EXPECT_EQ(M::getUserAgent().rfind("Tarsel Mac:", 0), 0u);
  EXPECT_GT(M::getUserAgent().size(), std::string("Tarsel Mac:").size());
  // The flag picks the kind of file: false accepts the .JPG and true the .MOV, and neither passes
  // with the other value. Capital letters in the extension do not matter.
  EXPECT_TRUE(M::isSupportedImageFile("/a/IMG_0001.JPG", false));
  EXPECT_FALSE(M::isSupportedImageFile("/a/IMG_0001.JPG", true));
  EXPECT_TRUE(M::isSupportedImageFile("/a/clip.MOV", true));
  EXPECT_FALSE(M::isSupportedImageFile("/a/clip.mov", false));
  EXPECT_FALSE(M::isSupportedImageFile("/a/noextension", false));
}

}  // namespace
}  // namespace tarsel
