/*
 * Maps record keys to SearchData's members through one table, which both assigning by key and
 * clearing go through; a field missing from it would be neither filled nor reset.
 */
#include "daemon/database/local/listing/SearchData.h"

namespace tarsel {

namespace {
using S = SearchData;
constexpr RecordFieldTable<S, 7> kFields{{
    {"mod_time", &S::mod_time},
    {"size", &S::size},
    {"file_ver", &S::file_ver},
    {"in_trash", &S::in_trash},
    {"fname", &S::fname},
    {"restype", &S::restype},
    {"perm", &S::perm},
}};
}  // namespace

void SearchData::Data(std::string_view value, std::string_view key) {
  if (RecordField* f = kFields.find(*this, key)) f->assign(value);
}

void SearchData::ClearData() { kFields.clearAll(*this); }

}  // namespace tarsel
