/*
 * Answers a device id request from ServerDatabaseFiles, with an empty string standing for no id.
 */
#include "daemon/cleanup/AccountDeviceIds.h"

#include "daemon/database/server/ServerDatabaseFiles.h"

namespace tarsel {

std::string AccountDeviceIds::deviceIdForUser(const std::string& user) const {
  return ServerDatabaseFiles::deviceId(user).value_or(std::string());
}

}  // namespace tarsel
