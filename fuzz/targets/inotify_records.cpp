// What an inotify descriptor returns: the block decoder and the translation
// over a small table of watched folders (moves paired, folders renamed,
// folders that appear or leave).
#include <sys/inotify.h>

#include <span>

#include "fuzz/FuzzTarget.h"
#include "platform/events/InotifyDecoder.h"

TARSEL_FUZZ_TARGET(inotify_records) {
  const auto block = tarsel::decodeInotifyBlock(std::span<const unsigned char>(data, size));
  tarsel::InotifyWatchTable table;
  table.add(1, "/w");
  table.add(2, "/w/a");
  table.add(3, "/w/a/b");
  int next = 10;
  const auto events = table.translate(
      block.records,
      [&](const std::string& folder) {
        table.add(next++, folder);
        return std::vector<tarsel::FileSystemEvent>{{tarsel::FileSystemEvent::kCreated, folder + "/x", "", 0}};
      },
      [](int) {});
  (void)events;
  return 0;
}
