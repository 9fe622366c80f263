// The documents the window reads from outside run with the number-literal and duplicate-key tables
// (support/CodecTables.h), through their public decoders: a drag's payload (inside its sealed envelope, and the
// envelope itself) and a theme file being imported.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "support/CodecTables.h"
#include "ui/model/IconDragPayload.h"
#include "ui/model/LibraryImport.h"

namespace quillet::ui {
namespace {

using quillet::testing::CodecField;

// Hands sample documents to the shared codec tables together with a decoder for each field under
// test, so that the numbers and keys are judged by the code that reads a real drop or import. The
// drag test takes this icon's payload and seals each text before it decodes it, while the theme
// file's text goes to its decoder directly. A decoder reports a refusal as an empty optional or as
// false.
library::RemoteIcon draggedIcon() {
  library::RemoteIcon icon;
  icon.id = 42;
  icon.name = "Aurora Folder";
  icon.downloadUrl = "https://catalog.example/icons/42.png";
  icon.thumbnailUrl = "/icons/42/thumbnail";
  icon.themeId = 7;
  return icon;
}

TEST(UiCodecTables, ADragPayloadFollowsTheNumberAndDuplicateKeyTables) {
  const std::string payload = IconDragPayload::remote(draggedIcon()).payloadJSON().value();
  // The payload sealed as this process seals it, then read by the drop's decoder.
  const auto remote = [](const std::string& text) -> std::optional<library::RemoteIcon> {
    // Sealing happens for each text, after the tables have changed it. An altered text passed on
    // unsealed would be refused for its envelope, and the payload's own rules would never be
    // reached.
    const std::optional<std::string> sealed = detail::sealPayloadBytesForTesting(text);
    if (!sealed) return std::nullopt;
    const std::optional<IconDragPayload> read = IconDragPayload::decode(*sealed);
    // A payload that decodes but carries no remote icon counts as refused too, since there is no
    // id to compare.
    if (!read || !read->remoteIcon) return std::nullopt;
    return read->remoteIcon;
  };
  // The accepted range for both ids: 0 is allowed, -1 is not.
  const auto nonNegative = [](std::int64_t value) { return value >= 0; };
  quillet::testing::runCodecTables({
      CodecField::integer<std::int64_t>(
          "drag payload", payload, "id",
          [&](const std::string& text) -> std::optional<std::int64_t> {
            const auto icon = remote(text);
            return icon ? std::optional<std::int64_t>(icon->id) : std::nullopt;
          },
          nonNegative),
      CodecField::integer<std::int64_t>(
          "drag payload", payload, "theme_id",
          [&](const std::string& text) -> std::optional<std::int64_t> {
            const auto icon = remote(text);
            return icon ? std::optional<std::int64_t>(icon->themeId) : std::nullopt;
          },
          nonNegative),
      CodecField::document("drag envelope", IconDragPayload::local("0F8FAD5B-D9CB-469F-A165-70867728950E").authenticatedData().value(),
                           [](const std::string& text) { return IconDragPayload::decode(text).has_value(); }),
  });
}

TEST(UiCodecTables, AThemeFileFollowsTheNumberAndDuplicateKeyTables) {
  // Everything but the id is well formed, so a refusal can be put down to the changed
  // localThemeID.
  const std::string file =
      R"({"entries":[{"bundleIdentifier":"com.example.A","imagePath":"a.png","name":"A"}],"localThemeID":12,"name":"Mine"})";
  quillet::testing::runCodecTables({
      CodecField::integer<std::int64_t>(
          "theme file", file, "localThemeID",
          quillet::testing::refusalAsNothing<std::int64_t>([](const std::string& text) {
            // No range is passed for this id, unlike the drag's two ids, so negative values are
            // not singled out here.
            return decodeThemeFile(platform::byteView(text)).localThemeID.value();
          })),
  });
}

}  // namespace
}  // namespace quillet::ui
