#pragma once
// The code-signing stand-in.
//
// A signed application bundle carries its signature in "Contents/_CodeSignature/CodeResources"; an
// executable signed on its own (the helper daemon) carries it embedded at the end of its own file (the
// signature bytes, their length as 8 little-endian bytes, and the 16 bytes "QuilletSignature"), so that a copy
// of it anywhere still carries its identity; its seal covers the file's bytes before the signature, and it binds
// an embedded Info.plist. (An executable inside a bundle may also carry a detached signature in
// "Contents/_CodeSignature/<path below Contents>.signature".)
// A signature holds a code directory (identifier, team identifier, the bound Info.plist's SHA-256 or the
// embedded Info.plist itself, and the SHA-256 of every file of the bundle or of the executable), the leaf
// certificate (team identifier as subject OU, signed by the anchor key) and the Ed25519 signature of the code
// directory by the leaf key. The code-directory hash (the "unique" identity) is the SHA-256 of the code
// directory bytes. Verification recomputes everything and checks the chain against the anchor public key,
// whose location is a setting (QUILLET_CODESIGN_ANCHOR, else Library/Security/QuilletCodeSigningAnchor.pem
// below the system root). Private keys stay with the signing tool and the build; none is ever committed.
//
// Calls return an OSStatus-style status: 0 for success, a negative code-signing status otherwise.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Paths.h"
#include "platform/PropertyList.h"

namespace quillet::platform::codesign {

using OSStatus = std::int32_t;
inline constexpr OSStatus kStatusSuccess = 0;
inline constexpr OSStatus kStatusRequirementFailed = -67050;   // errSecCSReqFailed
inline constexpr OSStatus kStatusRequirementInvalid = -67052;  // errSecCSReqInvalid
inline constexpr OSStatus kStatusBadResource = -67054;         // errSecCSBadResource
inline constexpr OSStatus kStatusSignatureFailed = -67061;     // errSecCSSignatureFailed
inline constexpr OSStatus kStatusUnsigned = -67062;            // errSecCSUnsigned
inline constexpr OSStatus kStatusStaticCodeNotFound = -67068;  // errSecCSStaticCodeNotFound
inline constexpr OSStatus kStatusNoSuchCode = -67065;          // errSecCSNoSuchCode
inline constexpr OSStatus kStatusAnchorUnavailable = -67048;   // errSecCSInternalError

// True when the file and every directory above it belong to root or to trustedOwner, none is a symbolic
// link, and none is writable by group or others (a root-owned sticky directory such as /tmp excepted).
// Linux does not enforce code signatures on running code, so code is trusted only from such locations.
bool isProtectedPath(const std::filesystem::path& path, uid_t trustedOwner, std::string* reason);

// The platform's text for a status, or std::nullopt when it has none.
std::optional<std::string> statusMessage(OSStatus status);

// ---- Certificates and signatures (pure parsing, used by the signing tool and by verification) ----

// The largest certificate (or anchor key file) read or parsed.
inline constexpr std::size_t kMaximumCertificateSize = 64 * 1024;

struct Certificate {
  std::string commonName;
  std::string organizationalUnit;  // the team identifier
  Bytes publicKey;                 // 32-byte Ed25519 public key of the leaf
  Bytes anchorSignature;           // Ed25519 signature of body() by the anchor key
  // The signed part: everything but the anchor signature, in its canonical text form.
  std::string body() const;
  Bytes serialize() const;
  static std::optional<Certificate> parse(ByteView bytes);
};

struct CodeDirectory {
  enum class Kind { bundle, executable };
  struct FileEntry {
    std::string path;  // relative, "/"-separated
    bool isSymbolicLink = false;
    std::string sha256;  // of the file's bytes, or of the link target text
  };
  Kind kind = Kind::bundle;
  std::string identifier;
  std::optional<std::string> teamIdentifier;
  std::optional<std::string> infoPlistSHA256;  // bundle: digest of Contents/Info.plist
  std::optional<Bytes> embeddedInfoPlist;      // executable: the Info.plist bound into the signature
  std::vector<FileEntry> files;                // sorted by path; an executable has one entry "."

  Bytes serialize() const;
  static std::optional<CodeDirectory> parse(ByteView bytes);
};

struct Signature {
  Bytes codeDirectory;  // serialized CodeDirectory; its SHA-256 is the code-directory hash
  Bytes certificate;    // serialized leaf Certificate
  Bytes signature;      // Ed25519 over codeDirectory by the leaf key

  Bytes serialize() const;
  static std::optional<Signature> parse(ByteView bytes);
};

// Upper bound of a signature file; a larger one is refused before it is read.
inline constexpr std::size_t kMaximumSignatureSize = 64 * 1024 * 1024;

// ---- Requirements ----

struct Requirement {
  bool anchorAppleGeneric = false;
  std::optional<std::string> identifier;
  std::optional<std::string> leafOrganizationalUnit;
  // The canonical text: the clauses joined by " and ".
  std::string text() const;
};

// Parses the forms `anchor apple generic`, `identifier "X"` and `certificate leaf[subject.OU] = "T"`, joined by
// "and" (values quoted, or bare when they hold only letters, digits, ".", "-" and "_"). std::nullopt for
// anything else.
std::optional<Requirement> parseRequirement(std::string_view text);

// ---- Static code ----

struct StaticCode {
  std::filesystem::path path;           // what was asked for
  std::filesystem::path codeRoot;       // the bundle directory or the executable
  std::filesystem::path signaturePath;  // where its signature is or would be
  CodeDirectory::Kind kind = CodeDirectory::Kind::bundle;
  bool embedded = false;  // an executable whose signature is at the end of its own file (signaturePath = codeRoot)
};

struct SigningInformation {
  std::optional<std::string> identifier;
  std::optional<std::string> teamIdentifier;
  std::optional<plist::Value> infoPlist;  // the bound Info.plist, parsed
  std::optional<Bytes> unique;            // the code-directory hash (32 bytes)
};

// Anchor key file: root- or self-owned and not writable by group or others; read at each verification.
struct Settings {
  std::filesystem::path anchorPublicKeyPath;
  static Settings fromEnvironment(const Paths& paths);
};

class CodeSigning final {
 public:
  explicit CodeSigning(Settings settings);

  // Locates the code at a path: a bundle directory, the main executable of a bundle (the bundle's code), or
  // an executable with its own signature inside a bundle. Unsigned code is still located (kStatusSuccess).
  OSStatus createStaticCode(const std::filesystem::path& path, StaticCode& code) const;
  // Recomputes the whole signature and checks the chain against the anchor; with a requirement also checks it.
  OSStatus checkValidity(const StaticCode& code, const Requirement* requirement) const;
  // What the signature states, without validating it; for unsigned code every field is absent.
  OSStatus copySigningInformation(const StaticCode& code, SigningInformation& information) const;
  // identifier, anchor and leaf OU of a signed code.
  OSStatus copyDesignatedRequirement(const StaticCode& code, Requirement& requirement) const;

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

// ---- Signing (the signing tool and tests) ----

// Ed25519 keys in PEM (PKCS#8 private, SubjectPublicKeyInfo public).
Bytes generatePrivateKeyPem();
Bytes publicKeyPemFromPrivate(ByteView privateKeyPem);
// Raw 32-byte public key of a PEM private or public key; throws std::runtime_error.
Bytes rawPublicKey(ByteView pem);
Bytes signEd25519(ByteView privateKeyPem, ByteView message);
bool verifyEd25519(ByteView rawPublicKey, ByteView message, ByteView signature);

// A leaf certificate for the team, signed by the anchor's private key.
Certificate issueCertificate(ByteView anchorPrivateKeyPem, ByteView leafPrivateKeyPem, const std::string& commonName,
                             const std::string& team);

struct SigningRequest {
  std::filesystem::path path;  // bundle directory or executable inside a bundle
  std::string identifier;
  std::optional<std::string> teamIdentifier;  // default: the certificate's OU
  std::optional<Bytes> embeddedInfoPlist;     // executables only
  Bytes leafPrivateKeyPem;
  Certificate certificate;
};
// Writes the signature file. Throws std::runtime_error with a message on failure.
void sign(const SigningRequest& request);

}  // namespace quillet::platform::codesign
