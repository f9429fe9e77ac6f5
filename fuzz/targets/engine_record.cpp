// The engine's output lines, both shapes, against every column list; and the
// attribute escaping that the daemon's own item lines use, which must give any
// text back (NUL aside, which it writes as U+FFFD).
#include <string_view>

#include "foundation/engine/DataHandler.h"
#include "foundation/engine/MVSYNCParser.h"
#include "fuzz/FuzzTarget.h"

namespace {

class CountingRecord final : public tarsel::DataHandler {
 public:
  void Data(std::string_view value, std::string_view key) override { bytes_ += value.size() + key.size(); }
  void ClearData() override { bytes_ = 0; }
  std::size_t bytes_ = 0;
};

}  // namespace

TARSEL_FUZZ_TARGET(engine_record) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  CountingRecord record;
  for (int type = tarsel::MVSYNCParser::sFileTransfer; type <= tarsel::MVSYNCParser::sSearchOld; ++type)
    (void)tarsel::MVSYNCParser::ParseLineStr(line, record, type);
  (void)tarsel::stringByDecodingXMLEntities(line);
  if (line.find('\0') == std::string_view::npos)
    TARSEL_FUZZ_CHECK(tarsel::stringByDecodingXMLEntities(tarsel::stringByEncodingXMLEntities(line)) == line);
  return 0;
}
