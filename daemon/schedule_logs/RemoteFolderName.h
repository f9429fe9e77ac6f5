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

}  // namespace tarsel
