#include "mutations/ThemeAssignmentValidation.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>
#include <vector>

#include "mutations/ThemeApplicationTypes.h"
#include "mutations/ThemeManifestDigest.h"
#include "platform/LowercaseHex.h"
#include "platform/Unicode.h"

namespace quillet::mutations {
namespace {

constexpr std::size_t kDigestLength = 64;

bool isWellFormedDigest(const std::optional<std::string>& text) {
  return text && text->size() == kDigestLength && !platform::containsNonLowercaseHexDigit(*text);
}

bool inIdentifierRange(std::int64_t value) {
  return value >= 1 && value <= RemoteThemeApplicationDescriptor::kMaximumIdentifier;
}

bool isUnpadded(std::string_view text) {
  // Printable ASCII other than the space at both ends cannot be trimmed: no need to ask ICU.
  const auto plain = [](char c) { return c > 0x20 && c < 0x7F; };
  if (text.empty() || (plain(text.front()) && plain(text.back()))) return true;
  return platform::unicode::trimmed(text) == text;
}

bool containsControl(std::string_view text) {
  // Printable ASCII holds no control or format character: only other texts go through ICU.
  const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  return !printable && platform::unicode::containsControlCharacter(text);
}

// containsControl, with the manifest digest's view of the same scan: `plain` is set when the text is printable
// ASCII without a quotation mark or a backslash (its escaped form is the text itself). Such a text, by far the most
// common, is read once, eight bytes at a time, for both answers.
bool containsControl(std::string_view text, bool& plain) {
  plain = RemoteAssetIntegrity::isCopiedAsItStands(text);
  return !plain && containsControl(text);
}

bool isValidAssignmentLabel(std::string_view label, bool& plain) {
  if (label.empty() || !isUnpadded(label) || containsControl(label, plain)) return false;
  // Cheap bound first: a cluster holds at least one byte.
  if (label.size() <= kMaximumAssignmentLabelCharacters) return true;
  return platform::unicode::graphemeCount(label) <= kMaximumAssignmentLabelCharacters;
}

std::optional<std::string> canonicalCatalogURL(std::string_view text, const CatalogURLCanonicalizer& canonicalize,
                                               bool& plain) {
  if (!canonicalize || text.empty() || text.size() > kMaximumCatalogURLBytes || !isUnpadded(text) ||
      containsControl(text, plain)) {
    return std::nullopt;
  }
  auto canonical = canonicalize(text);
  if (!canonical || canonical->size() > kMaximumCatalogURLBytes) return std::nullopt;
  return canonical;
}

bool isValidCatalogKey(const std::optional<std::string>& key) {
  if (!key || key->empty() || key->size() > kMaximumCatalogKeyBytes || !isUnpadded(*key)) return false;
  const auto isLowerOrDigit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); };
  if (!isLowerOrDigit(key->front())) return false;
  for (std::size_t i = 1; i < key->size(); ++i) {
    const char c = (*key)[i];
    if (!isLowerOrDigit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// A set of keys, each with the value it was first entered with, in one block sized once for a known number of keys
// (open addressing, linear probing, at most half full): no allocation per key. Keys are integers or views of texts
// that outlive the index.
template <class Key, class Value>
class FlatIndex {
 public:
  explicit FlatIndex(std::size_t keys) : slots_(std::bit_ceil(std::max<std::size_t>(2 * keys, 2))) {
    mask_ = slots_.size() - 1;
  }
  // The value entered under key and whether it was entered now (with value); a key already there keeps its own.
  std::pair<Value*, bool> tryEmplace(const Key& key, Value value) {
    for (std::size_t index = spread(std::hash<Key>{}(key)) & mask_;; index = (index + 1) & mask_) {
      Slot& slot = slots_[index];
      if (!slot.used) {
        slot.used = true;
        slot.key = key;
        slot.value = std::move(value);
        ++size_;
        return {&slot.value, true};
      }
      if (slot.key == key) return {&slot.value, false};
    }
  }
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    bool used = false;
    Key key{};
    Value value{};
  };
  // The standard hash of an integer is the integer itself: ids a power of two apart would share a slot.
  static std::size_t spread(std::size_t hash) { return (hash * 0x9E3779B97F4A7C15ULL) >> 17; }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

struct Empty {};

bool isASCIILetterOrDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::optional<RemoteThemeApplicationDescriptor> RemoteThemeApplicationDescriptor::make(
    const library::RemoteTheme& theme) {
  if (!inIdentifierRange(theme.id)) return std::nullopt;
  if (!theme.assignmentCount || *theme.assignmentCount < 1 || *theme.assignmentCount > kMaximumAssignmentCount) {
    return std::nullopt;
  }
  if (!isWellFormedDigest(theme.assignmentManifestSHA256)) return std::nullopt;
  if (!theme.assignmentVersion || !inIdentifierRange(*theme.assignmentVersion)) return std::nullopt;
  if (theme.iconCount < 1 || theme.iconCount > kMaximumIconCount) return std::nullopt;
  return RemoteThemeApplicationDescriptor{*theme.assignmentCount, *theme.assignmentManifestSHA256,
                                          *theme.assignmentVersion, theme.iconCount};
}

bool ValidatedApplicationAssignment::operator==(const ValidatedApplicationAssignment& other) const {
  const auto& a = remote;
  const auto& b = other.remote;
  return a.assetSHA256 == b.assetSHA256 && a.catalogKey == b.catalogKey && a.downloadUrl == b.downloadUrl &&
         a.iconId == b.iconId && a.id == b.id && a.label == b.label && a.priority == b.priority &&
         a.targetKind == b.targetKind && a.targetValue == b.targetValue && a.themeId == b.themeId &&
         a.thumbnailUrl == b.thumbnailUrl && assetSHA256 == other.assetSHA256 &&
         bundleIdentifier == other.bundleIdentifier && canonicalDownloadURL == other.canonicalDownloadURL;
}

std::optional<std::string> validatedCatalogKey(const std::optional<std::string>& key) {
  if (!isValidCatalogKey(key)) return std::nullopt;
  return key;
}

bool isValidAssignmentLabel(std::string_view label) {
  bool plain = false;
  return isValidAssignmentLabel(label, plain);
}

bool isValidThemeBundleIdentifier(std::string_view identifier) {
  // Every accepted character is a single ASCII scalar, so bytes count characters here.
  if (identifier.empty() || identifier.size() > kMaximumThemeBundleIdentifierLength) return false;
  std::size_t pieces = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = identifier.find('.', start);
    const std::string_view piece = identifier.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (piece.empty() || !isASCIILetterOrDigit(piece.front()) || !isASCIILetterOrDigit(piece.back())) return false;
    for (char c : piece) {
      if (!isASCIILetterOrDigit(c) && c != '-' && c != '_') return false;
    }
    ++pieces;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces >= 2;
}

std::optional<std::string> canonicalCatalogURL(std::string_view text, const CatalogURLCanonicalizer& canonicalize) {
  bool plain = false;
  return canonicalCatalogURL(text, canonicalize, plain);
}

std::optional<ValidatedThemeManifest> validateAssignments(const library::RemoteTheme& theme,
                                                          const catalog::ThemeAssignmentsData& data,
                                                          const CatalogURLCanonicalizer& canonicalize) {
  const auto descriptor = RemoteThemeApplicationDescriptor::make(theme);
  if (!descriptor) return std::nullopt;
  if (!isWellFormedDigest(data.assignmentManifestSHA256)) return std::nullopt;
  if (!data.assignmentVersion || !inIdentifierRange(*data.assignmentVersion)) return std::nullopt;
  if (data.themeId != theme.id) return std::nullopt;
  if (static_cast<std::int64_t>(data.assignments.size()) != descriptor->assignmentCount) return std::nullopt;
  if (*data.assignmentManifestSHA256 != descriptor->assignmentManifestSHA256 ||
      *data.assignmentVersion != descriptor->assignmentVersion) {
    return std::nullopt;
  }

  ValidatedThemeManifest manifest{*data.assignmentVersion, *data.assignmentManifestSHA256, {}};
  // Reserved once: the canonical download URLs stay where they are, so the index below may refer to them.
  manifest.assignments.reserve(data.assignments.size());
  // The indexes refer to the received texts and to the manifest's canonical URLs instead of copying them; the
  // count is at most the theme's assignment count (checked above), so each is sized once.
  // The icon of an icon identifier: the assignment that introduced it and its canonical thumbnail URL (kept in
  // `thumbnails`, in the order icons were introduced, so that the index's slots hold no text of their own).
  struct IconIdentity {
    std::size_t first = 0;
    std::size_t thumbnail = 0;
  };
  const std::size_t count = data.assignments.size();
  FlatIndex<std::int64_t, Empty> seenAssignmentIDs(count);
  FlatIndex<std::string_view, Empty> seenBundleIdentifiers(count);
  FlatIndex<std::int64_t, IconIdentity> identityByIconID(count);
  std::vector<std::string> thumbnails;
  thumbnails.reserve(count);
  FlatIndex<std::string_view, std::int64_t> iconIDByCatalogKey(count);
  FlatIndex<std::string_view, std::int64_t> iconIDByDownloadURL(count);
  // For the digest: which assignments' labels and download URLs need no escaping (found by the checks' own scan).
  std::vector<bool> plainTexts;
  plainTexts.reserve(count);

  for (const auto& assignment : data.assignments) {
    if (!isWellFormedDigest(assignment.assetSHA256)) return std::nullopt;
    if (!isValidCatalogKey(assignment.catalogKey)) return std::nullopt;
    const std::string_view catalogKey = *assignment.catalogKey;
    bool plainURL = false, plainThumbnail = false, plainLabel = false;
    auto downloadURL = canonicalCatalogURL(assignment.downloadUrl, canonicalize, plainURL);
    if (!downloadURL) return std::nullopt;
    auto thumbnailURL = canonicalCatalogURL(assignment.thumbnailUrl, canonicalize, plainThumbnail);
    if (!thumbnailURL) return std::nullopt;
    if (!isValidAssignmentLabel(assignment.label, plainLabel)) return std::nullopt;
    plainTexts.push_back(plainURL && plainLabel);
    if (!inIdentifierRange(assignment.id) || !inIdentifierRange(assignment.iconId)) return std::nullopt;
    if (assignment.themeId != data.themeId) return std::nullopt;
    if (assignment.priority < 0 || assignment.priority > kMaximumAssignmentPriority) return std::nullopt;
    if (assignment.targetKind != kApplicationBundleTargetKind) return std::nullopt;
    if (!isUnpadded(assignment.targetValue) || !isValidThemeBundleIdentifier(assignment.targetValue)) {
      return std::nullopt;
    }
    if (!seenAssignmentIDs.tryEmplace(assignment.id, {}).second) return std::nullopt;
    if (!seenBundleIdentifiers.tryEmplace(assignment.targetValue, {}).second) return std::nullopt;

    // Any failure from here on rejects the whole set, so each key is looked up and entered in one probe: a key
    // seen before keeps what its first assignment entered, and the current one must agree with it.
    const std::size_t index = manifest.assignments.size();
    const auto [identity, newIcon] =
        identityByIconID.tryEmplace(assignment.iconId, IconIdentity{index, thumbnails.size()});
    if (newIcon) {
      thumbnails.push_back(std::move(*thumbnailURL));
    } else {
      const auto& first = manifest.assignments[identity->first];
      if (first.assetSHA256 != *assignment.assetSHA256 || *first.remote.catalogKey != catalogKey ||
          first.canonicalDownloadURL != *downloadURL || thumbnails[identity->thumbnail] != *thumbnailURL) {
        return std::nullopt;
      }
    }
    if (const auto [iconID, added] = iconIDByCatalogKey.tryEmplace(catalogKey, assignment.iconId);
        !added && *iconID != assignment.iconId) {
      return std::nullopt;
    }
    manifest.assignments.push_back(ValidatedApplicationAssignment{assignment, *assignment.assetSHA256,
                                                                  assignment.targetValue, std::move(*downloadURL)});
    if (const auto [iconID, added] =
            iconIDByDownloadURL.tryEmplace(manifest.assignments.back().canonicalDownloadURL, assignment.iconId);
        !added && *iconID != assignment.iconId) {
      return std::nullopt;
    }
  }

  if (static_cast<std::int64_t>(identityByIconID.size()) > descriptor->iconCount) return std::nullopt;
  // Every member of the digest's text was checked above: the digest skips those checks and the escaping of the
  // members that cannot need it.
  if (RemoteAssetIntegrity::validatedAssignmentManifestSHA256(data.assignments, plainTexts) !=
      manifest.assignmentManifestSHA256)
    return std::nullopt;
  return manifest;
}

}  // namespace quillet::mutations
