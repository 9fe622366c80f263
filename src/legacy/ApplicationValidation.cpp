// Validation of a legacy application bundle: a no-follow walk from a checked root, identities compared at each
// step, FinderInfo read by path and by descriptor, and the bundle metadata with its two legacy forms.
#include <cerrno>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "legacy/LegacyFinderCustomIconMigration.h"
#include "platform/Crypto.h"
#include "platform/Unicode.h"
#include "platform/Xattr.h"
#include "rules/IconTargetClassifier.h"

namespace quillet::legacy {

namespace {

bool isASCIIAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Works on the text alone: /Applications/A.app gives /Applications, /A.app gives /, and a name
// without a slash gives an empty string.
std::string parentPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Needs a character before the suffix, so .app by itself is refused. Case matters: A.APP is
// refused too.
bool isAppName(const std::string& name) {
  return name.size() >= 5 && name.compare(name.size() - 4, 4, ".app") == 0;
}

// O_NOFOLLOW refuses a link as the last component. Opening relative to a descriptor keeps the
// parent fixed even if its path is renamed meanwhile. The caller owns the result, which is
// negative with errno set on failure.
int openDirectoryAt(int directoryFd, const char* name) {
  int fd;
  do {
    fd = ::openat(directoryFd, name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Converted once and kept for the life of the program, so the c_str pointers handed to the xattr
// calls stay valid.
const std::string& finderInfoName() {
  static const std::string name = platform::xattr::linuxName(platform::xattr::kFinderInfo);
  return name;
}

}  // namespace

std::string syntheticBundleIdentifier(const std::string& kind, const std::string& value) {
  std::string input = kind;
  // The NUL marks where kind ends. Without it, kind "ab" with value "c" would hash the same as
  // kind "a" with value "bc".
  input.push_back('\0');
  input += value;
  return "orvex.Quillet.legacy." + platform::sha256Hex(std::string_view(input));
}

// Gives the legacy forms an identifier as well. For a linked Contents it depends on the target
// alone, so two bundles linking to the same place share it. For a missing identifier it follows
// the Info.plist hash and the executable name.
std::string ApplicationMetadataIdentity::resolvedBundleIdentifier() const {
  switch (kind) {
    case Kind::standard: return bundleIdentifier;
    case Kind::contentsSymlink: return syntheticBundleIdentifier("contents-link", target);
    case Kind::missingBundleIdentifier: {
      std::string value = infoSHA256;
      value.push_back('\0');
      value += executable;
      return syntheticBundleIdentifier("missing-bundle-id", value);
    }
  }
  return bundleIdentifier;
}

// Needs at least two parts, each beginning and ending with an ASCII letter or digit; hyphen and
// underscore may stand only inside. com.foo-bar passes, while foo, com..foo and com.-foo don't.
bool isValidBundleIdentifier(const std::string& text) {
  if (text.empty() || text.size() > 255 || text.find('.') == std::string::npos) return false;
  std::size_t start = 0;
  int parts = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || !isASCIIAlnum(part.front()) || !isASCIIAlnum(part.back())) return false;
    for (const char c : part) {
      if (!isASCIIAlnum(c) && c != '-' && c != '_') return false;
    }
    ++parts;
    if (dot == std::string::npos) break;
    // After a trailing dot the next pass starts at the end of the text and finds an empty part, so
    // "com.foo." is refused.
    start = dot + 1;
  }
  return parts >= 2;
}

// The name must work as a single path component, hence no slash and neither of the two dot names.
bool isValidExecutableName(const std::string& text) {
  return !text.empty() && text.size() <= 255 && text != "." && text != ".." && text.find('/') == std::string::npos &&
         platform::unicode::isValidUTF8(text) && !platform::unicode::containsControlCharacter(text);
}

bool isStandardAbsolutePath(const std::string& path) {
  // What standardising leaves as it is: no empty, "." or ".." component and no trailing slash (read in place,
  // without building the standard form).
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  // Tested separately because the loop below ends at the last slash without seeing the empty
  // component behind it.
  if (path.back() == '/') return false;
  const std::string_view text(path);
  for (std::size_t start = 1; start < text.size();) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view component = text.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

namespace {
// The FinderInfo through one getxattr form: its size first, then exactly 32 bytes.
template <class Get>
std::optional<platform::Bytes> readValidatedFinderInfoWith(Get get, const char* operation, const std::string& path) {
  const ssize_t size = get(nullptr, 0);
  if (size < 0) {
    // Only an absent attribute gives nullopt; any other failure throws.
    if (errno == ENODATA) return std::nullopt;
    throw MigrationError::filesystem(operation, path, errno);
  }
  if (size != static_cast<ssize_t>(kFinderInfoLength)) {
    throw MigrationError(MigrationError::Kind::malformedFinderInfo, path);
  }
  platform::Bytes buffer(kFinderInfoLength);
  const ssize_t count = get(buffer.data(), buffer.size());
  // ERANGE means that the attribute grew after its size was read. It goes on to the length test
  // and is reported as malformed, like one that shrank. An attribute removed in between throws a
  // filesystem error.
  if (count < 0 && errno != ERANGE) throw MigrationError::filesystem(operation, path, errno);
  if (count != static_cast<ssize_t>(kFinderInfoLength)) {
    throw MigrationError(MigrationError::Kind::malformedFinderInfo, path);
  }
  return buffer;
}
}  // namespace

// lgetxattr doesn't follow a link at the end of the path. validateApplication compares this
// reading with the one made through the descriptor.
std::optional<platform::Bytes> readValidatedFinderInfoAtPath(const std::string& path) {
  return readValidatedFinderInfoWith(
      [&](void* buffer, std::size_t size) { return ::lgetxattr(path.c_str(), finderInfoName().c_str(), buffer, size); },
      "getxattr FinderInfo", path);
}

// Reads from the open directory, wherever its path leads by now; path serves only for error
// messages.
std::optional<platform::Bytes> readValidatedFinderInfo(int fd, const std::string& path) {
  return readValidatedFinderInfoWith(
      [&](void* buffer, std::size_t size) { return ::fgetxattr(fd, finderInfoName().c_str(), buffer, size); },
      "fgetxattr FinderInfo", path);
}

// Accepts only an absolute target of the form root/Name.app/Contents with root among linkParents.
// Whether the target exists isn't tested. A target of another form gives nullopt, while a failing
// readlinkat throws.
std::optional<std::string> readContentsLinkTarget(int bundleFd, const std::string& path,
                                                  const std::vector<std::string>& linkParents) {
  char buffer[4096];
  const ssize_t count = ::readlinkat(bundleFd, "Contents", buffer, sizeof buffer);
  if (count < 0) throw MigrationError::filesystem("readlinkat Contents", path, errno);
  // readlinkat cuts a long target without an error, so a completely filled buffer may be
  // incomplete and is refused. It adds no terminator either, so the string is built from the
  // count.
  if (count == 0 || count >= static_cast<ssize_t>(sizeof buffer)) return std::nullopt;
  const std::string text(buffer, static_cast<std::size_t>(count));
  if (!platform::unicode::isValidUTF8(text) || text.front() != '/' || platform::unicode::containsControlCharacter(text)) {
    return std::nullopt;
  }
  // The checks and the returned value use the standardised form, not the raw text of the link.
  const std::string standard = rules::standardizedPath(text);
  if (lastComponent(standard) != "Contents") return std::nullopt;
  const std::string bundle = parentPath(standard);
  if (!isAppName(lastComponent(bundle))) return std::nullopt;
  const std::string root = parentPath(bundle);
  for (const std::string& allowed : linkParents) {
    if (root == allowed) return standard;
  }
  return std::nullopt;
}

// Yields the ordinary identifier or, if legacyAllowed, one of two substitutes: a Contents link to
// an accepted place, or an Info.plist without an identifier. revalidateApplication calls it again
// and compares, so an unchanged bundle must give an equal result.
ApplicationMetadataIdentity readApplicationMetadata(int bundleFd, const std::string& path, std::uint32_t effectiveUserID,
                                                    bool legacyAllowed, const std::vector<std::string>& linkParents) {
  NodeIdentity contents;
  if (nodeIdentityAt(bundleFd, "Contents", contents) != 0) {
    throw MigrationError::filesystem("fstatat Contents", path, errno);
  }
  if (contents.fileType == S_IFLNK) {
    // The link itself must belong to the effective user. A refused owner, a refused target and a
    // bundle not allowed legacy forms all end in the same invalidApplication error.
    if (legacyAllowed && contents.owner == effectiveUserID) {
      if (auto target = readContentsLinkTarget(bundleFd, path, linkParents)) {
        ApplicationMetadataIdentity identity;
        identity.kind = ApplicationMetadataIdentity::Kind::contentsSymlink;
        identity.identity = contents;
        identity.target = *target;
        return identity;
      }
    }
    throw MigrationError(MigrationError::Kind::invalidApplication, path);
  }
  if (contents.fileType != S_IFDIR) throw MigrationError(MigrationError::Kind::invalidApplication, path);
  OwnedDescriptor contentsFd(openDirectoryAt(bundleFd, "Contents"));
  if (contentsFd.get() < 0) throw MigrationError::filesystem("openat Contents", path, errno);
  int infoFdValue;
  do {
    // O_NONBLOCK keeps the open from waiting if Info.plist is a FIFO, which the S_ISREG test then
    // refuses.
    infoFdValue = ::openat(contentsFd.get(), "Info.plist", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (infoFdValue < 0 && errno == EINTR);
  if (infoFdValue < 0) throw MigrationError::filesystem("openat Info.plist", path, errno);
  OwnedDescriptor infoFd(infoFdValue);
  NodeIdentity infoIdentity;
  struct stat status {};
  // Type and size come from the open descriptor, so they describe the very file read next. Empty
  // and oversized files are refused before the buffer is allocated.
  if (nodeIdentityOfDescriptor(infoFd.get(), infoIdentity) != 0 || ::fstat(infoFd.get(), &status) != 0 ||
      !S_ISREG(status.st_mode) || status.st_size < 1 || status.st_size > kMaximumInfoPlistBytes) {
    throw MigrationError(MigrationError::Kind::invalidApplication, path);
  }
  platform::Bytes bytes(static_cast<std::size_t>(status.st_size));
  std::size_t filled = 0;
  // read may return less than was asked for, so it goes on from filled. An end of file before the
  // expected size means that the file shrank, which is reported as EIO.
  while (filled < bytes.size()) {
    const ssize_t count = ::read(infoFd.get(), bytes.data() + filled, bytes.size() - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw MigrationError::filesystem("read Info.plist", path, errno);
    if (count == 0) throw MigrationError::filesystem("read Info.plist", path, EIO);
    filled += static_cast<std::size_t>(count);
  }
  platform::plist::Value root;
  try {
    root = platform::plist::parse(platform::ByteView(bytes), static_cast<std::size_t>(kMaximumInfoPlistBytes));
  } catch (const std::exception&) {
    throw MigrationError(MigrationError::Kind::invalidApplication, path);
  }
  const auto* dictionary = root.as<platform::plist::Dictionary>();
  if (dictionary == nullptr) throw MigrationError(MigrationError::Kind::invalidApplication, path);
  // A key that is present but invalid is an error even where legacy forms are allowed. Only a
  // wholly absent key leads on to the legacy form below.
  if (const auto it = dictionary->find("CFBundleIdentifier"); it != dictionary->end()) {
    const auto* identifier = it->second.as<std::string>();
    if (identifier == nullptr || !isValidBundleIdentifier(*identifier)) {
      throw MigrationError(MigrationError::Kind::invalidBundleIdentifier, path);
    }
    // Only the identifier is filled in here, so an Info.plist rewritten with the same identifier
    // gives the same result on revalidation.
    ApplicationMetadataIdentity identity;
    identity.bundleIdentifier = *identifier;
    return identity;
  }
  const auto packageType = root.string("CFBundlePackageType");
  const auto executable = root.string("CFBundleExecutable");
  // Without an identifier the bundle must still show itself as an application, by package type
  // APPL and a usable executable name.
  if (!legacyAllowed || packageType != "APPL" || !executable || !isValidExecutableName(*executable)) {
    throw MigrationError(MigrationError::Kind::invalidBundleIdentifier, path);
  }
  ApplicationMetadataIdentity identity;
  identity.kind = ApplicationMetadataIdentity::Kind::missingBundleIdentifier;
  // With no identifier to compare, the nodes of Contents and Info.plist, the hash of the bytes and
  // the executable name are recorded together as the bundle's identity.
  identity.identity = contents;
  identity.infoIdentity = infoIdentity;
  identity.infoSHA256 = platform::sha256Hex(platform::ByteView(bytes));
  identity.executable = *executable;
  return identity;
}

// Owns both descriptors. A negative value means not opened, as when validateApplication throws
// halfway.
ValidatedApplication::~ValidatedApplication() {
  if (applicationDescriptor >= 0) ::close(applicationDescriptor);
  if (rootDescriptor >= 0) ::close(rootDescriptor);
}

// Checks the path as text, notes the bundle's identity with lstat, then opens the root and enters
// the bundle relative to it. Each later look must show the identity noted first, so a bundle
// exchanged between two steps ends in changedExternally. Refusals are thrown, not returned as
// null.
std::unique_ptr<ValidatedApplication> LegacyFinderCustomIconMigration::validateApplication(const std::string& path) const {
  using Kind = MigrationError::Kind;
  if (!isStandardAbsolutePath(path)) throw MigrationError(Kind::unsafePath, path);
  const std::string parent = parentPath(path);
  const std::string* root = nullptr;
  for (const std::string& candidate : applicationsRoots) {
    // Only direct children of a listed root qualify. With the root /Applications,
    // /Applications/Tools/A.app has the parent /Applications/Tools and is refused.
    if (candidate == parent) {
      root = &candidate;
      break;
    }
  }
  if (root == nullptr) throw MigrationError(Kind::unsafePath, path);
  const std::string name = lastComponent(path);
  if (!isAppName(name)) throw MigrationError(Kind::unsafePath, path);

  auto application = std::make_unique<ValidatedApplication>();
  application->applicationURL = path;
  application->rootURL = *root;
  application->name = name;
  if (nodeIdentityAtPath(path, application->identity) != 0) {
    throw MigrationError::filesystem("lstat application", path, errno);
  }
  const NodeIdentity& identity = application->identity;
  if (identity.fileType == S_IFLNK) throw MigrationError(Kind::symbolicLink, path);
  if (identity.fileType != S_IFDIR) throw MigrationError(Kind::invalidApplication, path);
  // The bundle may belong to root or to the effective user; any other owner is refused.
  if (identity.owner != 0 && identity.owner != effectiveUserID) throw MigrationError(Kind::invalidApplication, path);
  const auto byPath = readValidatedFinderInfoAtPath(path);

  if (nodeIdentityAtPath(*root, application->rootIdentity) != 0) {
    throw MigrationError::filesystem("lstat application root", *root, errno);
  }
  if (application->rootIdentity.fileType != S_IFDIR) throw MigrationError(Kind::unsafePath, *root);
  int rootFd;
  do {
    rootFd = ::open(root->c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  } while (rootFd < 0 && errno == EINTR);
  if (rootFd < 0) throw MigrationError::filesystem("open application root", *root, errno);
  // Stored at once, so the destructor closes it if a later step throws.
  application->rootDescriptor = rootFd;

  NodeIdentity atRoot;
  if (nodeIdentityAt(rootFd, name, atRoot) != 0) throw MigrationError::filesystem("fstatat application", path, errno);
  if (!(atRoot == identity)) throw MigrationError(Kind::changedExternally, path);
  const int bundleFd = openDirectoryAt(rootFd, name.c_str());
  if (bundleFd < 0) throw MigrationError::filesystem("openat application", path, errno);
  application->applicationDescriptor = bundleFd;
  NodeIdentity opened;
  // Ties the descriptor to the node that lstat saw. From here on the attribute and the metadata
  // are read through the descriptor, not the path.
  if (nodeIdentityOfDescriptor(bundleFd, opened) != 0 || !(opened == identity)) {
    throw MigrationError(Kind::changedExternally, path);
  }
  application->finderInfo = readValidatedFinderInfo(bundleFd, path);
  // nullopt and a value are unequal, so an attribute added or removed between the two readings is
  // caught as well.
  if (application->finderInfo != byPath) throw MigrationError(Kind::changedExternally, path);

  // All conditions must hold: a list of approved paths exists and contains exactly this path, the
  // bundle lies in the user's own root, and the effective user owns it. With no list, legacy forms
  // are refused everywhere.
  application->allowsLegacyMetadata = approvedApplicationPaths && approvedApplicationPaths->count(path) != 0 &&
                                      *root == userApplicationsRootURL && identity.owner == effectiveUserID;
  application->metadataIdentity = readApplicationMetadata(bundleFd, path, effectiveUserID,
                                                          application->allowsLegacyMetadata, contentsLinkParents);
  application->bundleIdentifier = application->metadataIdentity.resolvedBundleIdentifier();
  return application;
}

// Repeats the identity and metadata checks through the descriptors kept from validation.
// FinderInfo isn't compared here, so a change to it alone goes unnoticed by this call.
void LegacyFinderCustomIconMigration::revalidateApplication(const ValidatedApplication& application) const {
  const auto changed = [&] { return MigrationError(MigrationError::Kind::changedExternally, application.applicationURL); };
  NodeIdentity root;
  // The root is looked up by path again because the held descriptor would go on naming the old
  // directory after a replacement.
  if (nodeIdentityAtPath(application.rootURL, root) != 0 || !(root == application.rootIdentity)) throw changed();
  NodeIdentity atRoot;
  if (nodeIdentityAt(application.rootDescriptor, application.name, atRoot) != 0 || !(atRoot == application.identity)) {
    throw changed();
  }
  NodeIdentity opened;
  if (nodeIdentityOfDescriptor(application.applicationDescriptor, opened) != 0 || !(opened == atRoot)) throw changed();
  // Any MigrationError from the reading, say for a vanished Info.plist, is turned into
  // changedExternally, so callers see one kind for a difference and for a failure. The error
  // thrown inside the block passes through the same handler.
  try {
    if (!(readApplicationMetadata(application.applicationDescriptor, application.applicationURL, effectiveUserID,
                                  application.allowsLegacyMetadata, contentsLinkParents) == application.metadataIdentity)) {
      throw changed();
    }
  } catch (const MigrationError&) {
    throw changed();
  }
}

}  // namespace quillet::legacy
