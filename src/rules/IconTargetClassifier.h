#pragma once
// Turns a file path into a rule target (application bundle, regular file or folder) and finds the installed
// copy of an application by bundle identifier. A plain configuration value: no mutable state, blocking file
// calls, safe on any thread and on several at once (its callbacks must be too).
//
// An application's Info.plist is untrusted input: it is read through no-follow descriptors opened relative to
// the already verified bundle and Contents folders, capped at 1 MiB (bytes actually read), and every level is
// compared with what its path names before and after the read.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/FileURL.h"
#include "platform/Bytes.h"
#include "rulemodel/RuleModel.h"

namespace quillet::platform {
class Paths;
}

namespace quillet::rules {

class RuleTargetClassificationError : public std::runtime_error {
 public:
  enum class Kind {
    invalidURL,
    missingItem,
    symbolicLink,
    unsupportedItem,
    package,
    missingBundleIdentifier,
    bundleIdentifierMismatch,
    invalidBundleMetadata,
    oversizedBundleMetadata,
    bundleChangedDuringRead,
    scopeEscape,
  };
  explicit RuleTargetClassificationError(Kind kind);
  Kind kind() const { return kind_; }
  static const char* description(Kind kind);

 private:
  Kind kind_;
};

inline constexpr std::int64_t kMaximumInfoPlistBytes = 1'048'576;

// What one Info.plist yields (the file status is added by the descriptor-safe read).
struct ApplicationInfoPlistValues {
  std::string bundleIdentifier;
  std::optional<std::string> displayName;
  std::optional<std::string> bundleVersion;
  std::optional<std::string> shortVersion;
  bool isUserFacing = true;
};

// Parses Info.plist bytes (XML or binary). Throws RuleTargetClassificationError: oversizedBundleMetadata above
// 1 MiB (before parsing), invalidBundleMetadata for anything but a dictionary or a bad version text,
// missingBundleIdentifier for a missing or invalid identifier.
ApplicationInfoPlistValues parseApplicationInfoPlist(platform::ByteView bytes);

struct ItemStatus;
// The status of name in the open directory, not following a final link: 0 or errno.
int statItemAt(int directoryFd, const char* name, ItemStatus& out);

// A stable directory-or-file status, as the classifier compares them.
struct ItemStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::int64_t size = 0;
  std::int64_t modificationSeconds = 0, modificationNanoseconds = 0;
  std::int64_t changeSeconds = 0, changeNanoseconds = 0;
  std::int64_t birthSeconds = 0, birthNanoseconds = 0;
  bool isDirectory() const;
  bool isRegularFile() const;
  bool isSymbolicLink() const;
};

// The version metadata digest: SHA-256 over the length-prefixed (big-endian 64-bit) UTF-8 of bundle version
// and then short version, an absent value counting as empty.
std::string versionMetadataSHA256(const std::optional<std::string>& bundleVersion,
                                  const std::optional<std::string>& shortVersion);
ApplicationGenerationFingerprint makeGenerationFingerprint(const ItemStatus& bundle, const ItemStatus& infoPlist,
                                                           const std::optional<std::string>& bundleVersion,
                                                           const std::optional<std::string>& shortVersion);

bool isValidBundleIdentifier(std::string_view text);

// Where an application lies among the search roots: the root's index and the number of components below it.
struct SearchRootPlacement {
  int rootPriority = 0;
  int relativeDepth = 0;
  bool operator==(const SearchRootPlacement&) const = default;
};

// "/System/Applications", "/System/Library/CoreServices", "/Applications", home + "Applications", with the
// system folders mapped below the platform's system root.
std::vector<std::string> defaultInstalledApplicationSearchRoots(const std::string& homeDirectory,
                                                                const platform::Paths& paths);
// The two system-volume locations of the browser that is accepted outside every search root.
std::vector<std::string> safariSystemVolumePaths(const platform::Paths& paths);

std::optional<SearchRootPlacement> searchRootPlacement(const std::string& applicationPath,
                                                       const std::optional<std::string>& bundleIdentifier,
                                                       const std::vector<std::string>& roots,
                                                       const std::vector<std::string>& safariPaths = {});

// Search roots standardised and split into their components once, for several placements against the same roots.
struct SplitSearchRoots {
  std::vector<std::vector<std::string>> components;
};
SplitSearchRoots splitSearchRoots(const std::vector<std::string>& roots);
std::optional<SearchRootPlacement> searchRootPlacement(const std::string& applicationPath,
                                                       const std::optional<std::string>& bundleIdentifier,
                                                       const SplitSearchRoots& roots,
                                                       const std::vector<std::string>& safariPaths = {});

// Lexical standardization of an absolute path: "." and ".." segments and repeated or trailing "/" removed.
std::string standardizedPath(const std::string& path);
// The path's components; an absolute path starts with "/". Empty segments are skipped.
std::vector<std::string> pathComponents(const std::string& path);
// The path with symbolic links resolved (as far as it exists), standardized.
std::string resolvingSymlinks(const std::string& path);
// Folder-name normalization: NFC, trimmed, case- and diacritic-folded.
std::string normalizedFolderName(std::string_view name);

// A file URL as the classifier receives it: the text of a URL, or a plain absolute path (the platform's
// parser; named here for the classifier's callers).
using platform::filePathFromURLText;

struct ClassifiedApplication {
  RuleTarget target;
  bool isUserFacing = true;
};

class IconTargetClassifier {
 public:
  using URLResolver = std::function<std::optional<std::string>(const std::string& bundleIdentifier)>;
  using URLListResolver = std::function<std::vector<std::string>(const std::string& bundleIdentifier)>;
  using ContentTypeResolver = std::function<std::optional<std::string>(const std::string& path)>;
  using PackageTest = std::function<bool(const std::string& path)>;

  std::map<std::string, FolderRole> rolePaths;
  std::string homeDirectory;
  std::function<void(const std::string& infoPlistPath)> infoPlistDidRead;  // may throw
  std::vector<std::string> installedApplicationSearchRoots;
  URLResolver primaryInstalledApplicationURLResolver;
  URLListResolver installedApplicationURLCandidatesResolver;
  URLListResolver fallbackInstalledApplicationURLResolver;
  // The seams of the platform's resource values (content type, package bit) and special locations.
  ContentTypeResolver contentTypeResolver;
  PackageTest isPackage;
  std::vector<std::string> safariPaths;

  // The configuration every caller builds for the current user.
  static IconTargetClassifier standard(const platform::Paths& paths);
  // The same configuration for another home directory (standardised here): its role folders, search roots and
  // the Spotlight fallback.
  static IconTargetClassifier forHomeDirectory(const std::string& homeDirectory, const platform::Paths& paths);
  static IconTargetClassifier standard();
  // The default fallback resolver: a Spotlight query over the search roots and the browser's system-volume
  // locations. Nothing is indexed or resolved until it is called.
  static URLListResolver defaultInstalledApplicationURLResolver(std::vector<std::string> searchRoots,
                                                                const platform::Paths& paths);

  // Throws RuleTargetClassificationError or platform::ErrorException (POSIX file error with the path).
  RuleTarget classify(const std::string& url, const UUIDSet& scopeIDs, bool allowsApplicationBundles) const;
  // classify without application bundles, for an item whose standardized path and status (not following a
  // final link) the caller read already, as a directory walk does.
  RuleTarget classifyItem(const std::string& path, const ItemStatus& status, const UUIDSet& scopeIDs) const;
  // The same, the path becoming the target's (left as it was when classification fails).
  RuleTarget classifyItem(std::string&& path, const ItemStatus& status, const UUIDSet& scopeIDs) const;
  std::optional<RuleTarget> classifyApplication(const std::string& url, const UUIDSet& scopeIDs) const;
  std::pair<std::string, ApplicationGenerationFingerprint> applicationGeneration(
      const std::string& url, const std::optional<std::string>& expectedBundleIdentifier) const;
  std::optional<RuleTarget> installedApplicationTarget(const std::string& bundleIdentifier,
                                                       bool includesNonUserFacing) const;

  struct InstalledApplicationCandidate {
    std::string resolvedURL;
    int rootPriority = 0;
    int relativeDepth = 0;
    bool isPrimary = false;
  };

 private:
  ClassifiedApplication classifyBundle(const std::string& path, const ItemStatus& status, const UUIDSet& scopeIDs) const;
  std::optional<InstalledApplicationCandidate> candidate(const std::string& url, const std::string& bundleIdentifier,
                                                         bool isPrimary) const;
};

// The default content type of a regular file, from its extension (a "dyn." type for unknown extensions).
std::optional<std::string> defaultContentType(const std::string& path);
// The same from the path's extension, lowercased (lowercasedPathExtension).
std::optional<std::string> defaultContentTypeForExtension(const std::string& lowercasedExtension);
// The default package test: a folder whose extension names a bundle or document package.
bool defaultIsPackage(const std::string& path);

}  // namespace quillet::rules
