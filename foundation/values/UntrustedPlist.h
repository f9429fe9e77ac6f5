#pragma once
// Property lists that come from outside the process: a file another user can
// write, bytes from a peer. The parser underneath cuts a string or key at a
// NUL or stops the process on it; these checks turn such a document into a
// clean failure first. parsePlist (Plist.h) and the keyed-archive reader apply
// checkPlistText to everything they parse.

#include <string>
#include <string_view>

#include "foundation/runtime/Status.h"
#include "foundation/values/Value.h"

namespace tarsel {

// Fails when the bytes of a property list hold NUL where text lies: a raw NUL
// anywhere in an XML document, or a binary string object (ASCII, UTF-16 or
// UTF-8; keys included) with a NUL character, or an ASCII string object with a
// byte past ASCII (text no writer stores back as it came).
Status checkPlistText(std::string_view bytes);

// A plist file another user can write (readUntrustedFile: no link followed, a
// regular file, size-capped), as root reads the files in home folders.
Result<Value> readUntrustedPlistFile(const std::string& path);

}  // namespace tarsel
