#pragma once
// TSRepoServerDownloader: the paged download of an account's repository
// database ("--dedup-search2"). It keeps its last row id after every
// download, so each later download fetches only what was added since.

#include "daemon/database/server/ServerDatabasePagedDownloader.h"

namespace tarsel {

class TSRepoServerDownloader final : public ServerDatabasePagedDownloader {
 public:
  TSRepoServerDownloader(std::string userName, std::string profileName, ServerDatabaseDownloadServices services)
      : ServerDatabasePagedDownloader(ServerDatabaseType::Repository, std::move(userName), std::move(profileName),
                                      std::move(services)) {}
};

}  // namespace tarsel
