#pragma once
// The values of the Finder-layer journal: the per-application state record, the pending mutation ticket, the
// ticket payload (also the mutation receipt), the inventory line, and ApplicationFinderLayerFailure with its
// POSIX form. The state file is compact sorted-key JSON, the shared encoder's bytes; the receipt is the same
// form of the payload. Each is written and read from one list of its fields.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/Error.h"

namespace quillet::helper {

inline constexpr const char* kApplicationFinderLayerErrorDomain = "orvex.Quillet.ApplicationFinderLayerStore";
inline constexpr std::size_t kFinderInfoSize = 32;
inline constexpr std::size_t kFinderLayerFileMaximumBytes = 8192;
inline constexpr std::int64_t kFinderLayerSchemaVersion = 3;

class ApplicationFinderLayerFailure final : public std::exception {
 public:
  ApplicationFinderLayerFailure(std::int64_t code, std::string message,
                                std::optional<std::int32_t> underlyingErrno = std::nullopt)
      : code_(code), message_(std::move(message)), underlyingErrno_(underlyingErrno) {}

  // "Could not <operation>: <strerror> (errno <n>)." with the errno attached. Call it straight after the
  // failing system call, before anything that may change errno.
  static ApplicationFinderLayerFailure posixFailure(std::int64_t code, std::string_view operation);
  static ApplicationFinderLayerFailure posixFailure(std::int64_t code, std::string_view operation, int errorNumber);

  std::int64_t code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<std::int32_t>& underlyingErrno() const noexcept { return underlyingErrno_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // Domain "orvex.Quillet.ApplicationFinderLayerStore", this code, NSLocalizedDescription = message and, with an
  // errno, NSUnderlyingError = {domain NSPOSIXErrorDomain, code errno, no user info}.
  platform::Error toError() const;

 private:
  std::int64_t code_;
  std::string message_;
  std::optional<std::int32_t> underlyingErrno_;
};

struct ApplicationFinderLayerIdentity {
  std::uint64_t deviceID = 0;
  std::uint64_t inode = 0;
  std::int64_t birthTimeSeconds = 0;
  std::int64_t birthTimeNanoseconds = 0;
  bool operator==(const ApplicationFinderLayerIdentity&) const = default;
};

enum class ApplicationFinderLayerMutationKind { mask, abort, restore };
std::string_view rawValue(ApplicationFinderLayerMutationKind kind);
std::optional<ApplicationFinderLayerMutationKind> mutationKindFromRaw(std::string_view raw);

struct ApplicationFinderLayerPendingMutation {
  std::string operationKind;
  platform::Bytes nonce;
  std::string targetGenerationIdentifier;
  platform::Bytes expectedFinderInfo;
  platform::Bytes desiredFinderInfo;
  bool operator==(const ApplicationFinderLayerPendingMutation&) const = default;
};

struct ApplicationFinderLayerRecord {
  std::int64_t schemaVersion = kFinderLayerSchemaVersion;
  std::string bundleIdentifier;
  std::string applicationPath;
  std::string targetGenerationIdentifier;
  std::optional<std::string> committedGenerationIdentifier;
  std::optional<std::string> pendingGenerationIdentifier;
  ApplicationFinderLayerIdentity identity;
  platform::Bytes originalFinderInfo;
  platform::Bytes maskedFinderInfo;
  bool pendingMaskConfirmed = false;
  std::optional<ApplicationFinderLayerPendingMutation> pendingMutation;
  bool operator==(const ApplicationFinderLayerRecord&) const = default;
};

struct ApplicationFinderLayerMutationTicketPayload {
  ApplicationFinderLayerMutationKind operationKind = ApplicationFinderLayerMutationKind::mask;
  platform::Bytes nonce;
  std::string bundleIdentifier;
  std::string targetGenerationIdentifier;
  std::string applicationPath;
  std::uint64_t deviceID = 0;
  std::uint64_t inode = 0;
  std::int64_t birthTimeSeconds = 0;
  std::int64_t birthTimeNanoseconds = 0;
  platform::Bytes expectedFinderInfo;
  platform::Bytes desiredFinderInfo;
  bool operator==(const ApplicationFinderLayerMutationTicketPayload&) const = default;
};

struct ApplicationFinderLayerJournalInspection {
  std::string operationIdentifier;
  std::string applicationPath;
  std::optional<std::string> committedGenerationIdentifier;
  std::optional<std::string> pendingGenerationIdentifier;
  bool operator==(const ApplicationFinderLayerJournalInspection&) const = default;
};

// The state file's bytes (sorted keys, compact, "\/", absent optionals left out). No size check here.
platform::Bytes encodeFinderLayerRecord(const ApplicationFinderLayerRecord& record);
// Decodes, upgrades (versions 1 and 2) and accepts a state file; any fault is 111 "The saved application
// Finder icon state is invalid.".
ApplicationFinderLayerRecord decodeFinderLayerRecord(platform::ByteView bytes);
// Upgrade and acceptance of an already decoded record (same failure).
ApplicationFinderLayerRecord upgradeAndAcceptFinderLayerRecord(ApplicationFinderLayerRecord record);

platform::Bytes encodeFinderMutationReceipt(const ApplicationFinderLayerMutationTicketPayload& payload);
// Any decoding fault or a nonce/FinderInfo that is not 32 bytes: 111 "The Finder mutation receipt is invalid.".
ApplicationFinderLayerMutationTicketPayload decodeFinderMutationReceipt(platform::ByteView bytes);

// pending generation, else committed generation, else "".
std::string recomputedTargetGeneration(const ApplicationFinderLayerRecord& record);
ApplicationFinderLayerRecord withApplicationPath(const ApplicationFinderLayerRecord& record, std::string path);
ApplicationFinderLayerRecord withPendingMutation(const ApplicationFinderLayerRecord& record,
                                                 std::optional<ApplicationFinderLayerPendingMutation> mutation,
                                                 std::optional<bool> pendingMaskConfirmed);
// 113 "The root-owned Finder mutation ticket is invalid." for an unknown kind or a field not of 32 bytes.
ApplicationFinderLayerMutationTicketPayload makeMutationTicketPayload(
    const ApplicationFinderLayerRecord& record, const ApplicationFinderLayerPendingMutation& mutation);

bool finderInfoHasCustomIcon(platform::ByteView value);
// Absent equals absent, and equals exactly 32 zero bytes.
bool finderInfoEquals(const std::optional<platform::Bytes>& lhs, const std::optional<platform::Bytes>& rhs);
// The value with only the custom-icon flag (bit 0x04 of byte 8) cleared; other bytes unchanged.
platform::Bytes maskedFinderInfo(platform::ByteView original);

}  // namespace quillet::helper
