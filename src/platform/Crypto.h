#pragma once
// SHA-256, HMAC-SHA256 and secure random bytes (OpenSSL libcrypto), and random UUID texts.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Bytes.h"

namespace quillet::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);
Sha256Digest sha256(std::string_view data);
// Incremental SHA-256 for large inputs.
class Sha256Hasher final {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void update(ByteView data);
  Sha256Digest finish();

 private:
  void* context_;
};

// 64 lower-case hexadecimal characters, two per digest byte, high nibble first.
std::string sha256HexString(const Sha256Digest& digest);
// sha256HexString(sha256(data)).
std::string sha256Hex(ByteView data);
std::string sha256Hex(std::string_view data);

Sha256Digest hmacSha256(ByteView key, ByteView data);

// Bytes from the kernel's random source; throws std::runtime_error if it fails.
Bytes secureRandomBytes(std::size_t count);

// A fresh random (version 4) UUID in upper-case 8-4-4-4-12 text form.
std::string makeUUIDString();
// The upper-case 8-4-4-4-12 text form of 16 UUID bytes, as they are.
std::string uuidStringFromBytes(const std::array<std::uint8_t, 16>& bytes);
// True for a 36-character 8-4-4-4-12 hexadecimal UUID text (either case).
bool isUUIDString(std::string_view text);

std::string hexString(ByteView bytes);  // lower-case

}  // namespace quillet::platform
