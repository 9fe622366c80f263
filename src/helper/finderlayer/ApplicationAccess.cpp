/*
 * Turns an application path into an open directory descriptor and reads metadata through it. The
 * path is checked as text against the allowed roots, then walked one component at a time from the
 * root directory; identity, bundle identifier and FinderInfo are all taken from the resulting
 * descriptor, not from the path again. Callers therefore keep working on the directory that was
 * opened, even if the path is later renamed or replaced. Failures are thrown as
 * ApplicationFinderLayerFailure with a numeric code, while a missing path component is an empty
 * result until openVerifiedApplication turns it into an error.
 */
#include "helper/finderlayer/ApplicationAccess.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "helper/finderlayer/FinderLayerJournal.h"
#include "platform/FileIdentity.h"
#include "platform/PropertyList.h"
#include "platform/Xattr.h"

namespace quillet::helper {
namespace {

// Each root is a list of whole path components, so "/ApplicationsOld" cannot match "Applications"
// as a string prefix would.
const FinderLayerRootList& builtInRoots() {
  static const FinderLayerRootList roots = {
      {"Applications"},
      {"System", "Applications"},
      {"System", "Library", "CoreServices"},
      {"System", "Cryptexes", "App", "System", "Applications"},
      {"System", "Volumes", "Preboot", "Cryptexes", "App", "System", "Applications"},
  };
  return roots;
}

// Folds ASCII letters alone and ignores the locale; other bytes, including UTF-8 sequences, pass
// through unchanged.
std::string lowercased(std::string_view text) {
  std::string result(text);
  for (auto& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

// "Foo.APP" counts as well. A bare ".app" also passes here, but the leading-dot rule in
// isSupportedApplicationPath rejects it below a root.
bool endsWithApp(std::string_view component) {
  const std::string lower = lowercased(component);
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".app") == 0;
}

// The result points into the static table or into additionalRoots, so it must not outlive the
// caller's list.
const std::vector<std::string>* matchingRoot(const std::vector<std::string>& components,
                                             const FinderLayerRootList& additionalRoots) {
  for (const FinderLayerRootList* table : {&builtInRoots(), &additionalRoots}) {
    for (const auto& root : *table) {
      // The strict size comparison demands at least one component below the root and also keeps
      // std::equal from reading past the end of components.
      if (root.size() < components.size() && std::equal(root.begin(), root.end(), components.begin())) return &root;
    }
  }
  return nullptr;
}

// O_NOFOLLOW covers just the last component of a name, which is why callers pass a single
// component at a time. The result is negative on failure, with errno left for the caller.
int openDirectoryAt(int parentFd, const char* name) {
  int fd;
  do {
    fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ApplicationFinderLayerIdentity identityOf(int fd) {
  const platform::FileIdentity file = platform::identityOfDescriptor(fd);
  ApplicationFinderLayerIdentity identity;
  identity.deviceID = file.device;
  identity.inode = file.inode;
  identity.birthTimeSeconds = file.birthTime.seconds;
  identity.birthTimeNanoseconds = file.birthTime.nanoseconds;
  return identity;
}

}  // namespace

bool isSupportedApplicationPath(const std::vector<std::string>& components, const FinderLayerRootList& additionalRoots) {
  if (components.empty() || !endsWithApp(components.back())) return false;
  const auto* root = matchingRoot(components, additionalRoots);
  if (root == nullptr) return false;
  // The root's own components are exempt; those below it are checked.
  // /Applications/Utilities/Foo.app passes, /Applications/.hidden/Foo.app fails on the dot, and
  // /Applications/Foo.app/Contents/Bar.app fails because an earlier component is already a bundle.
  for (std::size_t i = root->size(); i < components.size(); ++i) {
    if (components[i].starts_with(".")) return false;
    if (i + 1 < components.size() && endsWithApp(components[i])) return false;
  }
  return true;
}

std::optional<OpenedApplication> openApplicationDirectory(std::string_view applicationPath,
                                                          const FinderLayerRootList& additionalRoots) {
  const auto components = absolutePathComponents(applicationPath);
  if (!isSupportedApplicationPath(components, additionalRoots)) {
    throw ApplicationFinderLayerFailure(101, "The Finder icon target is outside a supported Applications folder.");
  }
  UniqueFd current(openDirectoryAt(AT_FDCWD, "/"));
  if (!current) throw ApplicationFinderLayerFailure::posixFailure(102, "open the filesystem root");
  for (const auto& component : components) {
    // Opening relative to the previous descriptor means that swapping an ancestor already passed
    // cannot redirect the walk. A symbolic link or a plain file in the path fails with an errno
    // other than ENOENT and so ends in code 102, not in an empty result.
    UniqueFd next(openDirectoryAt(current.get(), component.c_str()));
    if (!next) {
      if (errno == ENOENT) return std::nullopt;
      throw ApplicationFinderLayerFailure::posixFailure(
          102, "open the application path without following symbolic links");
    }
    current = std::move(next);
  }
  struct stat info {};
  if (::fstat(current.get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw ApplicationFinderLayerFailure(102, "The Finder icon target is not an application directory.");
  }
  OpenedApplication opened;
  // Translates whatever standard exception the identity lookup raises into code 102, so callers
  // see the same failure type as for the other steps.
  try {
    opened.identity = identityOf(current.get());
  } catch (const std::exception&) {
    throw ApplicationFinderLayerFailure(102, "The Finder icon target is not an application directory.");
  }
  opened.directory = std::move(current);
  return opened;
}

OpenedApplication openVerifiedApplication(std::string_view applicationPath, std::string_view expectedBundleIdentifier,
                                          const FinderLayerRootList& additionalRoots) {
  auto opened = openApplicationDirectory(applicationPath, additionalRoots);
  if (!opened) throw ApplicationFinderLayerFailure(102, "The Finder icon target no longer exists.");
  // Read through the descriptor just opened, so the identifier and the returned identity describe
  // the same directory.
  if (readApplicationBundleIdentifier(opened->directory.get()) != expectedBundleIdentifier) {
    throw ApplicationFinderLayerFailure(103, "The Finder icon target's bundle identifier changed.");
  }
  return std::move(*opened);
}

std::string bundleIdentifierFromInfoPlist(platform::ByteView bytes) {
  // The parser itself refuses anything above the bound before it looks at a byte.
  const platform::plist::Value root = platform::plist::parse(bytes, kFinderLayerInfoPlistMaximumBytes);
  const auto* dictionary = root.as<platform::plist::Dictionary>();
  // A root that is not a dictionary, a missing key and a value that is not a string all end as a
  // null identifier and share one error.
  const platform::plist::Value* value = dictionary != nullptr ? root.get("CFBundleIdentifier") : nullptr;
  const std::string* identifier = value != nullptr ? value->as<std::string>() : nullptr;
  if (identifier == nullptr) {
    throw ApplicationFinderLayerFailure(103, "The application Info.plist has no bundle identifier.");
  }
  validateApplicationBundleIdentifier(*identifier);
  return *identifier;
}

// Contents and Info.plist are each opened without following links, so neither can lead the read
// outside the bundle.
std::string readApplicationBundleIdentifier(int applicationFd) {
  UniqueFd contents(openDirectoryAt(applicationFd, "Contents"));
  if (!contents) throw ApplicationFinderLayerFailure::posixFailure(103, "open the application Contents directory");
  int fd;
  do {
    // O_NONBLOCK: a FIFO planted as Info.plist must not stall the daemon before the regular-file check.
    fd = ::openat(contents.get(), "Info.plist", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  UniqueFd plist(fd);
  if (!plist) throw ApplicationFinderLayerFailure::posixFailure(103, "open the application Info.plist");
  const auto bytes = readBoundedMetadataFile(plist.get(), kFinderLayerInfoPlistMaximumBytes,
                                             "read the application Info.plist");
  return bundleIdentifierFromInfoPlist(bytes);
}

std::optional<platform::Bytes> readApplicationFinderInfo(int applicationFd) {
  const std::string name = platform::xattr::linuxName(platform::xattr::kFinderInfo);
  const ssize_t size = ::fgetxattr(applicationFd, name.c_str(), nullptr, 0);
  if (size < 0) {
    if (errno == ENODATA) return std::nullopt;
    throw ApplicationFinderLayerFailure::posixFailure(104, "read the application FinderInfo");
  }
  // The size query comes first, so an attribute of the wrong length, including an empty one, is
  // refused before a buffer is filled.
  if (size != static_cast<ssize_t>(kFinderInfoSize)) {
    throw ApplicationFinderLayerFailure(105, "The application has malformed Finder icon metadata.");
  }
  platform::Bytes value(kFinderInfoSize);
  const ssize_t read = ::fgetxattr(applicationFd, name.c_str(), value.data(), value.size());
  if (read < 0) {
    throw ApplicationFinderLayerFailure::posixFailure(104, "read the application FinderInfo");
  }
  // The attribute can change between the two calls. If it shrinks from 32 to 16 bytes, the read
  // returns 16 and is refused here; if it grows, the call itself fails because the buffer is too
  // small, giving code 104.
  if (read != static_cast<ssize_t>(kFinderInfoSize)) {
    throw ApplicationFinderLayerFailure(105, "The application FinderInfo changed while it was read.");
  }
  return value;
}

}  // namespace quillet::helper
