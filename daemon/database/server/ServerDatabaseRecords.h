#pragma once
// The records that the server databases take and give back.

#include <cstdint>
#include <optional>
#include <string>

namespace tarsel {

// One file version on the server, as the downloads and the backup flows hand
// it in ("FILE_PATH", "CHECKSUM", "FULLPATH_SEEKID", "VERSION" and the
// optional "REF_ID", "REPO_NUMBER", "SOFT_LINK", "fileSize").
struct ServerFileRecord {
  std::string filePath;        // absolute path
  std::string checksum;
  std::string fullPathSeekId;
  std::int64_t version = 0;
  std::optional<std::string> refId;       // stored "0" when absent
  std::optional<std::string> repoNumber;  // stored "NA" when absent
  std::optional<std::string> softLink;    // "1" for a link to content stored under another path
  std::optional<std::int64_t> fileSize;
};

// What a checksum lookup answers ("FILE_PATH", "CHECKSUM_VALUE", "VERSION",
// and from the repository "REPO_NUMBER").
struct ServerLookupRecord {
  std::string filePath;
  std::string checksum;
  std::int64_t version = 0;
  std::string repoNumber;
};

// Which of the two databases an operation means.
enum class ServerDatabaseType : int { Account = 0, Repository = 1 };

}  // namespace tarsel
