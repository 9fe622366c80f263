#include "ui/model/IconDragPayload.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "catalog/CatalogWire.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"
#include "platform/Unicode.h"

namespace quillet::ui {
namespace {

using Key = std::array<unsigned char, 32>;

// The process key: drawn once from OpenSSL's random source and kept in memory for the life of the process.
// Nothing when the random source fails; then nothing can be sealed or verified.
const Key* processKey() {
  static const std::optional<Key> key = [] () -> std::optional<Key> {
    Key bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
    return bytes;
  }();
  return key ? &*key : nullptr;
}

std::optional<std::array<unsigned char, 32>> authenticationCode(std::string_view payload) {
  const Key* key = processKey();
  if (key == nullptr) return std::nullopt;
  std::array<unsigned char, 32> code{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
           reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), code.data(), &length) == nullptr ||
      length != code.size()) {
    return std::nullopt;
  }
  return code;
}

std::optional<std::string> seal(std::string_view payload) {
  if (payload.size() > IconDragPayload::kMaximumPayloadBytes) return std::nullopt;
  const auto code = authenticationCode(payload);
  if (!code) return std::nullopt;
  // Written by hand so that the keys keep the order payload, authenticationCode; Base64 needs no escaping.
  std::string envelope = "{\"payload\":\"" + detail::base64Encode(payload) + "\",\"authenticationCode\":\"" +
                         detail::base64Encode(std::string_view(reinterpret_cast<const char*>(code->data()),
                                                               code->size())) +
                         "\"}";
  if (envelope.size() > IconDragPayload::kMaximumEnvelopeBytes) return std::nullopt;
  return envelope;
}

bool isValidRemoteIcon(const library::RemoteIcon& icon) {
  if (icon.id < 0 || icon.themeId < 0 || icon.name.empty()) return false;
  return platform::unicode::graphemeCount(icon.name) <= IconDragPayload::kMaximumNameCharacters &&
         platform::unicode::graphemeCount(icon.downloadUrl) <= IconDragPayload::kMaximumURLCharacters &&
         platform::unicode::graphemeCount(icon.thumbnailUrl) <= IconDragPayload::kMaximumURLCharacters;
}

// The document of the text, or null for text that is no JSON document (as the one parser reads them).
nlohmann::json parsedOrNothing(std::string_view text) {
  try {
    return platform::json::parse(text);
  } catch (const platform::json::DecodeError&) {
    return nullptr;
  }
}

// The payload's catalog icon, written and read as the catalog writes and reads its icon records.
struct CatalogIconRecord {
  static nlohmann::json toJson(const library::RemoteIcon& icon) { return catalog::encodeRemoteIcon(icon); }
  static void write(platform::json::TextWriter& out, const library::RemoteIcon& icon) {
    out.encoded(platform::json::encode(catalog::encodeRemoteIcon(icon)));
  }
  static void decode(const nlohmann::json& j, const platform::json::CodingPath&, library::RemoteIcon& out) {
    out = catalog::decodeRemoteIcon(j);
  }
};

}  // namespace

// The payload's fields, listed once: its document and its reader walk the list (each one left out when absent; a
// missing or null key reads as absent).
template <platform::json::FieldsOf<IconDragPayload> Self, class Field>
void describeFields(Self& payload, Field&& field) {
  field("localStringID", payload.localStringID);
  field("remoteIcon", payload.remoteIcon, CatalogIconRecord{});
}

namespace {

std::optional<IconDragPayload> parsePayload(std::string_view bytes) {
  const nlohmann::json document = parsedOrNothing(bytes);
  if (!document.is_object()) return std::nullopt;
  IconDragPayload payload;
  try {
    platform::json::fields::decodeRecord(document, "", payload);
  } catch (...) {
    return std::nullopt;
  }
  return payload;
}

}  // namespace

IconDragPayload IconDragPayload::local(std::string stringId) {
  IconDragPayload payload;
  payload.localStringID = std::move(stringId);
  return payload;
}

IconDragPayload IconDragPayload::remote(library::RemoteIcon icon) {
  IconDragPayload payload;
  payload.remoteIcon = std::move(icon);
  return payload;
}

bool IconDragPayload::operator==(const IconDragPayload& other) const {
  const auto fields = [](const library::RemoteIcon& i) {
    return std::tie(i.assetSHA256, i.catalogKey, i.id, i.name, i.downloadUrl, i.thumbnailUrl, i.themeId);
  };
  if (localStringID != other.localStringID || remoteIcon.has_value() != other.remoteIcon.has_value()) return false;
  return !remoteIcon || fields(*remoteIcon) == fields(*other.remoteIcon);
}

bool IconDragPayload::isValid() const {
  if (localStringID && !remoteIcon) return platform::isUUIDString(*localStringID);
  if (remoteIcon && !localStringID) return isValidRemoteIcon(*remoteIcon);
  return false;
}

std::optional<std::string> IconDragPayload::payloadJSON() const {
  if (!isValid()) return std::nullopt;
  try {
    const nlohmann::json document = platform::json::fields::recordJson(*this);
    // Ill-formed UTF-8 in a text fails the encoding rather than being written.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> IconDragPayload::authenticatedData() const {
  const std::optional<std::string> payload = payloadJSON();
  if (!payload) return std::nullopt;
  return seal(*payload);
}

std::optional<IconDragPayload> IconDragPayload::decode(std::string_view data) {
  // Sizes first: nothing larger than the envelope limit is parsed at all.
  if (data.empty() || data.size() > kMaximumEnvelopeBytes) return std::nullopt;
  const nlohmann::json envelope = parsedOrNothing(data);
  if (!envelope.is_object()) return std::nullopt;
  const auto payloadField = envelope.find("payload");
  const auto codeField = envelope.find("authenticationCode");
  if (payloadField == envelope.end() || codeField == envelope.end() || !payloadField->is_string() ||
      !codeField->is_string()) {
    return std::nullopt;
  }
  const std::optional<std::string> payload = detail::base64Decode(payloadField->get_ref<const std::string&>());
  const std::optional<std::string> code = detail::base64Decode(codeField->get_ref<const std::string&>());
  if (!payload || !code) return std::nullopt;
  if (payload->empty() || payload->size() > kMaximumPayloadBytes) return std::nullopt;
  if (code->size() != kAuthenticationCodeBytes) return std::nullopt;
  // The code before the payload: unauthenticated bytes never reach the payload or record decoders.
  const auto expected = authenticationCode(*payload);
  if (!expected || CRYPTO_memcmp(expected->data(), code->data(), kAuthenticationCodeBytes) != 0) return std::nullopt;
  std::optional<IconDragPayload> decoded = parsePayload(*payload);
  if (!decoded || !decoded->isValid()) return std::nullopt;
  return decoded;
}

namespace detail {

std::optional<std::string> sealPayloadBytesForTesting(std::string_view payload) { return seal(payload); }

// The platform's Base64 (the same standard padded text, the same strict reading) over the bytes of a string.
std::string base64Encode(std::string_view bytes) {
  return platform::json::base64Encode(
      platform::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> base64Decode(std::string_view text) {
  const std::optional<platform::Bytes> bytes = platform::json::base64Decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace detail
}  // namespace quillet::ui
