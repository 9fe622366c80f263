// Keys and their signatures: Ed25519 key generation, public keys and signing and verifying messages (OpenSSL).
#include "platform/CodeSigning.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/Crypto.h"

namespace quillet::platform::codesign {
namespace fs = std::filesystem;

namespace {

// ---- OpenSSL ----

struct PkeyDeleter {
  // Runs when the owning unique_ptr goes away, so a throw partway through a function still frees
  // the key.
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Loads a private key from PEM or throws; it does not return null. The BIO only points at the
// caller's bytes, which is enough because parsing finishes before this returns.
Pkey readPrivateKey(ByteView pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::runtime_error("out of memory");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // PEM can hold other key types that parse without error, so the type is checked as well.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) throw std::runtime_error("not an Ed25519 private key");
  return key;
}

// Accepts either half of a key pair. The public form is tried first; anything else, including a
// public key of another type, goes to readPrivateKey, which throws if it cannot use it.
Pkey readAnyKey(ByteView pem) {
  {
    // This BIO is used up by the first attempt, so the fallback starts again from the original
    // bytes with its own.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Pkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (key && EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519) return key;
  }
  return readPrivateKey(pem);
}
}  // namespace

// ---- Keys and signing ----

Bytes generatePrivateKeyPem() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) throw std::runtime_error("could not generate an Ed25519 key");
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  // With no cipher or passphrase the PEM is written unencrypted, the form readPrivateKey loads
  // without a passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("could not write the private key");
  }
  char* data = nullptr;
  // The pointer refers to memory the BIO owns, so the bytes are copied out before the BIO is freed
  // on return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return Bytes(data, data + length);
}

Bytes publicKeyPemFromPrivate(ByteView privateKeyPem) {
  auto key = readPrivateKey(privateKeyPem);
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) throw std::runtime_error("could not write the public key");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return Bytes(data, data + length);
}

Bytes rawPublicKey(ByteView pem) {
  auto key = readAnyKey(pem);
  Bytes out(32);
  std::size_t length = out.size();
  // The length goes in as the buffer's capacity and comes back as the bytes written; an Ed25519
  // public key is exactly 32.
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != 32) {
    throw std::runtime_error("could not read the public key");
  }
  return out;
}

Bytes signEd25519(ByteView privateKeyPem, ByteView message) {
  auto key = readPrivateKey(privateKeyPem);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  Bytes out(64);
  std::size_t length = out.size();
  // Ed25519 does its own hashing, so the digest argument stays null and the message is signed in
  // one call rather than fed in pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1 || length != 64) {
    throw std::runtime_error("could not sign");
  }
  return out;
}

// Takes the raw 32-byte key that rawPublicKey returns, not PEM. Malformed input gives false
// instead of an exception, unlike the signing side.
bool verifyEd25519(ByteView rawKey, ByteView message, ByteView signature) {
  if (rawKey.size() != 32 || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, rawKey.data(), rawKey.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL returns 1 for a match, 0 for a mismatch and may return other values for errors, so
  // only 1 counts as success.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Certificate issueCertificate(ByteView anchorPrivateKeyPem, ByteView leafPrivateKeyPem, const std::string& commonName,
                             const std::string& team) {
  Certificate c;
  c.commonName = commonName;
  c.organizationalUnit = team;
  // Just the public half of the leaf key goes into the certificate.
  c.publicKey = rawPublicKey(leafPrivateKeyPem);
  // Must come last: body() covers the names and the public key, so changing one of them afterwards
  // would break the signature.
  c.anchorSignature = signEd25519(anchorPrivateKeyPem, byteView(c.body()));
  return c;
}
}  // namespace quillet::platform::codesign
