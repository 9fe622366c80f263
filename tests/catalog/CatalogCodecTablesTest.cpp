// The catalog's wire codecs run with the number-literal and duplicate-key tables (support/CodecTables.h), each
// through its public decoder of a response body.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "catalog/CatalogWire.h"
#include "support/CodecTables.h"

namespace quillet::catalog {
namespace {

using quillet::testing::CodecField;
using quillet::testing::refusalAsNothing;
using I64 = std::int64_t;

// Three sample bodies, one for each decoder, feed eight rows, and each row pairs a body with a key
// and a function that reads the matching member after decoding. A key named in a row occurs once
// in its body, so the row points at a single number.
TEST(CatalogCodecTables, EveryCatalogCodecFollowsTheNumberAndDuplicateKeyTables) {
  const std::string themes =
      R"({"data":{"themes":[{"assignment_count":4,"icon_count":12,"id":3,"name":"Ink"}]},"status":"success"})";
  const std::string icons =
      R"({"data":{"icons":[{"catalog_key":"k","download_url":"/d","id":5,"name":"N","theme_id":2,"thumbnail_url":"/t"}]},"status":"success"})";
  // theme_id appears twice here, in the entry and beside the list, and no row for this body names
  // it. The adjacent raw literals join into one string with nothing between them.
  const std::string assignments =
      R"({"data":{"assignment_manifest_sha256":"ff","assignment_version":3,"assignments":[{"asset_sha256":"00",)"
      R"("download_url":"/x","icon_id":2,"id":1,"label":"L","priority":-4,"target_kind":"k","target_value":"v",)"
      R"("theme_id":9}],"theme_id":9},"status":"success"})";
  // Turns a member reader into a function from body text to number: decode, take the first theme,
  // read the member. field is captured by copy because the parameter ends when theme returns,
  // before the table runs.
  const auto theme = [](auto field) {
    return refusalAsNothing<I64>([field](const std::string& text) { return field(decodeThemesResponse(text).data.themes.at(0)); });
  };
  const auto icon = [](auto field) {
    return refusalAsNothing<I64>([field](const std::string& text) { return field(decodeIconsResponse(text).data.icons.at(0)); });
  };
  // Hands over the whole data object, not the first entry, since assignment_version belongs to the
  // payload while icon_id and priority sit in an assignment.
  const auto payload = [](auto field) {
    return refusalAsNothing<I64>([field](const std::string& text) { return field(decodeThemeAssignmentsResponse(text).data); });
  };
  quillet::testing::runCodecTables({
      CodecField::integer<I64>("themes", themes, "id", theme([](const RemoteTheme& t) { return t.id; })),
      CodecField::integer<I64>("themes", themes, "icon_count", theme([](const RemoteTheme& t) { return t.iconCount; })),
      CodecField::integer<I64>("themes", themes, "assignment_count",
                               theme([](const RemoteTheme& t) { return t.assignmentCount.value(); })),
      CodecField::integer<I64>("icons", icons, "id", icon([](const RemoteIcon& i) { return i.id; })),
      CodecField::integer<I64>("icons", icons, "theme_id", icon([](const RemoteIcon& i) { return i.themeId; })),
      CodecField::integer<I64>("assignments", assignments, "assignment_version",
                               payload([](const ThemeAssignmentsData& d) { return d.assignmentVersion.value(); })),
      CodecField::integer<I64>("assignments", assignments, "icon_id",
                               payload([](const ThemeAssignmentsData& d) { return d.assignments.at(0).iconId; })),
      CodecField::integer<I64>("assignments", assignments, "priority",
                               payload([](const ThemeAssignmentsData& d) { return d.assignments.at(0).priority; })),
  });
}

}  // namespace
}  // namespace quillet::catalog
