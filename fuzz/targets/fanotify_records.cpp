// What a fanotify descriptor returns (directory handles with names): the
// block decoder and the translation, with folders named from the handle's
// first byte.
#include <span>
#include <string>

#include "fuzz/FuzzTarget.h"
#include "platform/events/FanotifyDecoder.h"

TARSEL_FUZZ_TARGET(fanotify_records) {
  const auto block = tarsel::decodeFanotifyBlock(std::span<const unsigned char>(data, size));
  const auto events =
      tarsel::translateFanotify(block.records, [](const tarsel::FanotifyName& n) -> std::optional<std::string> {
        if (n.handle.empty() || n.handle[0] % 3 == 0) return std::nullopt;
        return "/w/" + std::to_string(n.handle[0]);
      });
  (void)events;
  return 0;
}
