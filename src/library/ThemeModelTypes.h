#pragma once
// The few rule-model values the library builds and checks: an applied theme with its assignments, each naming a
// library icon and the digest of its image bytes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillet::library {

struct RuleMatcher {
  // The matcher case the library uses: an application by bundle identifier.
  struct Application {
    std::string bundleIdentifier;
    bool operator==(const Application&) const = default;
  };
  std::variant<Application> value;
  bool operator==(const RuleMatcher&) const = default;
};

struct RuleIconReference {
  struct LibraryIcon {
    std::string stringID;
    bool operator==(const LibraryIcon&) const = default;
  };
  struct VerifiedThemeLibraryIcon {
    std::string stringID;
    std::string sha256;
    bool operator==(const VerifiedThemeLibraryIcon&) const = default;
  };
  struct ManagedAsset {
    std::string filename;
    bool operator==(const ManagedAsset&) const = default;
  };
  struct ThemeAsset {
    std::string downloadURL;
    bool operator==(const ThemeAsset&) const = default;
  };
  std::variant<LibraryIcon, VerifiedThemeLibraryIcon, ManagedAsset, ThemeAsset> value;
  bool operator==(const RuleIconReference&) const = default;
};

struct ThemeAssignment {
  std::string id;
  RuleMatcher matcher;
  RuleIconReference icon;
  std::int64_t priority = 0;
};

struct ActiveIconTheme {
  std::int64_t id = 0;
  std::string name;
  std::string version;
  std::optional<std::string> assignmentManifestSHA256;
  std::vector<ThemeAssignment> assignments;
  std::chrono::system_clock::time_point activatedAt;
};

// True as soon as one character lies outside "0"-"9" and "a"-"f"; the empty text answers false.
inline bool stringHasNonLowercaseHexDigit(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return true;
  }
  return false;
}

// A digest text as the library stores and compares it: 64 lower-case hexadecimal characters.
inline bool isWellFormedDigest(std::string_view text) {
  return text.size() == 64 && !stringHasNonLowercaseHexDigit(text);
}

}  // namespace quillet::library
