// The drag payload's seal and wire form: round trips of both kinds, every refusal at and one past its limit,
// forged and foreign codes, and the drop rule that takes only drags of this process.
#include <gtest/gtest.h>

#include <QMimeData>
#include <QObject>

#include <nlohmann/json.hpp>
#include <openssl/hmac.h>

#include "ui/model/IconDragPayload.h"

namespace quillet::ui {
namespace {

using detail::base64Decode;
using detail::base64Encode;

// Returns a record that passes all the bounds tested below, so a test that changes one field gets
// its refusal from that field alone. The round-trip test looks for themeId 7 and the 64-character
// hash again under the JSON keys theme_id and asset_sha256.
library::RemoteIcon catalogIcon() {
  library::RemoteIcon icon;
  icon.id = 42;
  icon.name = "Aurora Folder";
  icon.downloadUrl = "https://catalog.example/icons/42.png";
  icon.thumbnailUrl = "/icons/42/thumbnail";
  icon.themeId = 7;
  icon.assetSHA256 = std::string(64, 'a');
  icon.catalogKey = "aurora/folder";
  return icon;
}

// Builds the wire form by hand from raw bytes, without sealing, so a payload can be paired with a
// code that does not belong to it. Both parts are encoded here, and base64 text holds no character
// that JSON would need escaped.
std::string envelopeOf(std::string_view payload, std::string_view code) {
  return "{\"payload\":\"" + base64Encode(payload) + "\",\"authenticationCode\":\"" + base64Encode(code) + "\"}";
}

nlohmann::json parsed(const std::string& bytes) { return nlohmann::json::parse(bytes); }

TEST(IconDragPayload, LocalAndRemotePayloadsRoundTripThroughTheSealedEnvelope) {
  const IconDragPayload local = IconDragPayload::local("0F8FAD5B-D9CB-469F-A165-70867728950E");
  const IconDragPayload remote = IconDragPayload::remote(catalogIcon());
  for (const IconDragPayload& payload : {local, remote}) {
    const std::optional<std::string> envelope = payload.authenticatedData();
    ASSERT_TRUE(envelope);
    EXPECT_EQ(IconDragPayload::decode(*envelope), payload);
  }
  // The envelope's keys in their order, the payload in the catalog record's own keys, absent fields left out.
  const std::string envelope = *remote.authenticatedData();
  EXPECT_EQ(envelope.rfind("{\"payload\":\"", 0), 0u);
  const nlohmann::json inner = parsed(*base64Decode(parsed(envelope)["payload"].get<std::string>()));
  EXPECT_FALSE(inner.contains("localStringID"));
  EXPECT_EQ(inner["remoteIcon"]["download_url"], "https://catalog.example/icons/42.png");
  EXPECT_EQ(inner["remoteIcon"]["theme_id"], 7);
  EXPECT_EQ(inner["remoteIcon"]["asset_sha256"], std::string(64, 'a'));
  EXPECT_EQ(base64Decode(parsed(envelope)["authenticationCode"].get<std::string>())->size(), 32u);
  EXPECT_EQ(*local.payloadJSON(), "{\"localStringID\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\"}");
}

TEST(IconDragPayload, ValidityFollowsTheRecordBounds) {
  const auto withIcon = [](auto change) {
    library::RemoteIcon icon = catalogIcon();
    change(icon);
    return IconDragPayload::remote(icon);
  };
  struct Case {
    const char* what;
    IconDragPayload payload;
    bool valid;
  };
  // The letter e followed by the combining accent U+0301. The row with 256 of them holds 512 code
  // points in 768 bytes and is still valid, so the name limit counts characters as a reader sees
  // them.
  const std::string accented = "e\xCC\x81";  // one user-perceived character, three bytes
  const Case cases[] = {
      {"lower-case UUID", IconDragPayload::local("0f8fad5b-d9cb-469f-a165-70867728950e"), true},
      {"not a UUID", IconDragPayload::local("icon-42"), false},
      {"UUID without hyphens", IconDragPayload::local("0F8FAD5BD9CB469FA16570867728950E"), false},
      {"neither field", IconDragPayload{}, false},
      {"both fields", IconDragPayload{"0F8FAD5B-D9CB-469F-A165-70867728950E", catalogIcon()}, false},
      {"empty name", withIcon([](auto& i) { i.name.clear(); }), false},
      {"negative id", withIcon([](auto& i) { i.id = -1; }), false},
      {"negative theme", withIcon([](auto& i) { i.themeId = -1; }), false},
      {"id and theme 0", withIcon([](auto& i) { i.id = 0, i.themeId = 0; }), true},
      {"name of 256", withIcon([](auto& i) { i.name = std::string(256, 'n'); }), true},
      {"name of 257", withIcon([](auto& i) { i.name = std::string(257, 'n'); }), false},
      {"256 combined characters", withIcon([&](auto& i) { i.name.clear(); for (int k = 0; k < 256; ++k) i.name += accented; }), true},
      {"download URL of 2048", withIcon([](auto& i) { i.downloadUrl = std::string(2048, 'u'); }), true},
      {"download URL of 2049", withIcon([](auto& i) { i.downloadUrl = std::string(2049, 'u'); }), false},
      {"thumbnail URL of 2048", withIcon([](auto& i) { i.thumbnailUrl = std::string(2048, 't'); }), true},
      {"thumbnail URL of 2049", withIcon([](auto& i) { i.thumbnailUrl = std::string(2049, 't'); }), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.payload.isValid(), c.valid) << c.what;
    EXPECT_EQ(c.payload.authenticatedData().has_value(), c.valid) << c.what;
    // An invalid payload still gets a QMimeData object, since the pointer is used here in each
    // row; the object only lacks the format that a drop looks for.
    EXPECT_EQ(c.payload.itemProvider()->hasFormat(IconDragPayload::kMimeType), c.valid) << c.what;
  }
}

TEST(IconDragPayload, PayloadLimitHoldsOnBothSides) {
  // The catalog key is not checked, so it pads the payload to an exact size.
  const auto sized = [](std::size_t bytes) {
    library::RemoteIcon icon = catalogIcon();
    icon.catalogKey = "";
    // Measured with the key empty, so what surrounds its text is already counted. Each k then adds
    // exactly one byte, as it needs no escape. The wanted size must be no smaller than this base,
    // or the unsigned subtraction would wrap round.
    const std::size_t base = IconDragPayload::remote(icon).payloadJSON()->size();
    icon.catalogKey = std::string(bytes - base, 'k');
    return IconDragPayload::remote(icon);
  };
  const IconDragPayload atLimit = sized(16'384);
  ASSERT_EQ(atLimit.payloadJSON()->size(), 16'384u);
  const std::optional<std::string> sealed = atLimit.authenticatedData();
  ASSERT_TRUE(sealed);
  EXPECT_EQ(IconDragPayload::decode(*sealed), atLimit);
  const IconDragPayload overLimit = sized(16'385);
  EXPECT_FALSE(overLimit.authenticatedData());
  // A verified envelope around 16,385 payload bytes is refused when read, too.
  const std::string payload = *overLimit.payloadJSON();
  const std::string code(32, 'c');
  EXPECT_FALSE(IconDragPayload::decode(envelopeOf(payload, code)));
}

TEST(IconDragPayload, EnvelopeLimitIsCheckedBeforeAnyParsing) {
  const std::string sealed = *IconDragPayload::local("0F8FAD5B-D9CB-469F-A165-70867728950E").authenticatedData();
  // White space after the object keeps the JSON valid while reaching the exact sizes.
  std::string atLimit = sealed + std::string(32'768 - sealed.size(), ' ');
  ASSERT_EQ(atLimit.size(), 32'768u);
  EXPECT_TRUE(IconDragPayload::decode(atLimit));
  EXPECT_FALSE(IconDragPayload::decode(atLimit + " "));
}

TEST(IconDragPayload, ForgedForeignAndDamagedEnvelopesDecodeToNothing) {
  const IconDragPayload payload = IconDragPayload::remote(catalogIcon());
  const std::string sealed = *payload.authenticatedData();
  // The raw bytes and their genuine code are taken out of a real envelope, so each case can alter
  // one and keep the other. The last expectation of the test pairs the two unchanged, which shows
  // that envelopeOf builds a form decode accepts.
  const std::string payloadBytes = *base64Decode(parsed(sealed)["payload"].get<std::string>());
  const std::string code = *base64Decode(parsed(sealed)["authenticationCode"].get<std::string>());

  // Another process (or an earlier run) seals with a key of its own.
  const unsigned char foreignKey[32] = {1, 2, 3};
  unsigned char foreignCode[32];
  unsigned int length = 0;
  // The payload is unaltered and the code has the right length of 32 bytes; the key is what
  // differs. A decode that checked only the form and the length of the code would take this
  // envelope.
  HMAC(EVP_sha256(), foreignKey, sizeof foreignKey, reinterpret_cast<const unsigned char*>(payloadBytes.data()),
       payloadBytes.size(), foreignCode, &length);
  EXPECT_FALSE(IconDragPayload::decode(envelopeOf(payloadBytes, std::string(reinterpret_cast<char*>(foreignCode), 32))));

  // The first, a middle and the last byte: one flipped bit at either end or inside must spoil the
  // match, so the code has to cover the payload from end to end.
  for (std::size_t i : {std::size_t{0}, payloadBytes.size() / 2, payloadBytes.size() - 1}) {
    std::string changed = payloadBytes;
    changed[i] ^= 0x01;
    EXPECT_FALSE(IconDragPayload::decode(envelopeOf(changed, code))) << "payload byte " << i;
  }
  for (std::size_t i : {std::size_t{0}, std::size_t{31}}) {
    std::string changed = code;
    changed[i] ^= 0x80;
    EXPECT_FALSE(IconDragPayload::decode(envelopeOf(payloadBytes, changed))) << "code byte " << i;
  }
  // 31 and 33 bytes that agree with the real code as far as they go: a matching prefix is not
  // enough.
  EXPECT_FALSE(IconDragPayload::decode(envelopeOf(payloadBytes, code.substr(0, 31))));
  EXPECT_FALSE(IconDragPayload::decode(envelopeOf(payloadBytes, code + "x")));
  EXPECT_TRUE(IconDragPayload::decode(envelopeOf(payloadBytes, code)));
}

TEST(IconDragPayload, MalformedEnvelopesDecodeToNothing) {
  const std::string sealed = *IconDragPayload::local("0F8FAD5B-D9CB-469F-A165-70867728950E").authenticatedData();
  const nlohmann::json envelope = parsed(sealed);
  const std::string payload = envelope["payload"];
  const std::string code = envelope["authenticationCode"];
  // The rows break the shape of the JSON, a field, or the base64 text. A 32-byte code is 44
  // characters in base64, so the row with the star replaces characters 40 and 41 and keeps the
  // length at 44; the characters, not the length, must cause the refusal.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      "{\"payload\":\"" + payload + "\"}",
      "{\"authenticationCode\":\"" + code + "\"}",
      "{\"payload\":null,\"authenticationCode\":\"" + code + "\"}",
      "{\"payload\":\"" + payload + " \",\"authenticationCode\":\"" + code + "\"}",
      "{\"payload\":\"" + payload.substr(0, payload.size() - 1) + "\",\"authenticationCode\":\"" + code + "\"}",
      "{\"payload\":\"" + payload + "\",\"authenticationCode\":\"" + code.substr(0, 40) + "*=" + code.substr(42) + "\"}",
      "{\"payload\":\"\",\"authenticationCode\":\"" + code + "\"}",
  };
  for (const std::string& bytes : cases) EXPECT_FALSE(IconDragPayload::decode(bytes)) << bytes;
  // Key order does not matter to the reader.
  EXPECT_TRUE(IconDragPayload::decode("{\"authenticationCode\":\"" + code + "\",\"payload\":\"" + payload + "\"}"));
}

TEST(IconDragPayload, VerifiedButInvalidPayloadsAreRefusedAfterDecoding) {
  const std::string both = "{\"localStringID\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\",\"remoteIcon\":" +
                           std::string(R"({"id":1,"name":"A","download_url":"d","thumbnail_url":"t","theme_id":1})") + "}";
  const std::string cases[] = {
      "{}",
      both,
      "{\"localStringID\":\"icon-42\"}",
      "{\"localStringID\":42}",
      R"({"remoteIcon":{"id":-1,"name":"A","download_url":"d","thumbnail_url":"t","theme_id":1}})",
      R"({"remoteIcon":{"name":"A"}})",
      "not json",
  };
  for (const std::string& payload : cases) {
    // authenticatedData refuses invalid payloads, so these bytes are sealed directly. The code
    // then verifies, and the refusal must come from parsing the payload or from its own validity
    // rules.
    const std::optional<std::string> sealed = detail::sealPayloadBytesForTesting(payload);
    ASSERT_TRUE(sealed) << payload;
    EXPECT_FALSE(IconDragPayload::decode(*sealed)) << payload;
  }
  // The counterpart of the refused rows: an unknown key is ignored, and a record without
  // asset_sha256 is complete enough, while the row holding only a name was not.
  const auto good = detail::sealPayloadBytesForTesting(R"({"remoteIcon":{"id":1,"name":"A","download_url":"d","thumbnail_url":"t","theme_id":1},"extra":true})");
  ASSERT_TRUE(good);
  ASSERT_TRUE(IconDragPayload::decode(*good));
  EXPECT_EQ(IconDragPayload::decode(*good)->remoteIcon->name, "A");
}

TEST(IconDragPayload, ADropIsTakenOnlyFromThisProcessAndWhenItVerifies) {
  const IconDragPayload payload = IconDragPayload::local("0F8FAD5B-D9CB-469F-A165-70867728950E");
  const std::unique_ptr<QMimeData> data = payload.itemProvider();
  // A plain object will do as the source, as only its presence matters here. Qt reports a null
  // source for a drag that began in another application.
  QObject source;
  EXPECT_EQ(IconDragPayload::fromDrop(data.get(), &source), payload);
  // Without a source the drop came from another application.
  EXPECT_FALSE(IconDragPayload::fromDrop(data.get(), nullptr));
  // The drag's bytes are fixed when it is made.
  EXPECT_EQ(data->data(IconDragPayload::kMimeType), payload.itemProvider()->data(IconDragPayload::kMimeType));
  // The payload bytes are genuine and the code has the right length but the wrong value, so a drag
  // from this process must still verify.
  QMimeData forged;
  forged.setData(IconDragPayload::kMimeType,
                 QByteArray::fromStdString(envelopeOf(*payload.payloadJSON(), std::string(32, 'x'))));
  EXPECT_FALSE(IconDragPayload::fromDrop(&forged, &source));
  QMimeData empty;
  EXPECT_FALSE(IconDragPayload::fromDrop(&empty, &source));
}

TEST(IconDragPayload, Base64IsStrict) {
  // The last six bits of these three bytes are all ones, value 63, which the standard alphabet
  // writes as a slash and the URL-safe one as an underscore.
  EXPECT_EQ(base64Encode("ab?"), "YWI/");
  EXPECT_EQ(base64Decode("YWI/"), "ab?");
  EXPECT_EQ(base64Decode("YQ=="), "a");
  EXPECT_EQ(base64Decode(""), "");
  // Wrong lengths, padding that is missing, too long or in the wrong place, and white space. The
  // texts with a space and with a line break are four characters long, so a check of the length
  // alone would let them through.
  for (const char* bad : {"YQ=", "YQ", "Y===", "=YQ=", "YW I", "YW\nI", "Y=Q="}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace quillet::ui
