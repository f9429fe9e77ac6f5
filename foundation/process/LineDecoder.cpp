/*
 * Cuts incoming bytes after their last newline, decodes the complete part and carries the rest
 * over to the next feed.
 */
#include "foundation/process/LineDecoder.h"

#include <cstring>

#include "foundation/process/TextDecoding.h"

namespace tarsel {

namespace {
// Decodes complete lines (the block ends with "\n").
std::string decodeLines(std::string_view block) {
  // One check covers the usual all-UTF-8 block; only a block that fails it is decoded line by
  // line.
  if (isValidUtf8(block)) return std::string(block);
  std::string out;
  out.reserve(block.size() + block.size() / 4);
  size_t pos = 0;
  while (pos < block.size()) {
    size_t nl = block.find('\n', pos);
    size_t end = nl == std::string_view::npos ? block.size() : nl + 1;
    out += decodeUtf8OrMacRoman(block.substr(pos, end - pos));
    pos = end;
  }
  return out;
}
}  // namespace

std::string LineDecoder::feed(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Only the last newline matters: "ab\ncd" returns "ab\n" and carries "cd". The carry therefore
  // never holds a newline, and the first one to arrive completes it.
  const void* lastNl = memrchr(bytes.data(), '\n', bytes.size());
  if (!lastNl) {
    carry_.append(bytes);
    return {};
  }
  size_t cut = static_cast<const char*>(lastNl) - bytes.data() + 1;
  std::string out;
  if (carry_.empty()) {
    out = decodeLines(bytes.substr(0, cut));
  } else {
    carry_.append(bytes.substr(0, cut));
    out = decodeLines(carry_);
    carry_.clear();
  }
  carry_.append(bytes.substr(cut));
  return out;
}

std::string LineDecoder::takeRemainder() {
  std::string out = decodeUtf8OrMacRoman(carry_);
  carry_.clear();
  return out;
}

}  // namespace tarsel
