// The schedule file's jobs: the keyed archive under "Schedules" decoded into
// schedule items, element by element, as the scheduler and the schedule
// window read them. Any monitor user can write the file, so no input may stop
// the reader. The items that decode are written and read again: the same
// number comes back, with the same members.
#include <string_view>
#include <vector>

#include "foundation/schedule/TarselScheduleItem.h"
#include "foundation/values/KeyedArchive.h"
#include "fuzz/FuzzTarget.h"

namespace {

std::vector<tarsel::TarselScheduleItem> decodeItems(std::string_view bytes) {
  std::vector<tarsel::TarselScheduleItem> items;
  auto root = tarsel::KeyedArchive::unarchive(bytes, tarsel::TarselScheduleItem::kRootKey);
  if (!root || !root->isArray()) return items;
  for (const auto& element : root->array()) {
    auto item = tarsel::unarchiveObject<tarsel::TarselScheduleItem>(element);
    if (item) items.push_back(std::move(item).value());
  }
  return items;
}

}  // namespace

TARSEL_FUZZ_TARGET(schedule_items) {
  const auto items = decodeItems(std::string_view(reinterpret_cast<const char*>(data), size));
  if (items.empty()) return 0;
  auto bytes = tarsel::KeyedArchive::archivedData(tarsel::archiveObjects(items), tarsel::TarselScheduleItem::kRootKey,
                                                  tarsel::PlistFormat::Binary);
  TARSEL_FUZZ_CHECK(bytes.isOk());
  const auto again = decodeItems(*bytes);
  TARSEL_FUZZ_CHECK(again.size() == items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    TARSEL_FUZZ_CHECK(again[i].TarselUserName == items[i].TarselUserName);
    TARSEL_FUZZ_CHECK(again[i].frequency == items[i].frequency);
    TARSEL_FUZZ_CHECK(again[i].selectedDaysForSchedule == items[i].selectedDaysForSchedule);
  }
  return 0;
}
