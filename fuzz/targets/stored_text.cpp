// Encoded texts that reach the programs from files in home folders and from
// the servers: the stored-string scramble of the login details, the
// request-value encoding, Base64, the server-time form and gzip-compressed
// Base64 text. Each decoder takes any bytes; each encoder's output decodes to
// the text it was given.
#include <string_view>

#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/utils/Utf16.h"
#include "foundation/utils/urlEncode.h"
#include "fuzz/FuzzTarget.h"

TARSEL_FUZZ_TARGET(stored_text) {
  tarsel::fuzz::useScratchRoot();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using tarsel::MervoExtension;
  using tarsel::urlEncode;

  (void)MervoExtension::decryptedString(text);
  (void)urlEncode::decodePerRequirement(text);
  (void)urlEncode::decodePerRequirementChecked(text);
  (void)urlEncode::decrtyptServerTime(text);
  (void)urlEncode::encryptServerTime(text);
  (void)tarsel::MVUtility::decompressedStringFromString(text, 1 << 20);
  const auto bytes = urlEncode::base64DecodeString(text);

  TARSEL_FUZZ_CHECK(urlEncode::base64DecodeString(urlEncode::base64EncodeData(text)) ==
                    std::vector<std::uint8_t>(text.begin(), text.end()));
  if (tarsel::utf16::fromUtf8(text)) {
    TARSEL_FUZZ_CHECK(MervoExtension::decryptedString(MervoExtension::encryptedString(text)) == text);
    TARSEL_FUZZ_CHECK(urlEncode::decodePerRequirement(urlEncode::encodePerRequirement(text)) == text);
  }
  return 0;
}
