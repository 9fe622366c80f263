#pragma once
// The values of Icon Rules: targets and their identities, rules, matchers, icon references, themes, item
// overrides, the applied ledger and workspace destinations. Every type is an immutable-by-convention value:
// copied freely, compared structurally, safe to hand between threads.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Bytes.h"
#include "platform/LowercaseHex.h"

namespace quillet::rules {

// Text whose equality is Unicode canonical equivalence (ASCII texts compare by bytes, others by their
// precomposed forms). Converts to std::string wherever a plain string is wanted.
class Text {
 public:
  Text() = default;
  Text(std::string value) : value_(std::move(value)) {}
  Text(const char* value) : value_(value) {}
  Text(std::string_view value) : value_(value) {}
  const std::string& str() const { return value_; }
  operator const std::string&() const { return value_; }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }
  friend bool operator==(const Text& a, const Text& b);

 private:
  std::string value_;
};

// True when the texts are canonically equivalent.
bool canonicallyEqual(std::string_view a, std::string_view b);
// Text order: Unicode scalar values of the canonically composed forms; <0, 0, >0.
int compareText(std::string_view a, std::string_view b);
// A hash that agrees with canonical equivalence.
std::size_t canonicalHash(std::string_view text);

// A date: milliseconds since 1970-01-01 00:00:00 UTC, possibly with a fraction. Compared exactly.
struct Date {
  double millisecondsSince1970 = 0;
  static Date now();
  static Date fromSeconds(double secondsSince1970) { return Date{secondsSince1970 * 1000.0}; }
  auto operator<=>(const Date&) const = default;
};

class UUID {
 public:
  UUID() = default;
  explicit UUID(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}
  static UUID random();
  // 36 characters, 8-4-4-4-12 hexadecimal digits in either case.
  static std::optional<UUID> parse(std::string_view text);
  // Upper-case 8-4-4-4-12 text; its byte order is the order of the 128-bit values.
  std::string string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  auto operator<=>(const UUID&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

using UUIDSet = std::set<UUID>;
bool intersects(const UUIDSet& a, const UUIDSet& b);

// ---- Folder roles, matchers, icon references, roots, rules, themes ----

enum class FolderRole { home, desktop, documents, downloads, applications, userApplications };
inline constexpr std::array<FolderRole, 6> kAllFolderRoles = {FolderRole::home, FolderRole::desktop,
    FolderRole::documents, FolderRole::downloads, FolderRole::applications, FolderRole::userApplications};
std::string_view rawValue(FolderRole role);
std::optional<FolderRole> folderRoleFromRawValue(std::string_view text);

enum class RuleTraversal { immediate, recursive };
std::string_view rawValue(RuleTraversal traversal);
std::optional<RuleTraversal> ruleTraversalFromRawValue(std::string_view text);

struct RuleMatcher {
  struct Application {
    Text bundleIdentifier;
    bool operator==(const Application&) const = default;
  };
  struct ContentType {
    Text identifier;
    std::optional<Text> extensionFallback;
    bool operator==(const ContentType&) const = default;
  };
  struct AllFolders {
    bool operator==(const AllFolders&) const = default;
  };
  struct FolderName {
    Text normalizedName;
    bool operator==(const FolderName&) const = default;
  };
  struct FolderRoleCase {
    FolderRole role = FolderRole::home;
    bool operator==(const FolderRoleCase&) const = default;
  };
  std::variant<Application, ContentType, AllFolders, FolderName, FolderRoleCase> value;

  static RuleMatcher application(Text bundleIdentifier) { return {Application{std::move(bundleIdentifier)}}; }
  static RuleMatcher contentType(Text identifier, std::optional<Text> fallback = std::nullopt) {
    return {ContentType{std::move(identifier), std::move(fallback)}};
  }
  static RuleMatcher allFolders() { return {AllFolders{}}; }
  static RuleMatcher folderName(Text name) { return {FolderName{std::move(name)}}; }
  static RuleMatcher folderRole(FolderRole role) { return {FolderRoleCase{role}}; }
  bool isAllFolders() const { return std::holds_alternative<AllFolders>(value); }
  // Throws the appearance document's invalidSnapshot error when the payload is not acceptable.
  void isValid() const;
  bool operator==(const RuleMatcher&) const = default;
};

struct RuleIconReference {
  struct LibraryIcon {
    Text stringID;
    bool operator==(const LibraryIcon&) const = default;
  };
  struct VerifiedThemeLibraryIcon {
    Text stringID;
    Text sha256;
    bool operator==(const VerifiedThemeLibraryIcon&) const = default;
  };
  struct ManagedAsset {
    Text filename;
    Text sha256;
    bool operator==(const ManagedAsset&) const = default;
  };
  struct ThemeAsset {
    std::int64_t themeID = 0;
    Text themeVersion;
    std::int64_t iconID = 0;
    Text remoteURL;
    std::optional<Text> localFilename;
    std::optional<Text> sha256;
    bool operator==(const ThemeAsset&) const = default;
  };
  std::variant<LibraryIcon, VerifiedThemeLibraryIcon, ManagedAsset, ThemeAsset> value;

  static RuleIconReference libraryIcon(Text id) { return {LibraryIcon{std::move(id)}}; }
  static RuleIconReference managedAsset(Text filename, Text sha256) {
    return {ManagedAsset{std::move(filename), std::move(sha256)}};
  }
  // A managed image of the legacy form: "legacy-" + the first 20 digits of its lower-cased digest + ".png".
  bool isLegacyManagedAsset() const;
  bool operator==(const RuleIconReference&) const = default;
};

struct RuleRoot {
  UUID id;
  Text displayName;
  Text path;
  std::optional<platform::Bytes> bookmarkData;
  bool includesHiddenItems = false;
  std::optional<RuleTraversal> traversal;
  bool operator==(const RuleRoot&) const = default;
};

// The user-facing text of a root whose bookmark is stale.
inline constexpr const char* kStaleBookmarkDescription = "This rule location needs to be selected again.";

struct IconRule {
  UUID id;
  RuleMatcher matcher;
  RuleIconReference icon;
  UUIDSet scopeIDs;
  std::optional<std::vector<RuleRoot>> locations;
  bool isEnabled = true;
  Date createdAt;
  Date modifiedAt;
  bool operator==(const IconRule&) const = default;
};

struct ThemeAssignment {
  Text id;
  RuleMatcher matcher;
  RuleIconReference icon;
  std::int64_t priority = 0;
  bool operator==(const ThemeAssignment&) const = default;
};

struct ActiveIconTheme {
  std::int64_t id = 0;
  Text name;
  Text version;
  std::optional<Text> assignmentManifestSHA256;
  std::vector<ThemeAssignment> assignments;
  Date activatedAt;
  // Keeps only the application assignments; no theme at all when none remains.
  std::optional<ActiveIconTheme> normalizedForStorage() const;
  bool operator==(const ActiveIconTheme&) const = default;
};

// ---- Targets and identities ----

struct RuleTargetIdentity {
  struct Application {
    Text bundleIdentifier;
    bool operator==(const Application&) const = default;
  };
  struct FileSystem {
    std::uint64_t deviceID = 0;
    std::uint64_t inode = 0;
    std::int64_t birthTimeSeconds = 0;
    std::int64_t birthTimeNanoseconds = 0;
    std::uint32_t fileType = 0;
    bool operator==(const FileSystem&) const = default;
  };
  std::variant<Application, FileSystem> value;

  static RuleTargetIdentity application(Text bundleIdentifier) { return {Application{std::move(bundleIdentifier)}}; }
  static RuleTargetIdentity fileSystem(std::uint64_t device, std::uint64_t inode, std::int64_t birthSeconds,
                                       std::int64_t birthNanoseconds, std::uint32_t fileType) {
    return {FileSystem{device, inode, birthSeconds, birthNanoseconds, fileType}};
  }
  bool isApplication() const { return std::holds_alternative<Application>(value); }
  const Application* application() const { return std::get_if<Application>(&value); }
  // "app:" + bundle identifier, or "fs:" + device:inode:birth seconds:birth nanoseconds:file type.
  std::string stableKey() const;
  bool operator==(const RuleTargetIdentity&) const = default;
};

// The stable key of an identity (RuleTargetIdentity::stableKey, which is made by it) written into storage of its
// own: a file-system identity's key always fits in it, so keys compared one after another are made without
// allocating.
class StableKeyText final {
 public:
  explicit StableKeyText(const RuleTargetIdentity& identity);
  StableKeyText(const StableKeyText&) = delete;
  StableKeyText& operator=(const StableKeyText&) = delete;
  std::string_view view() const { return long_.empty() ? std::string_view(buffer_, size_) : std::string_view(long_); }

 private:
  char buffer_[112];
  std::size_t size_ = 0;
  std::string long_;  // a key longer than the buffer (an application's long bundle identifier)
};

struct RuleTargetIdentityHash {
  std::size_t operator()(const RuleTargetIdentity& identity) const;
};

struct RuleTargetKind {
  struct Application {
    Text bundleIdentifier;
    Text displayName;
    bool operator==(const Application&) const = default;
  };
  struct File {
    std::optional<Text> contentTypeIdentifier;
    Text filenameExtension;
    bool operator==(const File&) const = default;
  };
  struct Folder {
    Text normalizedName;
    std::optional<FolderRole> role;
    bool operator==(const Folder&) const = default;
  };
  std::variant<Application, File, Folder> value;
  const Application* application() const { return std::get_if<Application>(&value); }
  bool operator==(const RuleTargetKind&) const = default;
};

struct ApplicationGenerationFingerprint {
  std::uint64_t deviceID = 0;
  std::uint64_t inode = 0;
  std::int64_t birthTimeSeconds = 0;
  std::int64_t birthTimeNanoseconds = 0;
  std::uint64_t infoPlistDeviceID = 0;
  std::uint64_t infoPlistInode = 0;
  std::int64_t infoPlistModificationTimeSeconds = 0;
  std::int64_t infoPlistModificationTimeNanoseconds = 0;
  Text versionMetadataSHA256;
  bool isValid() const;
  bool operator==(const ApplicationGenerationFingerprint&) const = default;
};

struct RuleTarget {
  RuleTargetIdentity identity;
  std::string url;  // the standardized absolute path of the item (a file URL's path)
  RuleTargetKind kind;
  UUIDSet scopeIDs;
  std::optional<ApplicationGenerationFingerprint> applicationGenerationFingerprint;

  // The order of target lists: the Finder's order of paths when they differ, the NFC bytes of the paths when
  // that order ties, the stable key of the identity when the paths are equal.
  static bool isOrderedBefore(const RuleTarget& a, const RuleTarget& b);
  // Sorts a list into that order, collating and composing each path once instead of in every comparison.
  static void sortList(std::vector<RuleTarget>& targets);
  bool operator==(const RuleTarget& other) const;
};

// ---- Resolution results, overrides, the ledger ----

struct ResolvedRuleSource {
  struct ItemOverride {
    bool operator==(const ItemOverride&) const = default;
  };
  struct UserRule {
    UUID id;
    bool operator==(const UserRule&) const = default;
  };
  struct Theme {
    std::int64_t themeID = 0;
    Text version;
    Text assignmentID;
    bool operator==(const Theme&) const = default;
  };
  std::variant<ItemOverride, UserRule, Theme> value;
  bool isItemOverride() const { return std::holds_alternative<ItemOverride>(value); }
  bool operator==(const ResolvedRuleSource&) const = default;
};

struct ResolvedIconAssignment {
  ResolvedRuleSource source;
  RuleIconReference icon;
  bool operator==(const ResolvedIconAssignment&) const = default;
};

struct ItemIconOverride {
  RuleTargetIdentity targetIdentity;
  Text pathHint;
  RuleIconReference icon;
  Date modifiedAt;
  // Path hints in text order, then stable keys.
  static bool isOrderedBefore(const ItemIconOverride& a, const ItemIconOverride& b);
  bool operator==(const ItemIconOverride&) const = default;
};

struct AppliedTargetStatus {
  struct Active {
    bool operator==(const Active&) const = default;
  };
  struct PendingApply {
    bool operator==(const PendingApply&) const = default;
  };
  struct Quarantined {
    Text message;
    bool operator==(const Quarantined&) const = default;
  };
  struct Failed {
    Text message;
    bool operator==(const Failed&) const = default;
  };
  struct Unavailable {
    Text message;
    bool operator==(const Unavailable&) const = default;
  };
  std::variant<Active, PendingApply, Quarantined, Failed, Unavailable> value;
  static AppliedTargetStatus active() { return {Active{}}; }
  static AppliedTargetStatus pendingApply() { return {PendingApply{}}; }
  static AppliedTargetStatus quarantined(Text message) { return {Quarantined{std::move(message)}}; }
  static AppliedTargetStatus failed(Text message) { return {Failed{std::move(message)}}; }
  static AppliedTargetStatus unavailable(Text message) { return {Unavailable{std::move(message)}}; }
  bool isActive() const { return std::holds_alternative<Active>(value); }
  bool isPendingApply() const { return std::holds_alternative<PendingApply>(value); }
  bool operator==(const AppliedTargetStatus&) const = default;
};

struct AppliedTargetRecord {
  RuleTargetIdentity targetIdentity;
  Text pathHint;
  RuleTargetKind targetKind;
  ResolvedRuleSource source;
  RuleIconReference icon;
  AppliedTargetStatus status;
  Date updatedAt;
  std::optional<ApplicationGenerationFingerprint> applicationGenerationFingerprint;
  std::optional<std::uint64_t> satisfiedApplicationReapplyRequestGeneration;
  std::optional<Text> iconServicesIndexEpoch;
  // Stable keys of the identities in text order.
  static bool isOrderedBefore(const AppliedTargetRecord& a, const AppliedTargetRecord& b);
  bool operator==(const AppliedTargetRecord&) const = default;
};

// Pairs a target with the icon about to be applied; never stored.
struct UpcomingIconApplication {
  RuleIconReference icon;
  RuleTarget target;
};

// ---- Workspace destinations ----

enum class AppearanceDestination { rules };
inline constexpr std::array<AppearanceDestination, 1> kAllAppearanceDestinations = {AppearanceDestination::rules};
std::string_view rawValue(AppearanceDestination destination);
std::optional<AppearanceDestination> appearanceDestinationFromRawValue(std::string_view text);

struct WorkspaceDestination {
  struct Location {
    Text text;
    bool operator==(const Location&) const = default;
  };
  struct Appearance {
    AppearanceDestination destination = AppearanceDestination::rules;
    bool operator==(const Appearance&) const = default;
  };
  std::variant<Location, Appearance> value;
  static WorkspaceDestination location(Text text) { return {Location{std::move(text)}}; }
  static WorkspaceDestination appearance() { return {Appearance{}}; }
  // The hasher input: discriminator, then the location's text or the raw value "rules".
  std::pair<int, std::string> hashInput() const;
  bool operator==(const WorkspaceDestination&) const = default;
};

struct WorkspaceDestinationHash {
  std::size_t operator()(const WorkspaceDestination& destination) const;
};

// ---- Text checks ----

// True when the text holds a scalar outside "0"-"9" and "a"-"f"; false for the empty text.
inline bool stringHasNonLowercaseHexDigit(std::string_view text) { return platform::containsNonLowercaseHexDigit(text); }
bool substringContainsNonLowercaseHexDigit(std::string_view text, std::size_t offset, std::size_t length);
// True when a byte is outside "A"-"Z", "a"-"z", "0"-"9", "-", "." and "_"; false for the empty text.
bool containsNonIdentifierCharacter(std::string_view text);
// True when a byte is outside "-", "." and "0"-"9"; false for the empty text.
bool containsNonEpochCharacter(std::string_view text);

}  // namespace quillet::rules

template <>
struct std::hash<quillet::rules::UUID> {
  std::size_t operator()(const quillet::rules::UUID& uuid) const noexcept;
};
