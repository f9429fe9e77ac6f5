#pragma once
// The name of this computer's folder in the account's log folder, made from
// the computer's name: a final "(N)"-style word dropped, punctuation and
// blanks removed, and what is not a letter or digit trimmed from both ends
// ("John's MacBook Pro (2)" gives "JohnsMacBookPro", "--Studio--" gives
// "Studio", "(Mac)" gives ""). Pure; any thread.

#include <string>
#include <string_view>

namespace tarsel {

std::string getRemoteFolderName(std::string_view computerName);

// The folder name the reports use: `name` without a final "_MAC".
std::string withoutMacSuffix(std::string name);

// The multiple-computer folder name of `user` ("MultipleMacFolderName" of its
// entry in the multiple-computer state file, when "EnableMultipleMacBackupKey"
// is "1"); "" when the account backs up no several computers. Reads a file.
std::string multipleComputerFolderName(const std::string& user);

// The folder of this computer in the account's logs: the multiple-computer
// folder name when there is one, else getRemoteFolderName of `computerName`;
// without a final "_MAC" either way. Reads a file.
std::string accountLogFolderName(const std::string& user, std::string_view computerName);

}  // namespace tarsel
