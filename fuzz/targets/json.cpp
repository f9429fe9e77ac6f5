// JSON text from anywhere (server replies, web-socket frames, propagation
// values, files) as Value::fromJson reads it.
//  - It parses exactly when the text is JSON the library accepts, holds no
//    raw NUL (the library would end the input there) and its arrays and
//    objects nest no deeper than kMaxJsonNesting.
//  - A parsed value written again reads back as the same value.
#include <nlohmann/json.hpp>

#include <string_view>

#include "foundation/socket/FrameReader.h"
#include "foundation/values/JsonLimits.h"
#include "foundation/values/Value.h"
#include "fuzz/FuzzTarget.h"

TARSEL_FUZZ_TARGET(json) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = tarsel::Value::fromJson(text);
  const bool shallow = !tarsel::FrameReader::nestsDeeperThan(text, tarsel::kMaxJsonNesting);
  const bool noNul = text.find('\0') == std::string_view::npos;
  TARSEL_FUZZ_CHECK(parsed.isOk() == (noNul && shallow && nlohmann::json::accept(text)));
  if (!parsed) return 0;
  const std::string written = parsed->toJson();
  const auto back = tarsel::Value::fromJson(written);
  TARSEL_FUZZ_CHECK(back.isOk());
  TARSEL_FUZZ_CHECK(back->toJson() == written);
  return 0;
}
