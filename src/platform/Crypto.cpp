#include "platform/Crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace quillet::platform {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

EVP_MD_CTX* context(void* raw) { return static_cast<EVP_MD_CTX*>(raw); }

// SHA-256 fetched from the default provider once: EVP_sha256() alone makes every digest look its implementation up
// again.
const EVP_MD* sha256Method() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

void startSha256(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, sha256Method(), nullptr) != 1) throw std::runtime_error("SHA-256 is unavailable.");
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Sha256Digest sha256(ByteView data) {
  // One hasher a thread, ready for its next message after each digest: making and freeing a context (and the
  // provider's state inside it) for every digest costs more than hashing a short value. A hasher that failed part
  // way is dropped, so no later digest starts from what it held.
  thread_local std::optional<Sha256Hasher> hasher;
  if (!hasher) hasher.emplace();
  try {
    hasher->update(data);
    return hasher->finish();
  } catch (...) {
    hasher.reset();
    throw;
  }
}

Sha256Digest sha256(std::string_view data) { return sha256(byteView(data)); }

Sha256Hasher::Sha256Hasher() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) throw std::bad_alloc();
  try {
    startSha256(context(context_));
  } catch (...) {
    EVP_MD_CTX_free(context(context_));
    throw;
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(context(context_)); }

void Sha256Hasher::update(ByteView data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(context(context_), data.data(), data.size()) != 1) throw std::runtime_error("SHA-256 failed.");
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context(context_), digest.data(), &length) != 1 || length != digest.size()) {
    throw std::runtime_error("SHA-256 failed.");
  }
  // Ready for a new message.
  startSha256(context(context_));
  return digest;
}

std::string hexString(ByteView bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text += kLowerHex[byte >> 4];
    text += kLowerHex[byte & 0x0f];
  }
  return text;
}

std::string sha256HexString(const Sha256Digest& digest) { return hexString(ByteView(digest.data(), digest.size())); }

std::string sha256Hex(ByteView data) { return sha256HexString(sha256(data)); }

std::string sha256Hex(std::string_view data) { return sha256HexString(sha256(data)); }

Sha256Digest hmacSha256(ByteView key, ByteView data) {
  // OpenSSL treats a null key pointer as "keep the previous key"; an empty key must still be a key.
  static const std::uint8_t kNoByte = 0;
  const std::uint8_t* keyBytes = key.empty() ? &kNoByte : key.data();
  static const std::uint8_t kNoData = 0;
  const std::uint8_t* dataBytes = data.empty() ? &kNoData : data.data();
  Sha256Digest mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()), dataBytes, data.size(), mac.data(), &length) ==
          nullptr ||
      length != mac.size()) {
    throw std::runtime_error("HMAC-SHA256 failed.");
  }
  return mac;
}

Bytes secureRandomBytes(std::size_t count) {
  Bytes bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t n = getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("The kernel's random source failed: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::string makeUUIDString() {
  Bytes bytes = secureRandomBytes(16);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::array<std::uint8_t, 16> raw{};
  std::copy(bytes.begin(), bytes.begin() + 16, raw.begin());
  return uuidStringFromBytes(raw);
}

std::string uuidStringFromBytes(const std::array<std::uint8_t, 16>& bytes) {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kUpperHex[bytes[i] >> 4];
    text += kUpperHex[bytes[i] & 0x0f];
  }
  return text;
}

bool isUUIDString(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dashPosition = i == 8 || i == 13 || i == 18 || i == 23;
    if (dashPosition ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

}  // namespace quillet::platform
