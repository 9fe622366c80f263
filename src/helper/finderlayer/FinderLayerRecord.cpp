#include "helper/finderlayer/FinderLayerRecord.h"

#include <cerrno>
#include <cstring>

#include <openssl/evp.h>

#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/records/RecordCoding.h"
#include "platform/Json.h"
#include "platform/LowercaseHex.h"

namespace quillet::helper {
namespace {

using records::RecordDecodeFailure;

constexpr const char* kInvalidState = "The saved application Finder icon state is invalid.";
constexpr const char* kInvalidReceipt = "The Finder mutation receipt is invalid.";

std::uint64_t requireUnsigned(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = platform::json::member(object, key);
  if (value == nullptr) throw RecordDecodeFailure{};
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto signedValue = value->get<std::int64_t>();
    if (signedValue < 0) throw RecordDecodeFailure{};
    return static_cast<std::uint64_t>(signedValue);
  }
  throw RecordDecodeFailure{};
}

bool requireBool(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = platform::json::member(object, key);
  if (value == nullptr || !value->is_boolean()) throw RecordDecodeFailure{};
  return value->get<bool>();
}

platform::Bytes requireData(const nlohmann::json& object, std::string_view key) {
  auto decoded = finderLayerBase64Decode(records::requireString(object, key));
  if (!decoded) throw RecordDecodeFailure{};
  return *decoded;
}

const nlohmann::json& requireObject(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = platform::json::member(object, key);
  if (value == nullptr || !value->is_object()) throw RecordDecodeFailure{};
  return *value;
}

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

std::string finderLayerBase64Encode(platform::ByteView bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (!bytes.empty()) {
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
  }
  return out;
}

std::optional<platform::Bytes> finderLayerBase64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/';
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;  // padding only in the last two places
      ++padding;
    } else if (!alphabet || padding != 0) {
      return std::nullopt;
    }
  }
  if (text.empty()) return platform::Bytes{};
  platform::Bytes out(text.size() / 4 * 3);
  const int decoded = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0 || static_cast<std::size_t>(decoded) < padding) return std::nullopt;
  out.resize(static_cast<std::size_t>(decoded) - padding);
  return out;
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
  object["maskedFinderInfo"] = finderLayerBase64Encode(record.maskedFinderInfo);
  object["originalFinderInfo"] = finderLayerBase64Encode(record.originalFinderInfo);
  if (record.pendingGenerationIdentifier) object["pendingGenerationIdentifier"] = *record.pendingGenerationIdentifier;
  object["pendingMaskConfirmed"] = record.pendingMaskConfirmed;
  if (record.pendingMutation) {
    const auto& mutation = *record.pendingMutation;
    object["pendingMutation"] = {{"desiredFinderInfo", finderLayerBase64Encode(mutation.desiredFinderInfo)},
                                 {"expectedFinderInfo", finderLayerBase64Encode(mutation.expectedFinderInfo)},
                                 {"nonce", finderLayerBase64Encode(mutation.nonce)},
                                 {"operationKind", mutation.operationKind},
                                 {"targetGenerationIdentifier", mutation.targetGenerationIdentifier}};
  }
  object["schemaVersion"] = record.schemaVersion;
  object["targetGenerationIdentifier"] = record.targetGenerationIdentifier;
  return records::encodeRecord(object);
}

ApplicationFinderLayerRecord decodeFinderLayerRecord(platform::ByteView bytes) {
  ApplicationFinderLayerRecord record;
  try {
    const nlohmann::json object = records::parseRecordObject(bytes);
    record.schemaVersion = records::requireInteger(object, "schemaVersion");
    record.bundleIdentifier = records::requireString(object, "bundleIdentifier");
    record.applicationPath = records::requireString(object, "applicationPath");
    record.targetGenerationIdentifier = records::requireString(object, "targetGenerationIdentifier");
    record.committedGenerationIdentifier = records::optionalString(object, "committedGenerationIdentifier");
    record.pendingGenerationIdentifier = records::optionalString(object, "pendingGenerationIdentifier");
    const nlohmann::json& identity = requireObject(object, "identity");
    record.identity.deviceID = requireUnsigned(identity, "deviceID");
    record.identity.inode = requireUnsigned(identity, "inode");
    record.identity.birthTimeSeconds = records::requireInteger(identity, "birthTimeSeconds");
    record.identity.birthTimeNanoseconds = records::requireInteger(identity, "birthTimeNanoseconds");
    record.originalFinderInfo = requireData(object, "originalFinderInfo");
    record.maskedFinderInfo = requireData(object, "maskedFinderInfo");
    record.pendingMaskConfirmed = requireBool(object, "pendingMaskConfirmed");
    if (const nlohmann::json* mutation = platform::json::member(object, "pendingMutation")) {
      if (!mutation->is_object()) throw RecordDecodeFailure{};
      ApplicationFinderLayerPendingMutation pending;
      pending.operationKind = records::requireString(*mutation, "operationKind");
      pending.nonce = requireData(*mutation, "nonce");
      pending.targetGenerationIdentifier = records::requireString(*mutation, "targetGenerationIdentifier");
      pending.expectedFinderInfo = requireData(*mutation, "expectedFinderInfo");
      pending.desiredFinderInfo = requireData(*mutation, "desiredFinderInfo");
      record.pendingMutation = std::move(pending);
    }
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
                           {"nonce", finderLayerBase64Encode(payload.nonce)},
                           {"bundleIdentifier", payload.bundleIdentifier},
                           {"targetGenerationIdentifier", payload.targetGenerationIdentifier},
                           {"applicationPath", payload.applicationPath},
                           {"deviceID", payload.deviceID},
                           {"inode", payload.inode},
                           {"birthTimeSeconds", payload.birthTimeSeconds},
                           {"birthTimeNanoseconds", payload.birthTimeNanoseconds},
                           {"expectedFinderInfo", finderLayerBase64Encode(payload.expectedFinderInfo)},
                           {"desiredFinderInfo", finderLayerBase64Encode(payload.desiredFinderInfo)}};
  return records::encodeRecord(object);
}

ApplicationFinderLayerMutationTicketPayload decodeFinderMutationReceipt(platform::ByteView bytes) {
  ApplicationFinderLayerMutationTicketPayload payload;
  try {
    const nlohmann::json object = records::parseRecordObject(bytes);
    auto kind = mutationKindFromRaw(records::requireString(object, "operationKind"));
    if (!kind) throw RecordDecodeFailure{};
    payload.operationKind = *kind;
    payload.nonce = requireData(object, "nonce");
    payload.bundleIdentifier = records::requireString(object, "bundleIdentifier");
    payload.targetGenerationIdentifier = records::requireString(object, "targetGenerationIdentifier");
    payload.applicationPath = records::requireString(object, "applicationPath");
    payload.deviceID = requireUnsigned(object, "deviceID");
    payload.inode = requireUnsigned(object, "inode");
    payload.birthTimeSeconds = records::requireInteger(object, "birthTimeSeconds");
    payload.birthTimeNanoseconds = records::requireInteger(object, "birthTimeNanoseconds");
    payload.expectedFinderInfo = requireData(object, "expectedFinderInfo");
    payload.desiredFinderInfo = requireData(object, "desiredFinderInfo");
  } catch (const RecordDecodeFailure&) {
    throw ApplicationFinderLayerFailure(111, kInvalidReceipt);
  }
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
