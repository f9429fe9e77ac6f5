// Listing and search output of the engine and the records made from it: the
// bracketed "[mtime][size][version][flag][name]" line, the snapshot date in a
// path, the search records (flat and item lines) and a listing run's output
// turned into the web console's two replies. Each reply line of the long-poll
// reply must stay one `item` record with only its two attributes, whatever the
// names hold.
#include <initializer_list>
#include <string_view>

#include "daemon/database/local/listing/SearchData.h"
#include "daemon/database/local/listing/TarselRestoreSearchData.h"
#include "daemon/database/local/listing/VexloFileListHandler.h"
#include "daemon/database/local/listing/VexloListingController.h"
#include "foundation/engine/DedupFileIndexData.h"
#include "foundation/engine/ListingLine.h"
#include "foundation/engine/MVSYNCParser.h"
#include "fuzz/FuzzTarget.h"

namespace {

class Attributes final : public tarsel::DataHandler {
 public:
  void Data(std::string_view value, std::string_view key) override {
    (void)value;
    keys.emplace_back(key);
  }
  void ClearData() override { keys.clear(); }
  std::vector<std::string> keys;
};

}  // namespace

TARSEL_FUZZ_TARGET(listing_lines) {
  if (size < 1) return 0;
  tarsel::fuzz::useScratchRoot();
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string fileSize, filePath, modified, version;
  (void)tarsel::parsedEntriesForOutputInfoSearch1(bytes, &fileSize, &filePath, &modified, &version);
  (void)tarsel::parsedEntriesForOutputInfoSearch1(bytes, nullptr, nullptr, nullptr, nullptr);
  (void)tarsel::snapshotVersion(bytes);

  tarsel::SearchData search;
  tarsel::TarselRestoreSearchData restoreSearch;
  tarsel::VexloFileListHandler item;
  tarsel::DedupFileIndexData index;
  for (int type : std::initializer_list<int>{tarsel::MVSYNCParser::sSearch, tarsel::MVSYNCParser::sRemoteList,
                   tarsel::MVSYNCParser::sVersionsList, tarsel::MVSYNCParser::sSearchOld, 9}) {
    tarsel::DataHandler* records[] = {&search, &restoreSearch, &item, &index};
    for (auto* record : records) (void)tarsel::MVSYNCParser::ParseLineStr(bytes, *record, type);
  }

  // A listing run: output and error text split where the first byte says.
  const std::size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  static tarsel::RealClock clock;  // as the program hands its databases
  tarsel::LocalFileDatabaseServices services;
  services.clock = &clock;
  tarsel::VexloListingController listing{services};
  listing.setPathRoot((data[0] & 1) ? "root" : "/Users/a");
  listing.vexloTaskFinished(std::string(bytes.substr(0, cut)), std::string(bytes.substr(cut)));
  const tarsel::Value list = listing.fileList();
  const std::string polling = tarsel::VexloListingController::pollingReply(list);
  (void)tarsel::VexloListingController::socketReply(list);

  std::size_t replyLines = 0;
  for (std::size_t at = 0; at < polling.size();) {
    const std::size_t end = polling.find("\r\n", at);
    TARSEL_FUZZ_CHECK(end != std::string::npos);
    Attributes attributes;
    const std::string_view replyLine = std::string_view(polling).substr(at, end - at);
    TARSEL_FUZZ_CHECK(tarsel::MVSYNCParser::xmlParseStringData(replyLine, attributes) == tarsel::MVSYNCParser::kParsed);
    TARSEL_FUZZ_CHECK((attributes.keys == std::vector<std::string>{"type", "name"}));
    ++replyLines;
    at = end + 2;
  }
  TARSEL_FUZZ_CHECK(replyLines == list.size());
  return 0;
}
