#pragma once
// gzip of a text (repeated `times` times, so a test can make a large inflated
// size from a small stream), in Base64: the form the remote servers send
// compressed texts in.

#include <zlib.h>

#include <string>

#include "foundation/utils/urlEncode.h"

namespace tarsel::test {

inline std::string gzipBase64(const std::string& plain, std::size_t times = 1) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  unsigned char buf[1 << 16];
  for (std::size_t i = 0; i < times; ++i) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    zs.avail_in = static_cast<uInt>(plain.size());
    do {
      zs.next_out = buf;
      zs.avail_out = sizeof buf;
      deflate(&zs, i + 1 == times ? Z_FINISH : Z_NO_FLUSH);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0 || (i + 1 == times && zs.avail_in > 0));
  }
  int rc;
  do {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, Z_FINISH);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  deflateEnd(&zs);
  return urlEncode::base64EncodeData(out);
}

}  // namespace tarsel::test
