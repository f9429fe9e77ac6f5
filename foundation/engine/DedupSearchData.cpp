/*
 * Stores and clears the values of a search record through one table of keys and members, and joins
 * the same seven fields into text.
 */
#include "foundation/engine/DedupSearchData.h"

namespace tarsel {

namespace {
using D = DedupSearchData;
constexpr RecordFieldTable<D, 7> kFields{{
    {"fname", &D::fname},
    {"checksum", &D::checksum},
    {"version", &D::version},
    {"repo_number", &D::repo_number},
    {"soft_link", &D::soft_link},
    {"ref_id", &D::ref_id},
    {"fullpath_seekid", &D::fullpath_seekid},
}};
}  // namespace

// The lookup gives null for a key without a row, and the value is then dropped.
void DedupSearchData::Data(std::string_view value, std::string_view key) {
  if (RecordField* f = kFields.find(*this, key)) f->assign(value);
}

void DedupSearchData::ClearData() { kFields.clearAll(*this); }

// Names and order follow the table above; the last field ends with a newline too.
std::string DedupSearchData::description() const {
  return "fname : " + fname.value() + "\nchecksum : " + checksum.value() + "\nversion : " + version.value() +
         "\nrepo_number : " + repo_number.value() + "\nsoft_link : " + soft_link.value() + "\nref_id : " +
         ref_id.value() + "\nfullpath_seekid : " + fullpath_seekid.value() + "\n";
}

}  // namespace tarsel
