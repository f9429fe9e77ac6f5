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
// "--fileindex-last": one record, <item index="N" last_recreate_time="T"/>,
// where N is the highest index of the account's scripted change index
// ($KOVRA_SERVER_ROOT/USER/.kovra-appindex, 0 without one) and T the text of
// $KOVRA_SERVER_ROOT/USER/.kovra-recreate-time (the attribute is left out
// without that file). The connection faults apply as in a backup.
int lastFileIndex(Context& ctx, const std::string& location);
// Writes the encoded text to the --out-file= file (mode 0600).
int stringEncode(Context& ctx);
// "--nick-update": the computer's name in the account. Needs --nick-name=,
// --password-file= and --device-id=; one record, <item nickname="N"
// status="updated"/>, and N kept in $KOVRA_SERVER_ROOT/USER/.kovra-nickname.
// The connection faults apply as in a backup.
int updateNickname(Context& ctx, const std::string& location);

}  // namespace kovra
