/*
 * Turns a file URL into a rule target: a folder, a file, or an application with a fingerprint of
 * its current state on disk. The classify methods reduce the URL to a standardized path and take
 * its status without following a final link. They then hand both to classifyItem, or to
 * classifyBundle for an application, which trusts a bundle's Info.plist only if the bundle, its
 * Contents folder and the file stay the same throughout the read. The installed-application lookup
 * sits on top: it gathers candidate paths for a bundle identifier, ranks them by search root, and
 * classifies them in turn until one carries that identifier. Resolver members of the classifier,
 * where set, replace the defaults or supply candidates, so they belong in place before a call.
 */
#include "rules/IconTargetClassifier.h"

#include "platform/ContentTypes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/Spotlight.h"
#include "platform/PropertyList.h"
#include "platform/Unicode.h"
#include "rules/SpotlightQuery.h"
#include "platform/UniqueFd.h"

namespace quillet::rules {

namespace {

using Kind = RuleTargetClassificationError::Kind;
namespace plist = platform::plist;

[[noreturn]] void fail(Kind kind) { throw RuleTargetClassificationError(kind); }

// The error of a failed file call: a vanished item is missingItem; inside the Info.plist read a link is
// symbolicLink; anything else the POSIX error with the path.
[[noreturn]] void fileError(const std::string& path, int code, bool withinInfoPlistRead) {
  if (code == ENOENT) fail(Kind::missingItem);
  // ELOOP is what open with O_NOFOLLOW reports for a file that is a link. Outside the Info.plist
  // read the same code stays a POSIX error, because there it can come from a chain of links in the
  // parent folders.
  if (withinInfoPlistRead && code == ELOOP) fail(Kind::symbolicLink);
  platform::throwPosixFileError(path, code);
}

ItemStatus fromStatx(const struct statx& sx) {
  ItemStatus s;
  s.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  s.inode = sx.stx_ino;
  s.mode = sx.stx_mode;
  s.size = static_cast<std::int64_t>(sx.stx_size);
  s.modificationSeconds = sx.stx_mtime.tv_sec;
  s.modificationNanoseconds = sx.stx_mtime.tv_nsec;
  s.changeSeconds = sx.stx_ctime.tv_sec;
  s.changeNanoseconds = sx.stx_ctime.tv_nsec;
  // The kernel sets this bit only when it filled in the birth time; asking for it in the mask is
  // no promise. Where the change time stands in, directoryMatch compares change times in effect,
  // and the identity built by classifyItem carries one.
  if (sx.stx_mask & STATX_BTIME) {
    s.birthSeconds = sx.stx_btime.tv_sec;
    s.birthNanoseconds = sx.stx_btime.tv_nsec;
  } else {
    // File systems without birth times: the inode change time stands in, as everywhere in the platform layer.
    s.birthSeconds = sx.stx_ctime.tv_sec;
    s.birthNanoseconds = sx.stx_ctime.tv_nsec;
  }
  return s;
}

// The basic set leaves the birth time out, so it is asked for separately. The three status
// functions share this mask, which keeps their results comparable field by field.
constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// 0 or errno.
int lstatItem(const std::string& path, ItemStatus& out) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &sx) != 0) return errno;
  out = fromStatx(sx);
  return 0;
}

}  // namespace

// Takes the status of a name relative to an open directory and returns 0 or errno. A final link is
// described itself rather than its destination, and out is written on success alone.
int statItemAt(int directoryFd, const char* name, ItemStatus& out) {
  struct statx sx {};
  if (::statx(directoryFd, name, AT_SYMLINK_NOFOLLOW, kStatxMask, &sx) != 0) return errno;
  out = fromStatx(sx);
  return 0;
}

namespace {

// The empty name with AT_EMPTY_PATH makes statx describe the open descriptor itself. Its result
// can therefore be compared with a status taken by path, to tell whether the path still leads to
// the opened item.
int fstatItem(int fd, ItemStatus& out) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, kStatxMask, &sx) != 0) return errno;
  out = fromStatx(sx);
  return 0;
}

using Descriptor = platform::UniqueFd;

// Same directory by device, inode and birth time; the birth time tells a new directory that was
// given a freed inode number from the old one. Modification times are left out, so where birth
// times exist, entries added or removed inside do not count as a change.
bool directoryMatch(const ItemStatus& a, const ItemStatus& b) {
  return a.isDirectory() && b.isDirectory() && a.device == b.device && a.inode == b.inode &&
         a.birthSeconds == b.birthSeconds && a.birthNanoseconds == b.birthNanoseconds;
}

// Stricter than directoryMatch, because here the content matters: size, modification time and
// change time must agree too. The change time also moves when someone writes the file and then
// sets its modification time back.
bool sameRegularFile(const ItemStatus& a, const ItemStatus& b) {
  return a.isRegularFile() && b.isRegularFile() && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modificationSeconds == b.modificationSeconds && a.modificationNanoseconds == b.modificationNanoseconds &&
         a.changeSeconds == b.changeSeconds && a.changeNanoseconds == b.changeNanoseconds;
}

std::string lastComponent(std::string_view path) { return platform::lastPathComponent(path); }
using platform::pathExtension;
std::string lowercasedExtension(std::string_view path) { return platform::lowercasedPathExtension(path); }
std::string deletingExtension(std::string_view name) { return platform::deletingPathExtension(name); }


// ---- Info.plist value readers ----

std::optional<std::string> strictText(const plist::Dictionary& dictionary, const char* key) {
  // An absent key is fine and gives no value, but a value of another type, over 1024 bytes or with
  // control characters rejects the whole bundle. Used for the two version strings, which feed the
  // generation fingerprint.
  auto it = dictionary.find(key);
  if (it == dictionary.end()) return std::nullopt;
  const std::string* text = it->second.as<std::string>();
  if (!text || text->size() > 1024 || platform::unicode::containsControlCharacter(*text))
    fail(Kind::invalidBundleMetadata);
  return *text;
}

std::optional<std::string> lenientText(const plist::Dictionary& dictionary, const char* key) {
  // Same limits as strictText, but a bad value counts as absent, and so does one that is blank
  // after trimming. Used for display names, where a further fallback exists.
  auto it = dictionary.find(key);
  if (it == dictionary.end()) return std::nullopt;
  const std::string* text = it->second.as<std::string>();
  if (!text || text->size() > 1024 || platform::unicode::trimmed(*text).empty() ||
      platform::unicode::containsControlCharacter(*text))
    return std::nullopt;
  return *text;
}

bool flag(const plist::Dictionary& dictionary, const char* key) {
  // Accepts the forms a property list may use for a yes: a boolean, a non-zero number, or the text
  // 1, true or yes in any case, so "YES" counts and "on" does not. An absent key or any other type
  // means no.
  auto it = dictionary.find(key);
  if (it == dictionary.end()) return false;
  const plist::Value& value = it->second;
  if (const bool* b = value.as<bool>()) return *b;
  if (const std::int64_t* i = value.as<std::int64_t>()) return *i != 0;
  if (const double* d = value.as<double>()) return *d != 0;
  if (const std::string* text = value.as<std::string>()) {
    std::string lower = platform::unicode::lowercased(*text);
    return lower == "1" || lower == "true" || lower == "yes";
  }
  return false;
}

// The parsed values together with the status of the very file they were read from, so that the
// fingerprint describes the same file as the values.
struct InfoPlistRead {
  ApplicationInfoPlistValues values;
  ItemStatus fileStatus;
};

// The descriptor-safe read of <bundle>/Contents/Info.plist, comparing every level before and after.
InfoPlistRead readApplicationInfoPlist(const std::string& bundlePath, const ItemStatus& s0,
                                       const std::function<void(const std::string&)>& didRead) {
  // The paths serve for checks by name and for error texts, while Contents and Info.plist are
  // opened relative to the descriptor of the level above. Swapping a parent folder midway thus
  // cannot redirect an open; it shows up as a mismatch between path and descriptor.
  const std::string contentsPath = bundlePath + "/Contents";
  const std::string plistPath = contentsPath + "/Info.plist";
  constexpr int dirFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

  // s0 is the status the caller took before deciding that this is a bundle. Comparing it with the
  // opened descriptor ties that decision to the directory read from here on.
  Descriptor bundle(::open(bundlePath.c_str(), dirFlags));
  if (bundle.get() < 0) fileError(bundlePath, errno, true);
  ItemStatus sb;
  if (int e = fstatItem(bundle.get(), sb)) fileError(bundlePath, e, true);
  if (!directoryMatch(s0, sb)) fail(Kind::bundleChangedDuringRead);

  // The status by path comes before the open so that a link or a plain file in this place gets its
  // own error kind. The comparison after the open then shows that the descriptor holds the item
  // just checked.
  ItemStatus lc;
  if (int e = lstatItem(contentsPath, lc)) fileError(contentsPath, e, true);
  if (lc.isSymbolicLink()) fail(Kind::symbolicLink);
  if (!lc.isDirectory()) fail(Kind::invalidBundleMetadata);
  Descriptor contents(::openat(bundle.get(), "Contents", dirFlags));
  if (contents.get() < 0) fileError(contentsPath, errno, true);
  ItemStatus sc;
  if (int e = fstatItem(contents.get(), sc)) fileError(contentsPath, e, true);
  if (!directoryMatch(lc, sc)) fail(Kind::bundleChangedDuringRead);

  ItemStatus lp;
  if (int e = lstatItem(plistPath, lp)) fileError(plistPath, e, true);
  if (lp.isSymbolicLink()) fail(Kind::symbolicLink);
  if (!lp.isRegularFile()) fail(Kind::invalidBundleMetadata);
  // Refuses a large file before any byte of it is read. The loop below checks the cap again on the
  // bytes received, since the file may grow after this point.
  if (lp.size > kMaximumInfoPlistBytes) fail(Kind::oversizedBundleMetadata);
  Descriptor file(::openat(contents.get(), "Info.plist", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) fileError(plistPath, errno, true);
  ItemStatus sp;
  if (int e = fstatItem(file.get(), sp)) fileError(plistPath, e, true);
  if (!sameRegularFile(lp, sp)) fail(Kind::bundleChangedDuringRead);

  // Read at most one byte beyond the cap, so a file that grew is caught by the bytes actually read.
  platform::Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(std::max<std::int64_t>(sp.size, 0)));
  for (;;) {
    // The bytes held never exceed the cap at this point, so room is at least 1 and a read of 0
    // bytes can only mean the end of the file. With 10 bytes left below the cap, room is 11: the
    // eleventh byte, if there is one, proves the file too large.
    std::size_t room = static_cast<std::size_t>(kMaximumInfoPlistBytes + 1) - bytes.size();
    std::size_t chunk = std::min<std::size_t>(65'536, room);
    std::size_t old = bytes.size();
    bytes.resize(old + chunk);
    ssize_t n = ::read(file.get(), bytes.data() + old, chunk);
    if (n < 0) {
      // Drops the unfilled tail before retrying or failing; otherwise an interrupted read would
      // leave zero bytes in the middle of the content.
      bytes.resize(old);
      if (errno == EINTR) continue;
      fileError(plistPath, errno, true);
    }
    bytes.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    if (static_cast<std::int64_t>(bytes.size()) > kMaximumInfoPlistBytes) fail(Kind::oversizedBundleMetadata);
  }

  // The callback runs after the last read and before the comparisons, so a change to the bundle
  // made during it is still noticed by them.
  if (didRead) didRead(plistPath);

  // Checks each level twice, from the inside out: through the descriptor for a change to the
  // opened item, and through the path for a replacement under the same name. The byte count must
  // also equal the size seen at opening, which catches a short or overlong read.
  ItemStatus again;
  if (int e = fstatItem(file.get(), again)) fileError(plistPath, e, true);
  ItemStatus againPath;
  if (int e = lstatItem(plistPath, againPath)) fileError(plistPath, e, true);
  if (!sameRegularFile(sp, again) || !sameRegularFile(sp, againPath) ||
      static_cast<std::int64_t>(bytes.size()) != sp.size)
    fail(Kind::bundleChangedDuringRead);
  if (int e = fstatItem(contents.get(), again)) fileError(contentsPath, e, true);
  if (int e = lstatItem(contentsPath, againPath)) fileError(contentsPath, e, true);
  if (!directoryMatch(sc, again) || !directoryMatch(sc, againPath)) fail(Kind::bundleChangedDuringRead);
  if (int e = fstatItem(bundle.get(), again)) fileError(bundlePath, e, true);
  if (int e = lstatItem(bundlePath, againPath)) fileError(bundlePath, e, true);
  if (!directoryMatch(sb, again) || !directoryMatch(sb, againPath)) fail(Kind::bundleChangedDuringRead);

  // Parsing waits until the bytes are known to come from an unchanged file, so a file caught in
  // mid-write is reported as changed rather than as invalid metadata.
  InfoPlistRead read;
  read.values = parseApplicationInfoPlist(bytes);
  read.fileStatus = sp;

  // Parsing takes time, so the three paths are compared once more before the values are handed
  // out. A result therefore means that the names still led to the same items after parsing.
  ItemStatus last;
  if (int e = lstatItem(plistPath, last)) fileError(plistPath, e, true);
  if (!sameRegularFile(sp, last)) fail(Kind::bundleChangedDuringRead);
  if (int e = lstatItem(contentsPath, last)) fileError(contentsPath, e, true);
  if (!directoryMatch(sc, last)) fail(Kind::bundleChangedDuringRead);
  if (int e = lstatItem(bundlePath, last)) fileError(bundlePath, e, true);
  if (!directoryMatch(sb, last)) fail(Kind::bundleChangedDuringRead);
  return read;
}

}  // namespace

// ---- Errors ----

RuleTargetClassificationError::RuleTargetClassificationError(Kind kind) : std::runtime_error(description(kind)), kind_(kind) {}

// The switch has no default case, which lets compilers that check enum switches point out a new
// kind without a text. The empty string is reached only by a value outside the listed kinds.
const char* RuleTargetClassificationError::description(Kind kind) {
  switch (kind) {
    case Kind::invalidURL: return "The rule target URL is invalid.";
    case Kind::missingItem: return "The rule target no longer exists.";
    case Kind::symbolicLink: return "Rules do not follow symbolic links.";
    case Kind::unsupportedItem: return "The rule target is not a regular file or folder.";
    case Kind::package: return "Rules do not recursively modify package contents.";
    case Kind::missingBundleIdentifier: return "The application has no bundle identifier.";
    case Kind::bundleIdentifierMismatch: return "The application bundle identifier changed.";
    case Kind::invalidBundleMetadata: return "The application metadata is invalid.";
    case Kind::oversizedBundleMetadata: return "The application metadata is unexpectedly large.";
    case Kind::bundleChangedDuringRead: return "The application changed while it was being inspected.";
    case Kind::scopeEscape: return "The rule target resolves outside its selected location.";
  }
  return "";
}

// These three exclude one another, as a mode holds one file type. A link whose status was taken
// without following it is therefore not a directory, even when it points to one.
bool ItemStatus::isDirectory() const { return S_ISDIR(mode); }
bool ItemStatus::isRegularFile() const { return S_ISREG(mode); }
bool ItemStatus::isSymbolicLink() const { return S_ISLNK(mode); }

// ---- Pure helpers ----

ApplicationInfoPlistValues parseApplicationInfoPlist(platform::ByteView bytes) {
  // Checked ahead of the parser because every parser exception becomes invalidBundleMetadata
  // below, and an oversized file should keep its own error kind.
  if (bytes.size() > static_cast<std::size_t>(kMaximumInfoPlistBytes)) fail(Kind::oversizedBundleMetadata);
  plist::Value root;
  try {
    root = plist::parse(bytes, static_cast<std::size_t>(kMaximumInfoPlistBytes));
  } catch (const std::exception&) {
    fail(Kind::invalidBundleMetadata);
  }
  const plist::Dictionary* dictionary = root.as<plist::Dictionary>();
  if (!dictionary) fail(Kind::invalidBundleMetadata);
  ApplicationInfoPlistValues values;
  auto identifier = dictionary->find("CFBundleIdentifier");
  const std::string* text = identifier == dictionary->end() ? nullptr : identifier->second.as<std::string>();
  // An absent identifier, one that is not text and one that is malformed give the same error. The
  // check precedes the version strings, so it decides the error when both are bad.
  if (!text || !isValidBundleIdentifier(*text)) fail(Kind::missingBundleIdentifier);
  values.bundleIdentifier = *text;
  values.bundleVersion = strictText(*dictionary, "CFBundleVersion");
  values.shortVersion = strictText(*dictionary, "CFBundleShortVersionString");
  values.displayName = lenientText(*dictionary, "CFBundleDisplayName");
  // The second key is tried when the first is absent or unusable. If both fail the name stays
  // empty, and classifyBundle falls back to the bundle's file name.
  if (!values.displayName) values.displayName = lenientText(*dictionary, "CFBundleName");
  // LSBackgroundOnly settles the matter by itself; LSUIElement is consulted only without it. An
  // application with neither key counts as user-facing.
  if (flag(*dictionary, "LSBackgroundOnly")) {
    values.isUserFacing = false;
  } else {
    values.isUserFacing = !flag(*dictionary, "LSUIElement");
  }
  return values;
}

std::string versionMetadataSHA256(const std::optional<std::string>& bundleVersion,
                                  const std::optional<std::string>& shortVersion) {
  // Each string is preceded by its byte length as eight bytes, highest first, so the boundary
  // between the two is part of the hash. Without it, "1.2" with "3" and "1." with "23" would both
  // hash "1.23". An absent version hashes like an empty one. The order and the length format must
  // stay as they are, or fingerprints made earlier stop matching.
  platform::Bytes canonical;
  for (const auto* value : {&bundleVersion, &shortVersion}) {
    std::string text = value->value_or("");
    std::uint64_t length = text.size();
    for (int shift = 56; shift >= 0; shift -= 8) canonical.push_back(static_cast<std::uint8_t>(length >> shift));
    canonical.insert(canonical.end(), text.begin(), text.end());
  }
  return platform::sha256Hex(platform::ByteView(canonical));
}

ApplicationGenerationFingerprint makeGenerationFingerprint(const ItemStatus& bundle, const ItemStatus& infoPlist,
                                                           const std::optional<std::string>& bundleVersion,
                                                           const std::optional<std::string>& shortVersion) {
  // Combines which bundle directory this is, which Info.plist it holds and when that was last
  // modified, and a hash of the versions. Replacing the bundle or rewriting its Info.plist thus
  // gives another fingerprint, while a new modification time on the bundle directory alone does
  // not enter it.
  ApplicationGenerationFingerprint fp;
  fp.deviceID = bundle.device;
  fp.inode = bundle.inode;
  fp.birthTimeSeconds = bundle.birthSeconds;
  fp.birthTimeNanoseconds = bundle.birthNanoseconds;
  fp.infoPlistDeviceID = infoPlist.device;
  fp.infoPlistInode = infoPlist.inode;
  fp.infoPlistModificationTimeSeconds = infoPlist.modificationSeconds;
  fp.infoPlistModificationTimeNanoseconds = infoPlist.modificationNanoseconds;
  fp.versionMetadataSHA256 = versionMetadataSHA256(bundleVersion, shortVersion);
  return fp;
}

// Accepts 1 to 255 bytes without a leading, trailing or doubled dot, so "com..app" and ".com.app"
// fail. Both the Info.plist value and the identifier given to installedApplicationTarget must
// pass.
bool isValidBundleIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  if (text.front() == '.' || text.back() == '.') return false;
  if (text.find("..") != std::string_view::npos) return false;
  return !containsNonIdentifierCharacter(text);
}

// The root counts as a component of its own, and empty ones are dropped: "/a//b/" gives "/", "a"
// and "b". That leading "/" keeps a relative path from matching an absolute search root.
std::vector<std::string> pathComponents(const std::string& path) {
  std::vector<std::string> out;
  if (!path.empty() && path[0] == '/') out.push_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    auto next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    if (next > i) out.push_back(path.substr(i, next - i));
    i = next + 1;
  }
  return out;
}

// Works on the text alone, without looking at the disk: "/a/./b/../c/" becomes "/a/c". A ".." at
// the root is dropped, the root itself stays "/", and a relative or empty path comes back
// unchanged.
std::string standardizedPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::vector<std::string> parts;
  for (const std::string& component : pathComponents(path)) {
    if (component == "/" || component == ".") continue;
    if (component == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(component);
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// weakly_canonical follows links in the part of the path that exists and keeps the rest as text,
// so a vanished item still gets a path. If it fails, for instance on a loop of links, the path is
// only tidied as text.
std::string resolvingSymlinks(const std::string& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::path(path), error);
  if (error) return standardizedPath(path);
  return standardizedPath(resolved.string());
}

// Composition comes first, so that a name stored in decomposed form and the same name in composed
// form enter trimming and folding as the same text.
std::string normalizedFolderName(std::string_view name) {
  std::string composed = platform::unicode::nfc(name);
  std::string trimmed = platform::unicode::trimmed(composed);
  return platform::unicode::foldCaseAndDiacritics(trimmed);
}

std::vector<std::string> defaultInstalledApplicationSearchRoots(const std::string& homeDirectory,
                                                                const platform::Paths& paths) {
  // The order carries meaning: a root's position becomes the rootPriority of the applications
  // below it, and a lower number wins. Inserting or moving a root changes which of several
  // installed copies is chosen.
  return {standardizedPath(paths.systemApplications().string()),
          standardizedPath(paths.resolve("/System/Library/CoreServices").string()),
          standardizedPath(paths.applications().string()), standardizedPath(homeDirectory + "/Applications")};
}

// Exact locations rather than search roots. They are standardized because searchRootPlacement
// compares them as plain text with a standardized application path.
std::vector<std::string> safariSystemVolumePaths(const platform::Paths& paths) {
  return {standardizedPath(paths.resolve("/System/Cryptexes/App/System/Applications/Safari.app").string()),
          standardizedPath(paths.resolve("/System/Volumes/Preboot/Cryptexes/App/System/Applications/Safari.app").string())};
}

std::optional<SearchRootPlacement> searchRootPlacement(const std::string& applicationPath,
                                                       const std::optional<std::string>& bundleIdentifier,
                                                       const std::vector<std::string>& roots,
                                                       const std::vector<std::string>& safariPaths) {
  return searchRootPlacement(applicationPath, bundleIdentifier, splitSearchRoots(roots), safariPaths);
}

// Does the splitting once, so that callers placing many applications need not repeat it. Positions
// are kept, since the index of an entry is the priority of its root.
SplitSearchRoots splitSearchRoots(const std::vector<std::string>& roots) {
  SplitSearchRoots split;
  split.components.reserve(roots.size());
  for (const std::string& root : roots) split.components.push_back(pathComponents(standardizedPath(root)));
  return split;
}

std::optional<SearchRootPlacement> searchRootPlacement(const std::string& applicationPath,
                                                       const std::optional<std::string>& bundleIdentifier,
                                                       const SplitSearchRoots& roots,
                                                       const std::vector<std::string>& safariPaths) {
  // The first root that contains the path decides, and a rejection below it ends the search
  // without trying later roots. With "/Applications" at position 2, "/Applications/Tools/A.app"
  // gives priority 2 and depth 2.
  std::string u = standardizedPath(applicationPath);
  if (bundleIdentifier && *bundleIdentifier == "com.apple.Safari" &&
      std::find(safariPaths.begin(), safariPaths.end(), u) != safariPaths.end())
    return SearchRootPlacement{-1, 1};
  std::vector<std::string> c = pathComponents(u);
  for (std::size_t i = 0; i < roots.components.size(); ++i) {
    const std::vector<std::string>& r = roots.components[i];
    // Compares whole components, so "/Applications2/A.app" is not below "/Applications". The root
    // must be strictly shorter, which means that it is not placed within itself.
    if (r.size() >= c.size() || !std::equal(r.begin(), r.end(), c.begin())) continue;
    std::vector<std::string> rest(c.begin() + static_cast<std::ptrdiff_t>(r.size()), c.end());
    // A component starting with a dot, the application's own name included, rules the path out.
    for (const std::string& component : rest) {
      if (!component.empty() && component[0] == '.') return std::nullopt;
    }
    // Leaves out the last component, which is the application itself, and looks for another one
    // around it. "/Applications/A.app/Contents/B.app" is refused because of "A.app".
    for (std::size_t k = 0; k + 1 < rest.size(); ++k) {
      if (platform::unicode::lowercased(pathExtension(rest[k])) == "app") return std::nullopt;
    }
    return SearchRootPlacement{static_cast<int>(i), static_cast<int>(rest.size())};
  }
  return std::nullopt;
}

// ---- Content types and packages ----

std::optional<std::string> defaultContentType(const std::string& path) {
  return defaultContentTypeForExtension(lowercasedExtension(path));
}

std::optional<std::string> defaultContentTypeForExtension(const std::string& extension) {
  // The system's content-type registry holds the extension map; unknown extensions get its dynamic type.
  if (extension.empty()) return std::string("public.data");
  return platform::ContentTypes::identifierForFilenameExtension(extension);
}

// Goes by the name alone and does not look at the disk, so the caller must first know that the
// path is a directory, as classifyItem does. Entries must be lowercase and without the dot to
// match.
bool defaultIsPackage(const std::string& path) {
  static const std::set<std::string> packages = {"app",   "bundle", "framework", "plugin", "kext", "pkg",
                                                 "mpkg",  "rtfd",   "appex",     "xpc",    "prefpane", "saver",
                                                 "qlgenerator", "mdimporter", "photoslibrary", "xcodeproj",
                                                 "xcworkspace", "playground", "dsym", "component", "wdgt"};
  return packages.count(lowercasedExtension(path)) > 0;
}

// ---- The classifier ----

IconTargetClassifier IconTargetClassifier::standard(const platform::Paths& paths) {
  return forHomeDirectory(platform::Paths::home().string(), paths);
}

IconTargetClassifier IconTargetClassifier::forHomeDirectory(const std::string& homeDirectory,
                                                            const platform::Paths& paths) {
  IconTargetClassifier classifier;
  // Standardized here because rolePaths is looked up with exact path text. The entries below are
  // standardized again after joining: for the home "/", "/" and "/Desktop" join to "//Desktop",
  // which becomes "/Desktop".
  std::string home = standardizedPath(homeDirectory);
  classifier.homeDirectory = home;
  classifier.rolePaths = {{home, FolderRole::home},
                          {standardizedPath(home + "/Desktop"), FolderRole::desktop},
                          {standardizedPath(home + "/Documents"), FolderRole::documents},
                          {standardizedPath(home + "/Downloads"), FolderRole::downloads},
                          {standardizedPath(paths.applications().string()), FolderRole::applications},
                          {standardizedPath(home + "/Applications"), FolderRole::userApplications}};
  classifier.installedApplicationSearchRoots = defaultInstalledApplicationSearchRoots(home, paths);
  classifier.safariPaths = safariSystemVolumePaths(paths);
  // The resolver receives its own copy of the roots. Changing installedApplicationSearchRoots
  // later affects how candidates are placed but not where this fallback searches.
  classifier.fallbackInstalledApplicationURLResolver =
      defaultInstalledApplicationURLResolver(classifier.installedApplicationSearchRoots, paths);
  return classifier;
}

IconTargetClassifier::URLListResolver IconTargetClassifier::defaultInstalledApplicationURLResolver(
    std::vector<std::string> searchRoots, const platform::Paths& paths) {
  // The closure owns the roots and paths, so it may outlive the arguments of this call. The index
  // is built anew for each lookup and so takes up nothing from an earlier one.
  return [roots = std::move(searchRoots), paths](const std::string& bundleIdentifier) {
    const platform::spotlight::ApplicationBundleIndex index(roots, safariSystemVolumePaths(paths));
    return spotlightApplicationQuery(bundleIdentifier, index);
  };
}

IconTargetClassifier IconTargetClassifier::standard() { return standard(platform::Paths::fromEnvironment()); }

RuleTarget IconTargetClassifier::classify(const std::string& url, const UUIDSet& scopeIDs,
                                          bool allowsApplicationBundles) const {
  auto path = filePathFromURLText(url);
  if (!path || path->empty() || (*path)[0] != '/') fail(Kind::invalidURL);
  // A name that is no UTF-8 text cannot be a URL, nor be written into any document.
  if (!platform::unicode::isValidUTF8(*path)) fail(Kind::invalidURL);
  const std::string u = standardizedPath(*path);
  ItemStatus status;
  if (int e = lstatItem(u, status)) fileError(u, e, false);
  // Only a real directory named .app counts as an application. A link with that name goes on to
  // classifyItem and fails there as symbolicLink, and a regular file with that name is classified
  // as a file.
  if (status.isDirectory() && lowercasedExtension(u) == "app" && !status.isSymbolicLink()) {
    if (!allowsApplicationBundles) fail(Kind::package);
    return classifyBundle(u, status, scopeIDs).target;
  }
  return classifyItem(u, status, scopeIDs);
}

RuleTarget IconTargetClassifier::classifyItem(const std::string& u, const ItemStatus& status,
                                              const UUIDSet& scopeIDs) const {
  // Copies the path for callers that keep theirs; the overload below takes it over and moves it
  // into the target. Both expect a standardized path, because folder roles are found by exact
  // text.
  return classifyItem(std::string(u), status, scopeIDs);
}

RuleTarget IconTargetClassifier::classifyItem(std::string&& u, const ItemStatus& status,
                                              const UUIDSet& scopeIDs) const {
  if (!platform::unicode::isValidUTF8(u)) fail(Kind::invalidURL);
  if (status.isSymbolicLink()) fail(Kind::symbolicLink);
  if (!status.isDirectory() && !status.isRegularFile()) fail(Kind::unsupportedItem);
  // Stands before the package test so that an isPackage resolver that says no cannot let an
  // application through as an ordinary folder.
  if (status.isDirectory() && lowercasedExtension(u) == "app") fail(Kind::package);
  bool package = status.isDirectory() && (isPackage ? isPackage(u) : defaultIsPackage(u));
  if (package) fail(Kind::package);

  RuleTarget target;
  // Just the file type bits of the mode enter the identity, so changing permissions leaves it the
  // same.
  target.identity = RuleTargetIdentity::fileSystem(status.device, status.inode, status.birthSeconds,
                                                   status.birthNanoseconds, status.mode & S_IFMT);
  target.scopeIDs = scopeIDs;
  if (status.isDirectory()) {
    RuleTargetKind::Folder folder;
    folder.normalizedName = normalizedFolderName(lastComponent(u));
    if (auto it = rolePaths.find(u); it != rolePaths.end()) folder.role = it->second;
    target.kind.value = std::move(folder);
  } else {
    RuleTargetKind::File file;
    std::string extension = lowercasedExtension(u);
    // A resolver that is set replaces the default entirely: when it returns nothing, the content
    // type stays unset and the extension map is not asked.
    auto type = contentTypeResolver ? contentTypeResolver(u) : defaultContentTypeForExtension(extension);
    if (type) file.contentTypeIdentifier = Text(std::move(*type));
    file.filenameExtension = std::move(extension);
    target.kind.value = std::move(file);
  }
  // Moved last because the name, role, extension and type above are all read from u.
  target.url = std::move(u);
  return target;
}

ClassifiedApplication IconTargetClassifier::classifyBundle(const std::string& path, const ItemStatus& status,
                                                           const UUIDSet& scopeIDs) const {
  // status must be the one taken for this path just before, as the read compares the opened bundle
  // with it and fails when they differ.
  InfoPlistRead info = readApplicationInfoPlist(path, status, infoPlistDidRead);
  ApplicationGenerationFingerprint fingerprint =
      makeGenerationFingerprint(status, info.fileStatus, info.values.bundleVersion, info.values.shortVersion);
  if (!fingerprint.isValid()) fail(Kind::invalidBundleMetadata);
  // Without a usable name in the metadata, the file name serves: "Notes.app" gives "Notes".
  std::string displayName = info.values.displayName ? *info.values.displayName : deletingExtension(lastComponent(path));
  ClassifiedApplication result;
  result.target.identity = RuleTargetIdentity::application(info.values.bundleIdentifier);
  result.target.url = path;
  result.target.kind.value = RuleTargetKind::Application{info.values.bundleIdentifier, displayName};
  result.target.scopeIDs = scopeIDs;
  result.target.applicationGenerationFingerprint = fingerprint;
  result.isUserFacing = info.values.isUserFacing;
  return result;
}

std::optional<RuleTarget> IconTargetClassifier::classifyApplication(const std::string& url,
                                                                    const UUIDSet& scopeIDs) const {
  auto path = filePathFromURLText(url);
  if (!path || path->empty() || (*path)[0] != '/') fail(Kind::invalidURL);
  if (!platform::unicode::isValidUTF8(*path)) fail(Kind::invalidURL);
  const std::string u = standardizedPath(*path);
  ItemStatus status;
  if (int e = lstatItem(u, status)) fileError(u, e, false);
  if (status.isSymbolicLink()) fail(Kind::symbolicLink);
  // Unlike classify, which also takes files and folders, this accepts nothing but an application
  // bundle.
  if (!status.isDirectory() || lowercasedExtension(u) != "app") fail(Kind::unsupportedItem);
  ClassifiedApplication classified = classifyBundle(u, status, scopeIDs);
  // An empty result means a readable application that is not user-facing; every other obstacle is
  // thrown. Callers can thus skip such an application without treating it as a failure.
  if (!classified.isUserFacing) return std::nullopt;
  return classified.target;
}

std::pair<std::string, ApplicationGenerationFingerprint> IconTargetClassifier::applicationGeneration(
    const std::string& url, const std::optional<std::string>& expectedBundleIdentifier) const {
  // Classifying reads the bundle afresh, so the fingerprint is the current one. A file or ordinary
  // folder passes classify but has no application part, and ends as unsupportedItem below.
  RuleTarget target = classify(url, {}, true);
  const auto* app = target.kind.application();
  if (!app || !target.applicationGenerationFingerprint) fail(Kind::unsupportedItem);
  if (expectedBundleIdentifier && *expectedBundleIdentifier != app->bundleIdentifier.str())
    fail(Kind::bundleIdentifierMismatch);
  return {app->bundleIdentifier.str(), *target.applicationGenerationFingerprint};
}

std::optional<IconTargetClassifier::InstalledApplicationCandidate> IconTargetClassifier::candidate(
    const std::string& url, const std::string& bundleIdentifier, bool isPrimary) const {
  auto path = filePathFromURLText(url);
  if (!path || path->empty() || (*path)[0] != '/') return std::nullopt;
  std::string s = standardizedPath(*path);
  // The path as given and the path with links resolved must both be an .app below a search root. A
  // link in an applications folder that leads elsewhere is dropped, as is a link from elsewhere
  // into one. Priority and depth are those of the resolved path.
  std::string r = resolvingSymlinks(s);
  if (lowercasedExtension(s) != "app" ||
      !searchRootPlacement(s, bundleIdentifier, installedApplicationSearchRoots, safariPaths))
    return std::nullopt;
  if (lowercasedExtension(r) != "app") return std::nullopt;
  auto placement = searchRootPlacement(r, bundleIdentifier, installedApplicationSearchRoots, safariPaths);
  if (!placement) return std::nullopt;
  return InstalledApplicationCandidate{r, placement->rootPriority, placement->relativeDepth, isPrimary};
}

std::optional<RuleTarget> IconTargetClassifier::installedApplicationTarget(const std::string& bundleIdentifier,
                                                                           bool includesNonUserFacing) const {
  if (!isValidBundleIdentifier(bundleIdentifier)) return std::nullopt;
  std::optional<std::string> primary =
      primaryInstalledApplicationURLResolver ? primaryInstalledApplicationURLResolver(bundleIdentifier) : std::nullopt;
  std::vector<std::string> urls = installedApplicationURLCandidatesResolver
                                      ? installedApplicationURLCandidatesResolver(bundleIdentifier)
                                      : std::vector<std::string>{};
  // Resolved in the same way as the listed URLs below, so that the primary is recognized even when
  // the list names it through a link.
  std::optional<std::string> primaryPath;
  if (primary) {
    if (auto p = filePathFromURLText(*primary)) primaryPath = resolvingSymlinks(standardizedPath(*p));
  }
  // The search root outweighs being primary: a copy under root 0 comes before a primary copy under
  // root 2. Within one root the primary leads, then the shallower path. The final comparison by
  // text makes the outcome independent of the order in which the resolvers list their URLs.
  auto rank = [](const InstalledApplicationCandidate& a, const InstalledApplicationCandidate& b) {
    if (a.rootPriority != b.rootPriority) return a.rootPriority < b.rootPriority;
    if (a.isPrimary != b.isPrimary) return a.isPrimary;
    if (a.relativeDepth != b.relativeDepth) return a.relativeDepth < b.relativeDepth;
    return compareText(a.resolvedURL, b.resolvedURL) < 0;
  };
  auto makeCandidates = [&](const std::vector<std::string>& list, bool markPrimary) {
    std::vector<InstalledApplicationCandidate> out;
    for (const std::string& url : list) {
      bool isPrimary = false;
      if (markPrimary && primaryPath) {
        if (auto p = filePathFromURLText(url)) isPrimary = resolvingSymlinks(standardizedPath(*p)) == *primaryPath;
      }
      if (auto c = candidate(url, bundleIdentifier, isPrimary)) out.push_back(std::move(*c));
    }
    std::stable_sort(out.begin(), out.end(), rank);
    return out;
  };
  std::vector<std::string> ranked;
  // The primary joins the list even if the candidate resolver does not name it. When it does, the
  // two entries resolve to one path, and the visited set below skips the second.
  if (primary) ranked.push_back(*primary);
  ranked.insert(ranked.end(), urls.begin(), urls.end());
  std::vector<InstalledApplicationCandidate> candidates = makeCandidates(ranked, true);
  // The fallback runs only when no URL passed the placement rules. Candidates that pass but later
  // fail to classify do not bring it in.
  if (candidates.empty()) {
    if (!fallbackInstalledApplicationURLResolver) return std::nullopt;
    candidates = makeCandidates(fallbackInstalledApplicationURLResolver(bundleIdentifier), false);
  }

  std::set<std::string> visited;
  std::exception_ptr firstFailure;
  for (const InstalledApplicationCandidate& c : candidates) {
    // Different URLs may resolve to one bundle, which is inspected once.
    if (!visited.insert(c.resolvedURL).second) continue;
    try {
      std::optional<RuleTarget> target;
      if (includesNonUserFacing) {
        target = classify(c.resolvedURL, {}, true);
        if (!target->kind.application()) fail(Kind::unsupportedItem);
      } else {
        target = classifyApplication(c.resolvedURL, {});
        // A copy that is not user-facing does not end the search; a lower-ranked copy may still
        // qualify.
        if (!target) continue;
      }
      // The resolvers' answers are only hints: the identifier just read from the bundle decides,
      // and a bundle with another one is passed over without counting as a failure.
      if (target->kind.application()->bundleIdentifier.str() == bundleIdentifier) return target;
    } catch (...) {
      // One unreadable copy must not hide a good one further down, so the error is kept while the
      // search goes on. The first is kept because it belongs to the best-ranked copy that failed.
      if (!firstFailure) firstFailure = std::current_exception();
    }
  }
  // Reached when no candidate matched. A kept failure is thrown, so an empty result means that no
  // candidate failed to classify, and a caller can tell "not installed" from "could not be read".
  if (firstFailure) std::rethrow_exception(firstFailure);
  return std::nullopt;
}

}  // namespace quillet::rules
