#pragma once
// TarselRestoreSearchData: the restore search's record of one flat search
// line; the same fields and keys as SearchData.

#include "daemon/database/local/listing/SearchData.h"

namespace tarsel {

class TarselRestoreSearchData : public SearchData {};

}  // namespace tarsel
