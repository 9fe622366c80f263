/*
 * Converts the saved state record and the mutation receipt to JSON bytes and back, and refuses
 * values that do not have the expected shape. Encoding walks a record's describeFields list, and
 * decoding walks the same list before the value checks run. A state record also passes through
 * upgradeAndAcceptFinderLayerRecord, which brings versions 1 and 2 to the current form, so code
 * after it handles one shape. The with… helpers change a copy and recompute its target generation,
 * and makeMutationTicketPayload joins a record with its pending mutation into the ticket handed
 * out. Nothing here touches the disk or keeps shared state.
 */
#include "helper/finderlayer/FinderLayerRecord.h"

#include <cerrno>
#include <cstring>

#include "contract/HelperWireRecords.h"
#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/records/RecordCoding.h"
#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"
#include "platform/LowercaseHex.h"

namespace quillet::helper {
namespace {

using platform::json::CodingPath;
using platform::json::FieldsOf;
using records::RecordDecodeFailure;

constexpr const char* kInvalidState = "The saved application Finder icon state is invalid.";
constexpr const char* kInvalidReceipt = "The Finder mutation receipt is invalid.";

bool isGeneration(const std::string& text) { return platform::isLowercaseHexDigest(text); }

// The file identity's fields, which the state record holds as its own object and the receipt among its own.
template <class Holder, class Field>
void describeFileIdentity(Holder& holder, Field& field) {
  // The quoted names are the keys in stored files, so renaming one breaks the match with files
  // already written. Holder may be const for writing or mutable for reading.
  field("deviceID", holder.deviceID);
  field("inode", holder.inode);
  field("birthTimeSeconds", holder.birthTimeSeconds);
  field("birthTimeNanoseconds", holder.birthTimeNanoseconds);
}

// The receipt's operation kind, stored as its raw value; another text does not read.
struct MutationKindText {
  // Both toJson and write take their text from rawValue, so the two encodings of a kind agree.
  static nlohmann::json toJson(ApplicationFinderLayerMutationKind kind) { return std::string(rawValue(kind)); }
  static void write(platform::json::TextWriter& out, ApplicationFinderLayerMutationKind kind) {
    out.string(rawValue(kind));
  }
  // Reads the text into a local first, so `out` changes only once the kind is known. The
  // dereference below relies on dataCorrupted not returning.
  static void decode(const nlohmann::json& j, const CodingPath& path, ApplicationFinderLayerMutationKind& out) {
    std::string raw;
    platform::json::decode(j, path, raw);
    const auto kind = mutationKindFromRaw(raw);
    if (!kind) platform::json::dataCorrupted(path, "Not a Finder mutation kind.");
    out = *kind;
  }
};

}  // namespace

ApplicationFinderLayerFailure ApplicationFinderLayerFailure::posixFailure(std::int64_t code,
                                                                          std::string_view operation) {
  // Copied before anything else runs, because building the message may itself change errno.
  const int errorNumber = errno;
  return posixFailure(code, operation, errorNumber);
}

// Only the message text is borrowed from the icon-cache failure; the code and errno are stored
// again in this store's own type, so callers catch one exception type.
ApplicationFinderLayerFailure ApplicationFinderLayerFailure::posixFailure(std::int64_t code,
                                                                          std::string_view operation,
                                                                          int errorNumber) {
  // The daemon's one POSIX message form, shared with the icon-cache store.
  return ApplicationFinderLayerFailure(
      code, IconCacheStoreFailure::posixFailure(code, operation, errorNumber).message(), errorNumber);
}

platform::Error ApplicationFinderLayerFailure::toError() const {
  platform::Error error;
  error.domain = kApplicationFinderLayerErrorDomain;
  error.code = code_;
  error.description = message_;
  error.userInfo = nlohmann::json::object();
  error.userInfo[platform::kLocalizedDescriptionKey] = message_;
  // A refusal that no system call caused, such as the 111 for a bad record, carries no errno and
  // so gets no underlying error.
  if (underlyingErrno_) {
    error.userInfo[platform::kUnderlyingErrorKey] = {
        {"domain", platform::kPosixErrorDomain}, {"code", *underlyingErrno_}, {"userInfo", nlohmann::json::object()}};
  }
  return error;
}

// These texts are stored in the journal and the receipt, and mutationKindFromRaw must stay the
// exact inverse. A new kind needs an entry in both.
std::string_view rawValue(ApplicationFinderLayerMutationKind kind) {
  switch (kind) {
    case ApplicationFinderLayerMutationKind::mask:
      return "mask";
    case ApplicationFinderLayerMutationKind::abort:
      return "abort";
    case ApplicationFinderLayerMutationKind::restore:
      return "restore";
  }
  // Reached only by a value outside the three enumerators; it gives the function a result on that
  // path too.
  return "mask";
}

// The match is exact and case-sensitive: "Mask" gives nullopt. Callers turn nullopt into their own
// failure, 111 when accepting a record and 113 when making a ticket.
std::optional<ApplicationFinderLayerMutationKind> mutationKindFromRaw(std::string_view raw) {
  if (raw == "mask") return ApplicationFinderLayerMutationKind::mask;
  if (raw == "abort") return ApplicationFinderLayerMutationKind::abort;
  if (raw == "restore") return ApplicationFinderLayerMutationKind::restore;
  return std::nullopt;
}

// The fields of each record, once, in the order its reader checks them; its writer and reader both walk the list.
template <FieldsOf<ApplicationFinderLayerIdentity> Self, class Field>
void describeFields(Self& identity, Field&& field) {
  describeFileIdentity(identity, field);
}

template <FieldsOf<ApplicationFinderLayerPendingMutation> Self, class Field>
void describeFields(Self& mutation, Field&& field) {
  // Kept as plain text here, unlike in the receipt, so an unknown kind still decodes and is
  // refused later by upgradeAndAcceptFinderLayerRecord.
  field("operationKind", mutation.operationKind);
  field("nonce", mutation.nonce);
  field("targetGenerationIdentifier", mutation.targetGenerationIdentifier);
  field("expectedFinderInfo", mutation.expectedFinderInfo);
  field("desiredFinderInfo", mutation.desiredFinderInfo);
}

template <FieldsOf<ApplicationFinderLayerRecord> Self, class Field>
void describeFields(Self& record, Field&& field) {
  field("schemaVersion", record.schemaVersion);
  field("bundleIdentifier", record.bundleIdentifier);
  field("applicationPath", record.applicationPath);
  field("targetGenerationIdentifier", record.targetGenerationIdentifier);
  field("committedGenerationIdentifier", record.committedGenerationIdentifier);
  field("pendingGenerationIdentifier", record.pendingGenerationIdentifier);
  // The identity and the pending mutation are nested objects, described by their own overloads
  // above.
  field("identity", record.identity);
  field("originalFinderInfo", record.originalFinderInfo);
  field("maskedFinderInfo", record.maskedFinderInfo);
  field("pendingMaskConfirmed", record.pendingMaskConfirmed);
  field("pendingMutation", record.pendingMutation);
}

// The receipt is the mutation ticket the daemon handed out, kept as a JSON record: the ticket's field list, with
// the operation kind as its raw value and the identity's numbers as they are.
template <FieldsOf<ApplicationFinderLayerMutationTicketPayload> Self, class Field>
void describeFields(Self& payload, Field&& field) {
  contract::describeMutationTicketFields(payload, field, MutationKindText{}, contract::Unshaped{});
}

platform::Bytes encodeFinderLayerRecord(const ApplicationFinderLayerRecord& record) {
  return records::encodeFields(record);
}

// Only decoding faults are translated here. The acceptance step stands outside the try because it
// already throws the same 111 itself.
ApplicationFinderLayerRecord decodeFinderLayerRecord(platform::ByteView bytes) {
  ApplicationFinderLayerRecord record;
  try {
    records::readFields(bytes, record);
  } catch (const RecordDecodeFailure&) {
    throw ApplicationFinderLayerFailure(111, kInvalidState);
  }
  return upgradeAndAcceptFinderLayerRecord(std::move(record));
}

// Upgrades first and checks afterwards, so the rules below apply equally to old and new records.
// The record is taken by value, and the caller's own copy and the file on disk stay as they were.
ApplicationFinderLayerRecord upgradeAndAcceptFinderLayerRecord(ApplicationFinderLayerRecord record) {
  const ApplicationFinderLayerFailure invalid(111, kInvalidState);
  switch (record.schemaVersion) {
    // Version 1 is read through its target generation alone, which becomes an unconfirmed pending
    // one. A record with target G comes out with no committed generation, pending G,
    // pendingMaskConfirmed false and no mutation.
    case 1:
      record.committedGenerationIdentifier.reset();
      record.pendingGenerationIdentifier = record.targetGenerationIdentifier;
      record.pendingMaskConfirmed = false;
      record.pendingMutation.reset();
      break;
    // Version 2 keeps its committed and pending generations, and the target is derived from them:
    // committed A with pending B gives B. With neither, the target is empty and the check below
    // refuses the record.
    case 2:
      record.targetGenerationIdentifier = recomputedTargetGeneration(record);
      record.pendingMaskConfirmed = false;
      record.pendingMutation.reset();
      break;
    case 3:
      break;
    default:
      throw invalid;
  }
  // Set for upgraded records too, so the next publication writes the current version.
  record.schemaVersion = kFinderLayerSchemaVersion;
  if (!record.committedGenerationIdentifier && !record.pendingGenerationIdentifier) throw invalid;
  if (record.committedGenerationIdentifier && !isGeneration(*record.committedGenerationIdentifier)) throw invalid;
  if (record.pendingGenerationIdentifier && !isGeneration(*record.pendingGenerationIdentifier)) throw invalid;
  // The sizes must be checked before the flags: finderInfoHasCustomIcon answers false for a wrong
  // size, which would let a short masked value through the next test.
  if (record.originalFinderInfo.size() != kFinderInfoSize || record.maskedFinderInfo.size() != kFinderInfoSize) {
    throw invalid;
  }
  // A record exists to hide a custom icon, so the original must carry the flag and the masked
  // value must lack it.
  if (!finderInfoHasCustomIcon(record.originalFinderInfo) || finderInfoHasCustomIcon(record.maskedFinderInfo)) {
    throw invalid;
  }
  // This checks shape alone: a known kind, a 32-byte nonce, a 64-character generation and two
  // FinderInfo values of full size. Whether the mutation fits the record's generations is decided
  // when its ticket is confirmed.
  if (record.pendingMutation) {
    const auto& mutation = *record.pendingMutation;
    if (!mutationKindFromRaw(mutation.operationKind) || mutation.nonce.size() != 32 ||
        mutation.targetGenerationIdentifier.size() != 64 || mutation.expectedFinderInfo.size() != kFinderInfoSize ||
        mutation.desiredFinderInfo.size() != kFinderInfoSize) {
      throw invalid;
    }
  }
  return record;
}

platform::Bytes encodeFinderMutationReceipt(const ApplicationFinderLayerMutationTicketPayload& payload) {
  return records::encodeFields(payload);
}

ApplicationFinderLayerMutationTicketPayload decodeFinderMutationReceipt(platform::ByteView bytes) {
  ApplicationFinderLayerMutationTicketPayload payload;
  try {
    records::readFields(bytes, payload);
  } catch (const RecordDecodeFailure&) {
    throw ApplicationFinderLayerFailure(111, kInvalidReceipt);
  }
  // The kind needs no check here, since MutationKindText already refused an unknown one while
  // decoding.
  if (payload.nonce.size() != 32 || payload.expectedFinderInfo.size() != kFinderInfoSize ||
      payload.desiredFinderInfo.size() != kFinderInfoSize) {
    throw ApplicationFinderLayerFailure(111, kInvalidReceipt);
  }
  return payload;
}

std::string recomputedTargetGeneration(const ApplicationFinderLayerRecord& record) {
  if (record.pendingGenerationIdentifier) return *record.pendingGenerationIdentifier;
  if (record.committedGenerationIdentifier) return *record.committedGenerationIdentifier;
  return std::string();
}

// The identity and any pending mutation are kept. A ticket issued before the move therefore no
// longer matches, because confirmation compares paths, while a repeated begin can rebuild it with
// the new path and the same nonce.
ApplicationFinderLayerRecord withApplicationPath(const ApplicationFinderLayerRecord& record, std::string path) {
  ApplicationFinderLayerRecord copy = record;
  copy.applicationPath = std::move(path);
  copy.schemaVersion = kFinderLayerSchemaVersion;
  copy.targetGenerationIdentifier = recomputedTargetGeneration(copy);
  return copy;
}

// The two optionals differ in meaning: an absent mutation clears the stored one, while an absent
// pendingMaskConfirmed leaves the stored flag as it is.
ApplicationFinderLayerRecord withPendingMutation(const ApplicationFinderLayerRecord& record,
                                                 std::optional<ApplicationFinderLayerPendingMutation> mutation,
                                                 std::optional<bool> pendingMaskConfirmed) {
  ApplicationFinderLayerRecord copy = record;
  copy.pendingMutation = std::move(mutation);
  if (pendingMaskConfirmed) copy.pendingMaskConfirmed = *pendingMaskConfirmed;
  copy.schemaVersion = kFinderLayerSchemaVersion;
  copy.targetGenerationIdentifier = recomputedTargetGeneration(copy);
  return copy;
}

ApplicationFinderLayerMutationTicketPayload makeMutationTicketPayload(
    const ApplicationFinderLayerRecord& record, const ApplicationFinderLayerPendingMutation& mutation) {
  const ApplicationFinderLayerFailure invalid(113, "The root-owned Finder mutation ticket is invalid.");
  const auto kind = mutationKindFromRaw(mutation.operationKind);
  if (!kind) throw invalid;
  if (mutation.nonce.size() != 32 || mutation.expectedFinderInfo.size() != kFinderInfoSize ||
      mutation.desiredFinderInfo.size() != kFinderInfoSize) {
    throw invalid;
  }
  ApplicationFinderLayerMutationTicketPayload payload;
  payload.operationKind = *kind;
  payload.nonce = mutation.nonce;
  payload.bundleIdentifier = record.bundleIdentifier;
  // Taken from the mutation, not from the record's own target, so the ticket names the generation
  // it was issued for.
  payload.targetGenerationIdentifier = mutation.targetGenerationIdentifier;
  payload.applicationPath = record.applicationPath;
  payload.deviceID = record.identity.deviceID;
  payload.inode = record.identity.inode;
  payload.birthTimeSeconds = record.identity.birthTimeSeconds;
  payload.birthTimeNanoseconds = record.identity.birthTimeNanoseconds;
  payload.expectedFinderInfo = mutation.expectedFinderInfo;
  payload.desiredFinderInfo = mutation.desiredFinderInfo;
  return payload;
}

// The size is tested first, so byte 8 is read only from a full value. Byte 8 of 0x24 gives true,
// 0x20 gives false.
bool finderInfoHasCustomIcon(platform::ByteView value) {
  return value.size() == kFinderInfoSize && (value[8] & 0x04) != 0;
}

bool finderInfoEquals(const std::optional<platform::Bytes>& lhs, const std::optional<platform::Bytes>& rhs) {
  if (!lhs && !rhs) return true;
  if (lhs && rhs) return *lhs == *rhs;
  // Exactly one side is present from here on. An empty byte string counts as present and so does
  // not equal an absent value.
  const platform::Bytes& present = lhs ? *lhs : *rhs;
  if (present.size() != kFinderInfoSize) return false;
  for (auto byte : present) {
    if (byte != 0) return false;
  }
  return true;
}

// 0xFB is every bit but 0x04, so byte 8 of 0x24 becomes 0x20. A value of eight bytes or fewer has
// no such byte and is returned unchanged.
platform::Bytes maskedFinderInfo(platform::ByteView original) {
  platform::Bytes masked(original.begin(), original.end());
  if (masked.size() > 8) masked[8] = static_cast<std::uint8_t>(masked[8] & 0xFB);
  return masked;
}

}  // namespace quillet::helper
