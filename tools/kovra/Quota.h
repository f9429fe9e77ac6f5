#pragma once
// kovra's account modes: the quota of an account ("--get-quota") and the
// encoding of a text for a later option ("--string-encode=" with "--out-file=").

#include "tools/kovra/Transfer.h"

namespace kovra {

// One record: <item totalquota="T" usedquota="U" filecount="N"/>, where U and
// N count the regular files of the account's server folder and T comes from
// KOVRA_QUOTA_TOTAL (bytes; 1 GiB by default). The fault "wrap-record" breaks
// the record over two lines after its first attribute.
int getQuota(Context& ctx, const std::string& location);
// Writes the encoded text to the --out-file= file (mode 0600).
int stringEncode(Context& ctx);

}  // namespace kovra
