/*
 * Fills and empties a file-index record through one table that pairs each key with its member, so
 * storing a value is a single lookup and clearing uses the same rows.
 */
#include "foundation/engine/DedupFileIndexData.h"

namespace tarsel {

namespace {
using D = DedupFileIndexData;
// A new member needs a row here and a larger count; without a row no key reaches it and ClearData
// passes it by.
constexpr RecordFieldTable<D, 15> kFields{{
    {"mod_time", &D::mod_time},
    {"size", &D::size},
    {"file_ver", &D::file_ver},
    {"in_trash", &D::in_trash},
    {"thumb", &D::thumb},
    {"restype", &D::restype},
    {"index", &D::index},
    {"fnameold", &D::fnameold},
    {"attrib_ornt", &D::attrib_ornt},
    {"attrib_star", &D::attrib_star},
    {"attrib_desc", &D::attrib_desc},
    {"share_id", &D::share_id},
    {"fname", &D::fname},
    {"last_recreate_time", &D::last_recreate_time},
    {"fullpath_seekid", &D::fullpath_seekid},
}};
}  // namespace

void DedupFileIndexData::Data(std::string_view value, std::string_view key) {
  if (RecordField* f = kFields.find(*this, key)) f->assign(value);
}

void DedupFileIndexData::ClearData() { kFields.clearAll(*this); }

}  // namespace tarsel
