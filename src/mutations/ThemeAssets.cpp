// The applied form of a local theme and the provenance check of an applied theme's library icons.
#include "mutations/ThemeAssets.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>

#include "library/DurableFiles.h"
#include "platform/LowercaseHex.h"

namespace quillet::mutations {

rules::ActiveIconTheme localThemeAssets(const library::IconStorage& storage, const library::LocalIconTheme& theme) {
  // Checked before the library is touched, so an invalid theme causes no icon lookups or image
  // reads.
  if (!theme.isValid()) throw library::LocalLibraryError::invalidTheme();
  rules::ActiveIconTheme active;
  active.id = theme.id;
  active.name = theme.name;
  active.version = std::to_string(theme.version);
  for (const auto& entry : theme.entries) {
    auto icon = storage.iconForStringID(entry.iconStringID);
    // One missing icon or unreadable image abandons the whole conversion: the partly filled theme
    // is local and is dropped by the throw, so callers get either every entry or none.
    if (!icon) throw library::LocalLibraryError::invalidImage(entry.bundleIdentifier);
    auto bytes = storage.readManagedImageData(*icon);
    if (!bytes) throw library::LocalLibraryError::invalidImage(entry.bundleIdentifier);
    rules::ThemeAssignment assignment;
    assignment.id = entry.bundleIdentifier;
    assignment.matcher.value = rules::RuleMatcher::Application{entry.bundleIdentifier};
    // The digest is taken from the bytes just read, not from a stored value;
    // verifyThemeAssetProvenance later hashes the icon's bytes again and compares with it, so an
    // image changed in between is noticed.
    assignment.icon.value =
        rules::RuleIconReference::VerifiedThemeLibraryIcon{icon->stringId, library::sha256HexString(*bytes)};
    assignment.priority = 0;
    active.assignments.push_back(std::move(assignment));
  }
  active.activatedAt = rules::Date::now();
  return active;
}

namespace {

// Reads a whole decimal text with an optional single sign. "+7" and "007" both give 7 and "-3"
// gives -3, while "", "+", "+-5", "7a" and a number beyond 64 bits give none.
std::optional<std::int64_t> catalogVersion(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // std::from_chars accepts a minus but no plus, so only the minus is put back.
  std::string signedText = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

}  // namespace

bool verifyThemeAssetProvenance(const library::IconStorage& storage, const rules::ActiveIconTheme& theme) {
  // Without this test the loops below would run zero times and report an empty theme as verified.
  if (theme.assignments.empty()) return false;
  // This branch compares image bytes only; version, manifest digest and stored provenance are not
  // consulted.
  if (theme.id < 0) {
    for (const auto& assignment : theme.assignments) {
      const auto* reference = std::get_if<rules::RuleIconReference::VerifiedThemeLibraryIcon>(&assignment.icon.value);
      if (!reference) return false;
      auto icon = storage.iconForStringID(reference->stringID);
      if (!icon) return false;
      auto bytes = storage.readManagedImageData(*icon);
      if (!bytes || library::sha256HexString(*bytes) != reference->sha256) return false;
    }
    return true;
  }
  const auto version = catalogVersion(theme.version);
  if (!version || *version < 1) return false;
  if (!theme.assignmentManifestSHA256 || !platform::isLowercaseHexDigest(theme.assignmentManifestSHA256->str())) {
    return false;
  }
  // Icon ID to the digest already verified for it: ten assignments sharing one icon cost one image
  // read, but two that name different digests for it fail. An entry goes in before its checks
  // finish, which is harmless because a failed check ends the function.
  std::map<std::string, std::string> checked;
  for (const auto& assignment : theme.assignments) {
    const auto* reference = std::get_if<rules::RuleIconReference::VerifiedThemeLibraryIcon>(&assignment.icon.value);
    if (!reference || !platform::isLowercaseHexDigest(reference->sha256.str())) return false;
    if (auto it = checked.find(reference->stringID); it != checked.end()) {
      if (it->second != reference->sha256) return false;
      continue;
    }
    checked.emplace(reference->stringID, reference->sha256);
    auto icon = storage.iconForStringID(reference->stringID);
    if (!icon || !icon->themeAssetProvenance) return false;
    const auto& provenance = *icon->themeAssetProvenance;
    // Versions are compared as numbers, so a theme version "+7" matches a stored 7. The theme's
    // own manifest digest was found present above, which makes dereferencing it valid here.
    if (provenance.themeID != theme.id || provenance.assignmentVersion != *version ||
        !provenance.assignmentManifestSHA256 ||
        *provenance.assignmentManifestSHA256 != *theme.assignmentManifestSHA256) {
      return false;
    }
    auto bytes = storage.readManagedImageData(*icon);
    if (!bytes || library::sha256HexString(*bytes) != reference->sha256) return false;
  }
  return true;
}

}  // namespace quillet::mutations
