#include "platform/CodeSigning.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/Crypto.h"
#include "platform/DurableDirectories.h"
#include "platform/DurableFileReplacement.h"
#include "platform/FileSystemCalls.h"

namespace quillet::platform::codesign {
namespace fs = std::filesystem;

namespace {

constexpr const char* kBundleSignatureName = "CodeResources";
constexpr std::size_t kMaximumInfoPlistSize = 1024 * 1024;

// ---- files ----

std::optional<Bytes> readSmallFile(const fs::path& path, std::size_t cap, bool& tooLarge) {
  tooLarge = false;
  // O_NONBLOCK: a FIFO put where a file was expected is refused below instead of blocking the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(st.st_size) > cap) {
    tooLarge = true;
    ::close(fd);
    return std::nullopt;
  }
  Bytes out(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

// Digests of files that only root can change, remembered by the file's identity: every check of a peer hashed the
// same unchanged executables again (the daemon checks its client at each connection, a client the daemon as often),
// as the system's own code signing does not, which validates a running image once. A file qualifies when root owns
// it and neither its group nor others may write it; the digest is remembered only when the file's identity was
// the same before and after it was read and its last change lies more than two seconds back, and used only while
// device, inode, size, owner, mode, and modification and change times (to the nanosecond) are all still the same.
// Any write or replacement changes one of them: the kernel stamps a change with a clock that advances only every
// few milliseconds, so a file changed again within the same tick would keep its change time, which is why a
// recently changed file is hashed every time. Only root could change such a file at all.
class RememberedDigests {
 public:
  static RememberedDigests& shared() {
    static RememberedDigests* digests = new RememberedDigests;  // never destroyed: checks may run at exit
    return *digests;
  }
  static bool qualifies(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  }
  static bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_uid == b.st_uid &&
           a.st_mode == b.st_mode && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }
  // The digest of the first `length` bytes of the file fstat described, when it is remembered.
  std::optional<std::string> find(const struct stat& st, std::uint64_t length) {
    if (!qualifies(st)) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto found = entries_.find({st.st_dev, st.st_ino});
    if (found == entries_.end() || found->second.length != length || !sameFile(found->second.status, st))
      return std::nullopt;
    return found->second.digest;
  }
  // Remembers a digest taken between the two fstat results before and after.
  void remember(const struct stat& before, const struct stat& after, std::uint64_t length, std::string digest) {
    if (!qualifies(before) || !sameFile(before, after)) return;
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || before.st_ctim.tv_sec >= now.tv_sec - kSettledSeconds) return;
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaximumEntries) entries_.clear();
    entries_[{before.st_dev, before.st_ino}] = Entry{before, length, std::move(digest)};
  }

 private:
  static constexpr std::size_t kMaximumEntries = 1024;
  static constexpr time_t kSettledSeconds = 2;
  struct Entry {
    struct stat status;
    std::uint64_t length;
    std::string digest;
  };
  std::mutex mutex_;
  std::map<std::pair<dev_t, ino_t>, Entry> entries_;
};

// ---- the signature embedded at the end of an executable ----

constexpr std::string_view kEmbeddedSignatureMagic = "QuilletSignature";
constexpr std::size_t kEmbeddedTrailerSize = 8 + 16;

class ReadOnlyFile final {
 public:
  explicit ReadOnlyFile(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)) {
    if (fd_ >= 0 && ::fstat(fd_, &status_) == 0 && S_ISREG(status_.st_mode)) {
      size_ = static_cast<std::uint64_t>(status_.st_size);
      regular_ = true;
    }
  }
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool regular() const { return regular_; }
  std::uint64_t size() const { return size_; }
  // fstat of the open file when it was opened, and now (false when fstat fails).
  const struct stat& status() const { return status_; }
  bool statusNow(struct stat& now) const { return ::fstat(fd_, &now) == 0; }
  bool readAt(std::uint64_t offset, std::uint8_t* into, std::size_t length) const {
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd_, into + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  struct stat status_ {};
  bool regular_ = false;
  std::uint64_t size_ = 0;
};

// Where the code ends and how long the embedded signature is; std::nullopt without a well-formed trailer.
struct EmbeddedLayout {
  std::uint64_t codeLength = 0;
  std::uint64_t signatureLength = 0;
};

std::optional<EmbeddedLayout> embeddedLayout(const ReadOnlyFile& file) {
  if (!file.regular() || file.size() < kEmbeddedTrailerSize) return std::nullopt;
  std::uint8_t trailer[kEmbeddedTrailerSize];
  if (!file.readAt(file.size() - kEmbeddedTrailerSize, trailer, sizeof trailer)) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(trailer + 8), 16) != kEmbeddedSignatureMagic) return std::nullopt;
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | trailer[i];
  if (length == 0 || length > kMaximumSignatureSize || length > file.size() - kEmbeddedTrailerSize) return std::nullopt;
  return EmbeddedLayout{file.size() - kEmbeddedTrailerSize - length, length};
}

bool hasEmbeddedSignature(const fs::path& executable) {
  const ReadOnlyFile file(executable);
  return embeddedLayout(file).has_value();
}

// SHA-256 of the first `length` bytes.
std::optional<std::string> prefixDigest(const ReadOnlyFile& file, std::uint64_t length) {
  if (auto remembered = RememberedDigests::shared().find(file.status(), length)) return remembered;
  Sha256Hasher hasher;
  // A bundle's small files (its Info.plist, resources) need no megabyte of buffer each.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::clamp<std::uint64_t>(length, 1, 1 << 20)));
  for (std::uint64_t offset = 0; offset < length;) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - offset));
    if (!file.readAt(offset, buffer.data(), chunk)) return std::nullopt;
    hasher.update(ByteView(buffer.data(), chunk));
    offset += chunk;
  }
  std::string digest = sha256HexString(hasher.finish());
  struct stat after {};
  if (file.statusNow(after)) RememberedDigests::shared().remember(file.status(), after, length, digest);
  return digest;
}

// ---- the seals of a bundle and of an executable ----

// SHA-256 of a whole regular file; std::nullopt when it cannot be read or its size changed while it was read.
std::optional<std::string> fileDigest(const fs::path& path) {
  const ReadOnlyFile file(path);
  if (!file.regular()) return std::nullopt;
  auto digest = prefixDigest(file, file.size());
  struct stat now {};
  if (!digest || !file.statusNow(now) || static_cast<std::uint64_t>(now.st_size) != file.size()) return std::nullopt;
  return digest;
}

// Every sealed file of a bundle, sorted by path; std::nullopt when a file cannot be read or is of another type.
std::optional<std::vector<CodeDirectory::FileEntry>> sealBundle(const fs::path& bundle) {
  std::vector<CodeDirectory::FileEntry> out;
  std::error_code ec;
  const std::string excluded = std::string("Contents/_CodeSignature/") + kBundleSignatureName;
  fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const auto status = it->symlink_status(ec);
    if (ec) return std::nullopt;
    const std::string relative = it->path().lexically_relative(bundle).generic_string();
    if (fs::is_directory(status)) continue;
    if (relative == excluded) continue;
    CodeDirectory::FileEntry entry;
    entry.path = relative;
    if (fs::is_symlink(status)) {
      const auto target = fs::read_symlink(it->path(), ec);
      if (ec) return std::nullopt;
      entry.isSymbolicLink = true;
      entry.sha256 = sha256Hex(std::string_view(target.native()));
    } else if (fs::is_regular_file(status)) {
      auto digest = fileDigest(it->path());
      if (!digest) return std::nullopt;
      entry.sha256 = *digest;
    } else {
      return std::nullopt;
    }
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

// The seal of an executable: its bytes before an embedded signature (all of them without one).
std::optional<std::vector<CodeDirectory::FileEntry>> sealExecutable(const fs::path& executable) {
  const ReadOnlyFile file(executable);
  if (!file.regular()) return std::nullopt;
  const auto layout = embeddedLayout(file);
  auto digest = prefixDigest(file, layout ? layout->codeLength : file.size());
  if (!digest) return std::nullopt;
  return std::vector<CodeDirectory::FileEntry>{{".", false, *digest}};
}

std::optional<Signature> readSignature(const StaticCode& code, OSStatus& status) {
  if (code.signaturePath.empty()) {
    status = kStatusUnsigned;
    return std::nullopt;
  }
  if (code.embedded) {
    const ReadOnlyFile file(code.codeRoot);
    const auto layout = embeddedLayout(file);
    Bytes bytes(layout ? static_cast<std::size_t>(layout->signatureLength) : 0);
    if (!layout || !file.readAt(layout->codeLength, bytes.data(), bytes.size())) {
      status = kStatusUnsigned;
      return std::nullopt;
    }
    auto signature = Signature::parse(bytes);
    if (!signature) status = kStatusSignatureFailed;
    return signature;
  }
  bool tooLarge = false;
  auto bytes = readSmallFile(code.signaturePath, kMaximumSignatureSize, tooLarge);
  if (!bytes) {
    status = tooLarge ? kStatusSignatureFailed : kStatusUnsigned;
    return std::nullopt;
  }
  auto signature = Signature::parse(*bytes);
  if (!signature) status = kStatusSignatureFailed;
  return signature;
}

std::optional<std::string> bundleExecutableName(const fs::path& bundle) {
  bool tooLarge = false;
  auto bytes = readSmallFile(bundle / "Contents" / "Info.plist", kMaximumInfoPlistSize, tooLarge);
  if (!bytes) return std::nullopt;
  try {
    return plist::parse(*bytes, kMaximumInfoPlistSize).string("CFBundleExecutable");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool endsWithApp(const fs::path& p) {
  std::string name = p.filename().string();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name.size() > 4 && name.ends_with(".app");
}

}  // namespace


bool isProtectedPath(const fs::path& path, uid_t trustedOwner, std::string* reason) {
  auto refuse = [&](const std::string& why) {
    if (reason) *reason = why;
    return false;
  };
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec) return refuse("cannot resolve " + path.string());
  fs::path current = absolute;
  bool leaf = true;
  for (;;) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) return refuse("cannot examine " + current.string());
    if (S_ISLNK(st.st_mode)) return refuse(current.string() + " is a symbolic link");
    if (st.st_uid != 0 && st.st_uid != trustedOwner) return refuse(current.string() + " has an untrusted owner");
    const bool writableByGroup = (st.st_mode & S_IWGRP) != 0;
    const bool writableByOthers = (st.st_mode & S_IWOTH) != 0;
    // A root-owned sticky directory (such as /tmp) lets nobody else replace the root- or self-owned entry below.
    const bool stickyRootDirectory = !leaf && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && st.st_uid == 0;
    if ((writableByGroup || writableByOthers) && !stickyRootDirectory) {
      const char* whom = !writableByOthers ? " is writable by its group"
                         : writableByGroup ? " is writable by its group and others"
                                           : " is writable by others";
      return refuse(current.string() + whom);
    }
    if (leaf && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return refuse(current.string() + " is no regular file");
    leaf = false;
    if (current == current.root_path() || !current.has_relative_path()) break;
    current = current.parent_path();
  }
  return true;
}

std::optional<std::string> statusMessage(OSStatus status) {
  switch (status) {
    case kStatusRequirementFailed: return "code failed to satisfy specified code requirement(s)";
    case kStatusRequirementInvalid: return "invalid or corrupted code requirement(s)";
    case kStatusBadResource: return "a sealed resource is missing or invalid";
    case kStatusSignatureFailed: return "invalid signature (code or signature have been modified)";
    case kStatusUnsigned: return "code object is not signed at all";
    case kStatusStaticCodeNotFound: return "cannot find code object on disk";
    case kStatusNoSuchCode: return "no such code exists";
    default: return std::nullopt;
  }
}

// ---- Settings ----

Settings Settings::fromEnvironment(const Paths& paths) {
  if (const char* configured = std::getenv("QUILLET_CODESIGN_ANCHOR"); configured && *configured) {
    return Settings{configured};
  }
  return Settings{paths.systemRoot() / "Library" / "Security" / "QuilletCodeSigningAnchor.pem"};
}

// ---- CodeSigning ----

CodeSigning::CodeSigning(Settings settings) : settings_(std::move(settings)) {}

OSStatus CodeSigning::createStaticCode(const fs::path& path, StaticCode& code) const {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec) return kStatusStaticCodeNotFound;
  fs::path normal = absolute;
  if (normal.has_filename() == false && normal.has_parent_path()) normal = normal.parent_path();
  const auto status = fs::symlink_status(normal, ec);
  if (ec || !fs::exists(status)) return kStatusStaticCodeNotFound;
  code = StaticCode{};
  code.path = path;
  if (fs::is_directory(status)) {
    if (!fs::is_directory(fs::symlink_status(normal / "Contents", ec))) return kStatusStaticCodeNotFound;
    code.kind = CodeDirectory::Kind::bundle;
    code.codeRoot = normal;
    code.signaturePath = normal / "Contents" / "_CodeSignature" / kBundleSignatureName;
    return kStatusSuccess;
  }
  if (!fs::is_regular_file(status)) return kStatusStaticCodeNotFound;
  code.kind = CodeDirectory::Kind::executable;
  code.codeRoot = normal;
  // A signature embedded in the file itself holds wherever the file lies.
  if (hasEmbeddedSignature(normal)) {
    code.signaturePath = normal;
    code.embedded = true;
    return kStatusSuccess;
  }
  // The innermost enclosing bundle whose Contents holds this file.
  for (fs::path ancestor = normal.parent_path(); ancestor.has_relative_path(); ancestor = ancestor.parent_path()) {
    if (!endsWithApp(ancestor)) continue;
    const fs::path contents = ancestor / "Contents";
    const fs::path relative = normal.lexically_relative(contents);
    if (relative.empty() || *relative.begin() == "..") continue;
    const fs::path own = contents / "_CodeSignature" / (relative.generic_string() + ".signature");
    if (fs::exists(fs::symlink_status(own, ec))) {
      code.signaturePath = own;
      return kStatusSuccess;
    }
    if (relative.parent_path() == "MacOS") {
      auto executable = bundleExecutableName(ancestor);
      if (executable && relative.filename() == *executable) {
        code.kind = CodeDirectory::Kind::bundle;
        code.codeRoot = ancestor;
        code.signaturePath = contents / "_CodeSignature" / kBundleSignatureName;
        return kStatusSuccess;
      }
    }
    code.signaturePath = own;  // unsigned executable inside a bundle
    return kStatusSuccess;
  }
  return kStatusSuccess;  // an executable outside any bundle carries no signature
}

OSStatus CodeSigning::checkValidity(const StaticCode& code, const Requirement* requirement) const {
  OSStatus status = kStatusSuccess;
  auto signature = readSignature(code, status);
  if (!signature) return status;

  // The anchor: a protected file of the expected kind.
  if (!isProtectedPath(settings_.anchorPublicKeyPath, ::geteuid(), nullptr)) return kStatusAnchorUnavailable;
  bool tooLarge = false;
  auto anchorPem = readSmallFile(settings_.anchorPublicKeyPath, kMaximumCertificateSize, tooLarge);
  if (!anchorPem) return kStatusAnchorUnavailable;
  Bytes anchorKey;
  try {
    anchorKey = rawPublicKey(*anchorPem);
  } catch (const std::exception&) {
    return kStatusAnchorUnavailable;
  }

  auto certificate = Certificate::parse(signature->certificate);
  if (!certificate) return kStatusSignatureFailed;
  if (!verifyEd25519(anchorKey, byteView(certificate->body()), certificate->anchorSignature)) {
    return kStatusSignatureFailed;
  }
  if (!verifyEd25519(certificate->publicKey, signature->codeDirectory, signature->signature)) {
    return kStatusSignatureFailed;
  }
  auto cd = CodeDirectory::parse(signature->codeDirectory);
  if (!cd || cd->kind != code.kind) return kStatusSignatureFailed;
  if (cd->teamIdentifier && *cd->teamIdentifier != certificate->organizationalUnit) return kStatusSignatureFailed;

  if (code.kind == CodeDirectory::Kind::bundle) {
    if (!cd->infoPlistSHA256) return kStatusSignatureFailed;
    auto files = sealBundle(code.codeRoot);
    if (!files) return kStatusBadResource;
    if (files->size() != cd->files.size()) return kStatusBadResource;
    for (std::size_t i = 0; i < files->size(); ++i) {
      const auto& a = (*files)[i];
      const auto& b = cd->files[i];
      if (a.path != b.path || a.isSymbolicLink != b.isSymbolicLink || a.sha256 != b.sha256) return kStatusBadResource;
    }
    auto plistDigest = fileDigest(code.codeRoot / "Contents" / "Info.plist");
    if (!plistDigest || *plistDigest != *cd->infoPlistSHA256) return kStatusBadResource;
  } else {
    auto files = sealExecutable(code.codeRoot);
    if (!files || (*files)[0].sha256 != cd->files[0].sha256) return kStatusSignatureFailed;
  }

  if (requirement) {
    if (requirement->identifier && *requirement->identifier != cd->identifier) return kStatusRequirementFailed;
    if (requirement->leafOrganizationalUnit &&
        (*requirement->leafOrganizationalUnit != certificate->organizationalUnit)) {
      return kStatusRequirementFailed;
    }
    // "anchor apple generic": the chain was verified against the configured anchor above.
  }
  return kStatusSuccess;
}

OSStatus CodeSigning::copySigningInformation(const StaticCode& code, SigningInformation& information) const {
  information = SigningInformation{};
  OSStatus status = kStatusSuccess;
  auto signature = readSignature(code, status);
  if (!signature) return status == kStatusUnsigned ? kStatusSuccess : status;
  auto cd = CodeDirectory::parse(signature->codeDirectory);
  if (!cd) return kStatusSignatureFailed;
  information.identifier = cd->identifier;
  information.teamIdentifier = cd->teamIdentifier;
  const auto digest = sha256(signature->codeDirectory);
  information.unique = Bytes(digest.begin(), digest.end());
  std::optional<Bytes> plistBytes;
  if (cd->embeddedInfoPlist) {
    plistBytes = cd->embeddedInfoPlist;
  } else if (cd->infoPlistSHA256) {
    bool tooLarge = false;
    auto bytes = readSmallFile(code.codeRoot / "Contents" / "Info.plist", kMaximumInfoPlistSize, tooLarge);
    if (bytes && sha256Hex(*bytes) == *cd->infoPlistSHA256) plistBytes = std::move(bytes);
  }
  if (plistBytes) {
    try {
      auto value = plist::parse(*plistBytes, kMaximumInfoPlistSize);
      if (value.as<plist::Dictionary>()) information.infoPlist = std::move(value);
    } catch (const std::exception&) {
    }
  }
  return kStatusSuccess;
}

OSStatus CodeSigning::copyDesignatedRequirement(const StaticCode& code, Requirement& requirement) const {
  OSStatus status = kStatusSuccess;
  auto signature = readSignature(code, status);
  if (!signature) return status;
  auto cd = CodeDirectory::parse(signature->codeDirectory);
  auto certificate = Certificate::parse(signature->certificate);
  if (!cd || !certificate) return kStatusSignatureFailed;
  requirement = Requirement{};
  requirement.anchorAppleGeneric = true;
  requirement.identifier = cd->identifier;
  requirement.leafOrganizationalUnit = certificate->organizationalUnit;
  return kStatusSuccess;
}

namespace {

// Removes a file that is there. Not synced here: the signing makes the folder durable when it writes the
// signature (a bundle's old signature and leftover temporary lie beside the new one, whose rename syncs their
// folder; an executable's detached signature is outranked by the embedded one, which is read first).
void removeIfPresent(const fs::path& path) {
  if (filecalls::unlinkat(AT_FDCWD, path.c_str(), 0) != 0 && errno != ENOENT) {
    throw std::runtime_error("cannot remove " + path.string());
  }
}

// The temporary through which a bundle's detached signature is written.
fs::path signatureTemporary(const StaticCode& code) { return code.signaturePath.string() + ".tmp"; }

// Rewrites the executable as its code followed by the signature and the trailer (replacing an earlier embedded
// signature), through a temporary file beside it that keeps its mode, then drops a detached signature.
void embedSignature(const StaticCode& code, const Bytes& signature) {
  const fs::path& executable = code.codeRoot;
  const ReadOnlyFile file(executable);
  if (!file.regular()) throw std::runtime_error("the executable cannot be read");
  const auto layout = embeddedLayout(file);
  Bytes bytes(static_cast<std::size_t>(layout ? layout->codeLength : file.size()));
  if (!file.readAt(0, bytes.data(), bytes.size())) throw std::runtime_error("the executable cannot be read");
  bytes.insert(bytes.end(), signature.begin(), signature.end());
  std::uint64_t length = signature.size();
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>((length >> (8 * i)) & 0xff));
  bytes.insert(bytes.end(), kEmbeddedSignatureMagic.begin(), kEmbeddedSignatureMagic.end());

  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0) throw std::runtime_error("cannot examine " + executable.string());
  replaceFileDurably(executable, executable.string() + ".signing", bytes, st.st_mode);
  if (!code.embedded && !code.signaturePath.empty()) removeIfPresent(code.signaturePath);
}

}  // namespace

void sign(const SigningRequest& request) {
  CodeSigning locator(Settings{});
  StaticCode code;
  if (locator.createStaticCode(request.path, code) != kStatusSuccess) {
    throw std::runtime_error("no code at " + request.path.string());
  }
  if (code.kind == CodeDirectory::Kind::bundle && code.signaturePath.empty()) {
    throw std::runtime_error(request.path.string() + " is not a bundle");
  }
  CodeDirectory cd;
  cd.kind = code.kind;
  cd.identifier = request.identifier;
  cd.teamIdentifier = request.teamIdentifier;
  if (code.kind == CodeDirectory::Kind::bundle) {
    if (request.embeddedInfoPlist) throw std::runtime_error("a bundle binds its own Contents/Info.plist");
    auto plistDigest = fileDigest(code.codeRoot / "Contents" / "Info.plist");
    if (!plistDigest) throw std::runtime_error("the bundle has no readable Contents/Info.plist");
    cd.infoPlistSHA256 = *plistDigest;
    removeIfPresent(code.signaturePath);  // the old signature is not part of the seal
    // Nor is the temporary of a signing that was interrupted: sealed, it would be gone once the new signature is
    // renamed into place, and the signature would never hold.
    removeIfPresent(signatureTemporary(code));
    auto files = sealBundle(code.codeRoot);
    if (!files) throw std::runtime_error("the bundle holds a file that cannot be sealed");
    cd.files = std::move(*files);
  } else {
    cd.embeddedInfoPlist = request.embeddedInfoPlist;
    auto files = sealExecutable(code.codeRoot);
    if (!files) throw std::runtime_error("the executable cannot be read");
    cd.files = std::move(*files);
  }
  Signature s;
  s.codeDirectory = cd.serialize();
  s.certificate = request.certificate.serialize();
  s.signature = signEd25519(request.leafPrivateKeyPem, s.codeDirectory);
  if (code.kind == CodeDirectory::Kind::executable) return embedSignature(code, s.serialize());

  try {
    createDirectoriesDurably(code.signaturePath.parent_path(), 0777);
  } catch (const std::exception&) {
    throw std::runtime_error("cannot create " + code.signaturePath.parent_path().string());
  }
  replaceFileDurably(code.signaturePath, signatureTemporary(code), s.serialize(), std::nullopt);
}

}  // namespace quillet::platform::codesign
