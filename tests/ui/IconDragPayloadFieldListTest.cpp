// The drag payload's inner document is written and read from one field list. This test keeps the payload's
// earlier writer and reader, as they stood with its two members listed in the writer and again in the reader, and
// shows through the public encoder and decoder that the list gives the same payload bytes and the same payload or
// the same refusal, over the payloads of the payload's tests, a generated set and every document near them (one
// change away, two members wrong, the catalog record's integers in every literal of the number table, every key
// twice).
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/CatalogWire.h"
#include "platform/Json.h"
#include "platform/JsonRecordReader.h"
#include "support/FieldListChecks.h"
#include "support/NearDocuments.h"
#include "ui/model/IconDragPayload.h"

namespace quillet::ui {
namespace {

// ---- the earlier writer and reader, as they were ----

std::optional<std::string> earlierPayloadJSON(const IconDragPayload& payload) {
  if (!payload.isValid()) return std::nullopt;
  try {
    nlohmann::json document = nlohmann::json::object();
    if (payload.localStringID) document["localStringID"] = *payload.localStringID;
    if (payload.remoteIcon) document["remoteIcon"] = catalog::encodeRemoteIcon(*payload.remoteIcon);
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (...) {
    return std::nullopt;
  }
}

// The earlier reading of verified payload bytes: the payload when it reads and is valid.
std::optional<IconDragPayload> earlierRead(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > IconDragPayload::kMaximumPayloadBytes) return std::nullopt;
  nlohmann::json document;
  try {
    document = platform::json::parse(bytes);
  } catch (const platform::json::DecodeError&) {
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  IconDragPayload payload;
  try {
    payload.localStringID = platform::json::optional<std::string>(document, "localStringID");
    if (const nlohmann::json* icon = platform::json::member(document, "remoteIcon")) {
      payload.remoteIcon = catalog::decodeRemoteIcon(*icon);
    }
  } catch (...) {
    return std::nullopt;
  }
  if (!payload.isValid()) return std::nullopt;
  return payload;
}

std::string shown(const std::optional<IconDragPayload>& payload) {
  if (!payload) return "refused";
  const std::optional<std::string> text = earlierPayloadJSON(*payload);
  return text ? *text : "unwritable";
}

// The public decoder's reading of the bytes, sealed in a verified envelope.
std::optional<IconDragPayload> readNow(const std::string& bytes) {
  const std::optional<std::string> envelope = detail::sealPayloadBytesForTesting(bytes);
  if (!envelope) return std::nullopt;
  return IconDragPayload::decode(*envelope);
}

library::RemoteIcon generatedIcon(quillet::testing::FieldValues& values) {
  library::RemoteIcon icon;
  icon.id = values.chance() ? 42 : values.integer<std::int64_t>();
  icon.name = values.chance() ? "Aurora Folder" : values.text();
  icon.downloadUrl = values.chance() ? "https://catalog.example/icons/42.png" : values.text();
  icon.thumbnailUrl = values.text();
  icon.themeId = values.chance() ? 7 : values.integer<std::int64_t>();
  if (values.chance()) icon.assetSHA256 = std::string(64, 'a');
  icon.catalogKey = values.maybeText();
  return icon;
}

TEST(IconDragPayloadFieldList, PayloadsHaveTheSameBytesAndReadAsTheEarlierReaderReadThem) {
  std::vector<IconDragPayload> payloads = {IconDragPayload::local("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                                           IconDragPayload::local("not a UUID"), IconDragPayload{}};
  library::RemoteIcon icon;
  icon.id = 42;
  icon.name = "Aurora Folder";
  icon.downloadUrl = "https://catalog.example/icons/42.png";
  icon.thumbnailUrl = "/icons/42/thumbnail";
  icon.themeId = 7;
  icon.assetSHA256 = std::string(64, 'a');
  icon.catalogKey = "aurora/folder";
  payloads.push_back(IconDragPayload::remote(icon));
  IconDragPayload both = IconDragPayload::remote(icon);
  both.localStringID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  payloads.push_back(both);
  quillet::testing::FieldValues values(0x64726167ULL);
  for (int i = 0; i < 30; ++i) payloads.push_back(IconDragPayload::remote(generatedIcon(values)));
  std::size_t compared = 0;
  for (const IconDragPayload& payload : payloads) {
    EXPECT_EQ(payload.payloadJSON(), earlierPayloadJSON(payload));
    // The document of both members, also for a payload the writer refuses, so that every reader sees both.
    nlohmann::json document = nlohmann::json::object();
    if (payload.localStringID) document["localStringID"] = *payload.localStringID;
    if (payload.remoteIcon) document["remoteIcon"] = catalog::encodeRemoteIcon(*payload.remoteIcon);
    std::vector<std::string> texts{document.dump()};
    for (std::string& near : quillet::testing::nearDocumentTexts(document, {"id", "theme_id"}))
      texts.push_back(std::move(near));
    for (const std::string& text : {std::string(""), std::string("[]"), std::string("null"), std::string("{")})
      texts.push_back(text);
    for (const std::string& text : texts) {
      EXPECT_EQ(shown(readNow(text)), shown(earlierRead(text))) << text;
      ++compared;
    }
  }
  EXPECT_GT(compared, 3000u);
  std::cout << "drag payloads: " << payloads.size() << " written, " << compared << " documents compared\n";
}

}  // namespace
}  // namespace quillet::ui
