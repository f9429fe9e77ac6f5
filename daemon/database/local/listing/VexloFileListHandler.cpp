/*
 * Routes each parsed key to its member of the item record through a single table. ClearData walks
 * the same table, so a new field needs an entry there to be filled and reset.
 */
#include "daemon/database/local/listing/VexloFileListHandler.h"

namespace tarsel {

namespace {
using V = VexloFileListHandler;
constexpr RecordFieldTable<V, 8> kFields{{
    {"fname", &V::fname},
    {"restype", &V::restype},
    {"size", &V::size},
    {"file_ver", &V::file_ver},
    {"mod_time", &V::mod_time},
    {"thumb", &V::thumb},
    {"in_trash", &V::in_trash},
    {"ref_id", &V::ref_id},
}};
}  // namespace

void VexloFileListHandler::Data(std::string_view value, std::string_view key) {
  if (RecordField* f = kFields.find(*this, key)) f->assign(value);
}

void VexloFileListHandler::ClearData() { kFields.clearAll(*this); }

}  // namespace tarsel
