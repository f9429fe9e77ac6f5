#pragma once
// TSServerDatabaseDownloader: the paged download of an account's account
// database ("--dedup-search"). A failed download writes the failure time and
// tells its delegate, which retries it later; a listing that reached its end
// drops the last row id, so the next download starts again from row id "0".

#include "daemon/database/server/ServerDatabasePagedDownloader.h"

namespace tarsel {

class TSServerDatabaseDownloader final : public ServerDatabasePagedDownloader {
 public:
  TSServerDatabaseDownloader(std::string userName, std::string profileName, ServerDatabaseDownloadServices services)
      : ServerDatabasePagedDownloader(ServerDatabaseType::Account, std::move(userName), std::move(profileName),
                                      std::move(services)) {}
};

}  // namespace tarsel
