/*
 * Hands SHA-256 hex digests and the control character test straight to the platform layer, adding
 * no rules here.
 */
#include "library/DurableFiles.h"
#include "platform/Crypto.h"
#include "platform/Unicode.h"

namespace quillet::library {

std::string sha256HexString(platform::ByteView data) { return platform::sha256Hex(data); }

bool containsControlCharacter(const std::string& text) { return platform::unicode::containsControlCharacter(text); }

}  // namespace quillet::library
