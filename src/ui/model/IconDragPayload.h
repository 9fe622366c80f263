#pragma once
// IconDragPayload: what a drag out of the icon library carries — the string identifier of a library icon, or a
// whole catalog icon record — sealed for this process only.
//
// Wire form: an envelope {"payload": Base64, "authenticationCode": Base64} (at most 32,768 bytes) around the
// payload JSON {"localStringID": text} or {"remoteIcon": catalog record} (at most 16,384 bytes). The code is
// HMAC-SHA256 of the payload bytes under a 32-byte key drawn from OpenSSL's random source the first time it is
// needed and kept in memory only (never stored, logged or shown), so an envelope made by another process or by
// an earlier run never verifies. decode checks the sizes before any JSON is parsed and the code (in constant
// time) before the payload is parsed, so unauthenticated bytes never reach the record decoders.
//
// Everything here is a pure function of its input and the key; safe on any thread. Nothing throws, logs or says
// why it refused. The Qt item provider (QMimeData) half lives in IconDragItemProvider.cpp.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "library/CatalogTypes.h"
#include "platform/Bytes.h"

class QMimeData;
class QObject;

namespace quillet::ui {

struct IconDragPayload {
  std::optional<std::string> localStringID;
  std::optional<library::RemoteIcon> remoteIcon;

  // The drag type's identifier, and the private MIME type under which Qt carries it.
  static constexpr const char* kTypeIdentifier = "orvex.quillet.icon";
  static constexpr const char* kMimeType = "application/x-orvex.quillet.icon";
  static constexpr std::size_t kMaximumPayloadBytes = 16'384;
  static constexpr std::size_t kMaximumEnvelopeBytes = 32'768;
  static constexpr std::size_t kAuthenticationCodeBytes = 32;
  // Catalog record bounds, in user-perceived characters.
  static constexpr std::size_t kMaximumNameCharacters = 256;
  static constexpr std::size_t kMaximumURLCharacters = 2'048;

  static IconDragPayload local(std::string stringId);
  static IconDragPayload remote(library::RemoteIcon icon);

  // Exactly one field present: a canonical-form UUID text (either case), or a catalog record with id and
  // themeId >= 0, a name of 1 to 256 characters and URLs of at most 2,048 characters.
  bool isValid() const;

  // The payload JSON bytes (compact), or nothing when the payload is invalid.
  std::optional<std::string> payloadJSON() const;
  // The sealed envelope bytes, or nothing (invalid payload, a payload or envelope above its limit, or no key).
  std::optional<std::string> authenticatedData() const;
  // The payload of an envelope made by this process, or nothing for anything else.
  static std::optional<IconDragPayload> decode(std::string_view data);

  // A drag's data: empty when authenticatedData() yields nothing (the drag then carries nothing), otherwise the
  // envelope under kMimeType, fixed now. Never null.
  std::unique_ptr<QMimeData> itemProvider() const;
  // What a drop destination takes from a drop: only a drop that started in this process (Qt gives an
  // in-process drop its source object; source is that object, or null) and whose envelope verifies.
  static std::optional<IconDragPayload> fromDrop(const QMimeData* data, const QObject* source);

  // Field by field (the catalog record compared by all its fields).
  bool operator==(const IconDragPayload& other) const;
};

namespace detail {
// Test seam: seals payload bytes under this process's key exactly as authenticatedData does, without checking
// the payload (so tests can present a verified envelope around bytes the encoder would refuse).
std::optional<std::string> sealPayloadBytesForTesting(std::string_view payload);
// Standard Base64 with padding, and its strict reader (no white space, padding only at the end).
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);
}  // namespace detail

}  // namespace quillet::ui
