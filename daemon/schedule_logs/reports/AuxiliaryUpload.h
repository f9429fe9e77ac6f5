#pragma once
// AuxiliaryUploadService: one upload of a few listed files into the account through
// the transfer engine's auxiliary upload (the engine run the session-log
// controllers use for their logs and the machine details). The managers'
// layer implements it with the engine; tests hand in a fake.
//
// The call blocks the calling thread until the engine has ended.

#include <optional>
#include <string>

#include "foundation/process/ChildCredentials.h"

namespace tarsel {

struct AuxiliaryUploadRequest {
  std::string executerPath;    // the engine executable
  std::string userName;        // account user name for the engine
  std::string password;        // in the form the engine expects (never traced)
  std::string portOption;      // "--port=" + the storage-server port
  std::string serverIP;        // storage-server address
  std::string newServerIP;     // second server address
  std::string errorFile;       // the engine's error file, created empty before the run
  std::string sourceFolder;    // listed paths are relative to it
  std::string serverPath;      // server folder the listed paths are kept under
  std::string listFile;        // one listed path a line
  bool isSSL = false;
  bool isVexloUser = false;
  bool isDefaultKey = false;
  std::string privateKeyPath;  // never traced
  bool isLocalBackup = false;
  // The ids the engine runs with (the account's user); nullopt: the daemon's.
  std::optional<ChildCredentials> runAs;
};

struct AuxiliaryUploadResult {
  // -1: the engine reported an error (errorText); 0 otherwise.
  int code = 0;
  std::string errorText;
};

class AuxiliaryUploadService {
 public:
  virtual ~AuxiliaryUploadService() = default;
  virtual AuxiliaryUploadResult upload(const AuxiliaryUploadRequest& request) = 0;
};

}  // namespace tarsel
