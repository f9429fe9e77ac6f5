#pragma once
// kovra's delete mode ("--delete-items"): removes from the server tree each
// entry of the "--files-from=" list (one server path per line, relative to the
// location). A removed item gives one record <item op="deleted" fname="…"/>;
// an item the server does not have gives the message
// "IOERROR: [path] Reason: No such file or directory"; the run ends with the
// summary record <item op="summary" tot_items_deleted="N"/>.

#include <string>
#include <vector>

#include "tools/kovra/Transfer.h"

namespace kovra {

int deleteItems(Context& ctx, const std::string& location);
// The list's entries (empty lines left out); what the invocation log records.
std::vector<std::string> readDeleteList(const std::string& listPath);

}  // namespace kovra
