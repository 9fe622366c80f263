#include "helper/finderlayer/FinderLayerRecord.h"

#include <cerrno>
#include <cstring>

#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/records/RecordCoding.h"
#include "platform/JsonRecordReader.h"
#include "platform/LowercaseHex.h"

namespace quillet::helper {
namespace {

using platform::json::CodingPath;
using records::RecordDecodeFailure;
using records::optional;
using records::required;

constexpr const char* kInvalidState = "The saved application Finder icon state is invalid.";
constexpr const char* kInvalidReceipt = "The Finder mutation receipt is invalid.";

bool isGeneration(const std::string& text) { return platform::isLowercaseHexDigest(text); }

}  // namespace

ApplicationFinderLayerFailure ApplicationFinderLayerFailure::posixFailure(std::int64_t code,
                                                                          std::string_view operation) {
  const int errorNumber = errno;
  return posixFailure(code, operation, errorNumber);
}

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
  if (underlyingErrno_) {
    error.userInfo[platform::kUnderlyingErrorKey] = {
        {"domain", platform::kPosixErrorDomain}, {"code", *underlyingErrno_}, {"userInfo", nlohmann::json::object()}};
  }
  return error;
}

std::string_view rawValue(ApplicationFinderLayerMutationKind kind) {
  switch (kind) {
    case ApplicationFinderLayerMutationKind::mask:
      return "mask";
    case ApplicationFinderLayerMutationKind::abort:
      return "abort";
    case ApplicationFinderLayerMutationKind::restore:
      return "restore";
  }
  return "mask";
}

std::optional<ApplicationFinderLayerMutationKind> mutationKindFromRaw(std::string_view raw) {
  if (raw == "mask") return ApplicationFinderLayerMutationKind::mask;
  if (raw == "abort") return ApplicationFinderLayerMutationKind::abort;
  if (raw == "restore") return ApplicationFinderLayerMutationKind::restore;
  return std::nullopt;
}

platform::Bytes encodeFinderLayerRecord(const ApplicationFinderLayerRecord& record) {
  nlohmann::json object = nlohmann::json::object();
  object["applicationPath"] = record.applicationPath;
  object["bundleIdentifier"] = record.bundleIdentifier;
  if (record.committedGenerationIdentifier) object["committedGenerationIdentifier"] = *record.committedGenerationIdentifier;
  object["identity"] = {{"birthTimeNanoseconds", record.identity.birthTimeNanoseconds},
                        {"birthTimeSeconds", record.identity.birthTimeSeconds},
                        {"deviceID", record.identity.deviceID},
                        {"inode", record.identity.inode}};
  object["maskedFinderInfo"] = platform::json::base64Encode(record.maskedFinderInfo);
  object["originalFinderInfo"] = platform::json::base64Encode(record.originalFinderInfo);
  if (record.pendingGenerationIdentifier) object["pendingGenerationIdentifier"] = *record.pendingGenerationIdentifier;
  object["pendingMaskConfirmed"] = record.pendingMaskConfirmed;
  if (record.pendingMutation) {
    const auto& mutation = *record.pendingMutation;
    object["pendingMutation"] = {{"desiredFinderInfo", platform::json::base64Encode(mutation.desiredFinderInfo)},
                                 {"expectedFinderInfo", platform::json::base64Encode(mutation.expectedFinderInfo)},
                                 {"nonce", platform::json::base64Encode(mutation.nonce)},
                                 {"operationKind", mutation.operationKind},
                                 {"targetGenerationIdentifier", mutation.targetGenerationIdentifier}};
  }
  object["schemaVersion"] = record.schemaVersion;
  object["targetGenerationIdentifier"] = record.targetGenerationIdentifier;
  return records::encodeRecord(object);
}

// The parts of the state record, read by the platform reader's templates through their types.
void decode(const nlohmann::json& j, const CodingPath& path, ApplicationFinderLayerIdentity& out) {
  platform::json::expectObject(j, path);
  required(j, "deviceID", path, out.deviceID);
  required(j, "inode", path, out.inode);
  required(j, "birthTimeSeconds", path, out.birthTimeSeconds);
  required(j, "birthTimeNanoseconds", path, out.birthTimeNanoseconds);
}

void decode(const nlohmann::json& j, const CodingPath& path, ApplicationFinderLayerPendingMutation& out) {
  platform::json::expectObject(j, path);
  required(j, "operationKind", path, out.operationKind);
  required(j, "nonce", path, out.nonce);
  required(j, "targetGenerationIdentifier", path, out.targetGenerationIdentifier);
  required(j, "expectedFinderInfo", path, out.expectedFinderInfo);
  required(j, "desiredFinderInfo", path, out.desiredFinderInfo);
}

ApplicationFinderLayerRecord decodeFinderLayerRecord(platform::ByteView bytes) {
  ApplicationFinderLayerRecord record;
  try {
    records::readRecord(bytes, [&](const nlohmann::json& object) {
      record.schemaVersion = required<std::int64_t>(object, "schemaVersion");
      record.bundleIdentifier = required<std::string>(object, "bundleIdentifier");
      record.applicationPath = required<std::string>(object, "applicationPath");
      record.targetGenerationIdentifier = required<std::string>(object, "targetGenerationIdentifier");
      record.committedGenerationIdentifier = optional<std::string>(object, "committedGenerationIdentifier");
      record.pendingGenerationIdentifier = optional<std::string>(object, "pendingGenerationIdentifier");
      required(object, "identity", "", record.identity);
      record.originalFinderInfo = required<platform::Bytes>(object, "originalFinderInfo");
      record.maskedFinderInfo = required<platform::Bytes>(object, "maskedFinderInfo");
      record.pendingMaskConfirmed = required<bool>(object, "pendingMaskConfirmed");
      optional(object, "pendingMutation", "", record.pendingMutation);
    });
  } catch (const RecordDecodeFailure&) {
    throw ApplicationFinderLayerFailure(111, kInvalidState);
  }
  return upgradeAndAcceptFinderLayerRecord(std::move(record));
}

ApplicationFinderLayerRecord upgradeAndAcceptFinderLayerRecord(ApplicationFinderLayerRecord record) {
  const ApplicationFinderLayerFailure invalid(111, kInvalidState);
  switch (record.schemaVersion) {
    case 1:
      record.committedGenerationIdentifier.reset();
      record.pendingGenerationIdentifier = record.targetGenerationIdentifier;
      record.pendingMaskConfirmed = false;
      record.pendingMutation.reset();
      break;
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
  record.schemaVersion = kFinderLayerSchemaVersion;
  if (!record.committedGenerationIdentifier && !record.pendingGenerationIdentifier) throw invalid;
  if (record.committedGenerationIdentifier && !isGeneration(*record.committedGenerationIdentifier)) throw invalid;
  if (record.pendingGenerationIdentifier && !isGeneration(*record.pendingGenerationIdentifier)) throw invalid;
  if (record.originalFinderInfo.size() != kFinderInfoSize || record.maskedFinderInfo.size() != kFinderInfoSize) {
    throw invalid;
  }
  if (!finderInfoHasCustomIcon(record.originalFinderInfo) || finderInfoHasCustomIcon(record.maskedFinderInfo)) {
    throw invalid;
  }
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
  nlohmann::json object = {{"operationKind", std::string(rawValue(payload.operationKind))},
                           {"nonce", platform::json::base64Encode(payload.nonce)},
                           {"bundleIdentifier", payload.bundleIdentifier},
                           {"targetGenerationIdentifier", payload.targetGenerationIdentifier},
                           {"applicationPath", payload.applicationPath},
                           {"deviceID", payload.deviceID},
                           {"inode", payload.inode},
                           {"birthTimeSeconds", payload.birthTimeSeconds},
                           {"birthTimeNanoseconds", payload.birthTimeNanoseconds},
                           {"expectedFinderInfo", platform::json::base64Encode(payload.expectedFinderInfo)},
                           {"desiredFinderInfo", platform::json::base64Encode(payload.desiredFinderInfo)}};
  return records::encodeRecord(object);
}

ApplicationFinderLayerMutationTicketPayload decodeFinderMutationReceipt(platform::ByteView bytes) {
  ApplicationFinderLayerMutationTicketPayload payload;
  std::optional<ApplicationFinderLayerMutationKind> kind;
  try {
    records::readRecord(bytes, [&](const nlohmann::json& object) {
      kind = mutationKindFromRaw(required<std::string>(object, "operationKind"));
      payload.nonce = required<platform::Bytes>(object, "nonce");
      payload.bundleIdentifier = required<std::string>(object, "bundleIdentifier");
      payload.targetGenerationIdentifier = required<std::string>(object, "targetGenerationIdentifier");
      payload.applicationPath = required<std::string>(object, "applicationPath");
      payload.deviceID = required<std::uint64_t>(object, "deviceID");
      payload.inode = required<std::uint64_t>(object, "inode");
      payload.birthTimeSeconds = required<std::int64_t>(object, "birthTimeSeconds");
      payload.birthTimeNanoseconds = required<std::int64_t>(object, "birthTimeNanoseconds");
      payload.expectedFinderInfo = required<platform::Bytes>(object, "expectedFinderInfo");
      payload.desiredFinderInfo = required<platform::Bytes>(object, "desiredFinderInfo");
    });
  } catch (const RecordDecodeFailure&) {
    throw ApplicationFinderLayerFailure(111, kInvalidReceipt);
  }
  if (!kind) throw ApplicationFinderLayerFailure(111, kInvalidReceipt);
  payload.operationKind = *kind;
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

ApplicationFinderLayerRecord withApplicationPath(const ApplicationFinderLayerRecord& record, std::string path) {
  ApplicationFinderLayerRecord copy = record;
  copy.applicationPath = std::move(path);
  copy.schemaVersion = kFinderLayerSchemaVersion;
  copy.targetGenerationIdentifier = recomputedTargetGeneration(copy);
  return copy;
}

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

bool finderInfoHasCustomIcon(platform::ByteView value) {
  return value.size() == kFinderInfoSize && (value[8] & 0x04) != 0;
}

bool finderInfoEquals(const std::optional<platform::Bytes>& lhs, const std::optional<platform::Bytes>& rhs) {
  if (!lhs && !rhs) return true;
  if (lhs && rhs) return *lhs == *rhs;
  const platform::Bytes& present = lhs ? *lhs : *rhs;
  if (present.size() != kFinderInfoSize) return false;
  for (auto byte : present) {
    if (byte != 0) return false;
  }
  return true;
}

platform::Bytes maskedFinderInfo(platform::ByteView original) {
  platform::Bytes masked(original.begin(), original.end());
  if (masked.size() > 8) masked[8] = static_cast<std::uint8_t>(masked[8] & 0xFB);
  return masked;
}

}  // namespace quillet::helper
