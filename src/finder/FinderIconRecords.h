#pragma once
// The records of the Finder icon backups and their JSON file format: one file per item holding either the
// saved original icon (a backup record) or the receipt of a completed restore, inside the envelope
// "orvex.Quillet.finder-icon-state". Plain values; no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "finder/FinderIconMetadata.h"
#include "platform/Bytes.h"
#include "rulemodel/RuleModel.h"

namespace quillet::finder {

inline constexpr const char* kFinderIconStateFormat = "orvex.Quillet.finder-icon-state";

struct FinderIconApplicationContext {
  std::string bundleIdentifier;
  rules::ApplicationGenerationFingerprint generation;
  bool operator==(const FinderIconApplicationContext&) const = default;

  // Throws FinderIconBackupStore::StoreError(invalidBackup) when the context is malformed or does not describe
  // the very folder whose identity is given. An absent context is valid.
  static void validate(const std::optional<FinderIconApplicationContext>& context, const FinderItemIdentity& identity);
};

struct FinderIconBackupRecord {
  std::int64_t schemaVersion = 2;
  std::string targetPath;
  FinderItemIdentity identity;
  bool hadCustomIcon = false;
  std::optional<platform::Bytes> originalIconPNG;
  std::optional<FinderIconApplicationContext> applicationContext;
  std::optional<std::string> installedIconPixelSHA256;
  std::optional<bool> pendingApply;
  bool operator==(const FinderIconBackupRecord&) const = default;
};

struct FinderIconRestoreReceipt {
  std::string targetPath;
  FinderItemIdentity identity;
  bool restoredHadCustomIcon = false;
  std::optional<std::string> restoredIconSHA256;
  std::optional<std::string> restoredIconPixelSHA256;
  std::optional<FinderIconApplicationContext> applicationContext;
  bool operator==(const FinderIconRestoreReceipt&) const = default;
};

// The in-memory form of one state file.
struct FinderIconLoadedState {
  std::variant<FinderIconBackupRecord, FinderIconRestoreReceipt> value;
  bool operator==(const FinderIconLoadedState&) const = default;

  bool isBackup() const { return std::holds_alternative<FinderIconBackupRecord>(value); }
  const FinderIconBackupRecord& backup() const { return std::get<FinderIconBackupRecord>(value); }
  const FinderIconRestoreReceipt& receipt() const { return std::get<FinderIconRestoreReceipt>(value); }
  const std::string& targetPath() const;
  const FinderItemIdentity& identity() const;
  const std::optional<FinderIconApplicationContext>& applicationContext() const;
  // The same state with its record's or receipt's target path replaced.
  FinderIconLoadedState retargeted(const std::string& newTargetPath) const;
};

struct FinderIconActiveBackupCandidate {
  std::string targetPath;
  FinderItemIdentity identity;
  bool hadCustomIcon = false;
  std::optional<FinderIconApplicationContext> applicationContext;
  bool operator==(const FinderIconActiveBackupCandidate&) const = default;
};

enum class FinderIconStoredStateKind { backup, completedRestore };

// The envelope as read from a file.
struct FinderIconStoredState {
  std::string format;
  std::int64_t schemaVersion = 2;
  FinderIconStoredStateKind kind = FinderIconStoredStateKind::backup;
  std::optional<FinderIconBackupRecord> backup;
  std::optional<FinderIconRestoreReceipt> completedRestore;
};

struct StoredStateSchemaProbe {
  std::optional<std::string> format;
  std::optional<std::int64_t> schemaVersion;
};

namespace coding {

// Thrown by every decoder for a missing member, a wrong type, an integer out of range or bad Base64.
struct DecodingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

nlohmann::json encode(const FinderItemIdentity& value);
nlohmann::json encode(const FinderIconApplicationContext& value);
nlohmann::json encode(const FinderIconBackupRecord& value);
nlohmann::json encode(const FinderIconRestoreReceipt& value);
// The envelope written today: format tag, schema version 2, the kind and its payload.
nlohmann::json encode(const FinderIconLoadedState& state);

FinderItemIdentity decodeIdentity(const nlohmann::json& j);
FinderIconApplicationContext decodeContext(const nlohmann::json& j);
FinderIconBackupRecord decodeRecord(const nlohmann::json& j);
FinderIconRestoreReceipt decodeReceipt(const nlohmann::json& j);
FinderIconStoredState decodeStoredState(const nlohmann::json& j);
StoredStateSchemaProbe decodeProbe(const nlohmann::json& j);

// Standard Base64 with padding; decoding is strict (no white space, correct padding). The platform's record
// reader's own Base64, under the names the stores that embed bytes in their records use.
std::string base64Encode(platform::ByteView bytes);
std::optional<platform::Bytes> base64Decode(std::string_view text);

}  // namespace coding

bool isHex64(std::string_view text);

}  // namespace quillet::finder
