/*
 * Checks how store units are parsed, compared and judged as replacements. The first test runs a
 * Python generator, reads its JSON table and feeds each hex-encoded unit to the parser, expecting
 * either the decoded fields or a failure code. The other tests build units in memory from one
 * synthetic image helper, changing a single property at a time so that a result can be traced to
 * that property. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "HelperTestSupport.h"
#include "support/TempDir.h"
#include "helper/iconcache/StoreUnitValidator.h"

namespace quillet::helper::test {
namespace {

namespace su = platform::storeunit;
using StoreUnitValidator::PayloadRepresentation;

// Turns the parsed representation into the text used by the generator's table. Only the flat kind
// carries its header size, so a headerSize of 36 gives "flat36".
std::string representationName(const PayloadRepresentation& representation) {
  switch (representation.kind) {
    case PayloadRepresentation::Kind::flatRGBA:
      return "flat" + std::to_string(representation.headerSize);
    case PayloadRepresentation::Kind::tahoeFlatRGBA:
      return "tahoeFlat";
    case PayloadRepresentation::Kind::tahoeLayered:
      return "tahoeLayered";
  }
  // Reached only for a value outside the three enumerators; the text then fails the comparison
  // with the table.
  return "?";
}

platform::Bytes fromHex(const std::string& hex) {
  platform::Bytes bytes;
  // Testing i + 1 keeps an empty string from entering the loop and drops an odd last digit: "0aff"
  // gives the bytes 0x0a and 0xff. std::stoi throws when a pair does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// A file that cannot be opened reads as an empty string, so building a failure message from it
// does not fail in turn.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(StoreUnitValidator, AcceptsAndRefusesTheUnitsThatPythonStructBuilds) {
  // The table is the fixture of this test: when its generator cannot run, the test fails with its error
  // text instead of passing unseen.
  const std::string script = std::string(QUILLET_SOURCE_DIR) + "/tests/fixtures/helper/make_store_units.py";
  const testsupport::ScopedTempDir scratch("store-units");
  const std::string errors = (scratch.path() / "stderr").string();
  // Standard error goes to a file because popen captures only standard output, which must stay
  // pure JSON. A missing python3 still yields a pipe, since the shell itself starts; it shows up
  // later as a nonzero exit status.
  FILE* pipe = ::popen(("python3 '" + script + "' 2>'" + errors + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr) << "could not start python3: " << std::strerror(errno);
  std::string output;
  char buffer[65536];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  // The pipe is drained first, so the generator can finish writing. The result is a wait status:
  // it must be tested for -1 and a normal exit before WEXITSTATUS means anything.
  const int status = ::pclose(pipe);
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the store-unit generator " << script << " failed (status " << status << "):\n" << readText(errors);
  ASSERT_FALSE(output.empty()) << "the store-unit generator wrote nothing";
  const auto cases = nlohmann::json::parse(output);
  // A lower bound, so that a table that lost most of its cases cannot pass merely because the few
  // left succeed.
  ASSERT_GE(cases.size(), 30u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const platform::Bytes unit = fromHex(c["hex"]);
    const bool lenient = c["lenient"];
    // "expect" holds either the string "ok" or a numeric failure code; a number compares unequal
    // to "ok" and takes the other branch.
    if (c["expect"] == "ok") {
      auto parsed = StoreUnitValidator::parse(unit, kUUID1, lenient);
      EXPECT_EQ(parsed.slot.uuid, kUUID1);
      EXPECT_EQ(parsed.slot.logicalWidth, c["width"].get<double>());
      EXPECT_EQ(parsed.slot.logicalHeight, c["height"].get<double>());
      EXPECT_EQ(parsed.slot.scale, c["scale"].get<int>());
      EXPECT_EQ(representationName(parsed.representation), c["representation"].get<std::string>());
      EXPECT_EQ(parsed.payloadOffset, c["payloadOffset"].get<std::size_t>());
    } else {
      EXPECT_STORE_FAILURE_CODE(StoreUnitValidator::parse(unit, kUUID1, lenient), c["expect"].get<int>());
    }
  }
}

su::UnitImage image(float width, float height, std::uint32_t scale, std::uint8_t fill = 1, std::size_t bytesPerPixel = 4) {
  su::UnitImage result;
  result.logicalWidth = width;
  result.logicalHeight = height;
  result.scale = scale;
  // Adding 0.5 before truncating rounds to whole pixels. A 1 x 1 image at scale 2 gets 2 x 2
  // pixels, 16 bytes at four per pixel; a width of 0.3 at scale 1 becomes 0.8, truncates to 0 and
  // leaves no pixels.
  const std::size_t pixels = static_cast<std::size_t>(width * scale + 0.5f) * static_cast<std::size_t>(height * scale + 0.5f);
  result.pixels.assign(pixels * bytesPerPixel, fill);
  return result;
}

TEST(StoreUnitValidator, MessagesNameTheEntryAndSizeBoundsDependOnLeniency) {
  const std::string prefix = "Icon cache entry " + kUUID2;
  EXPECT_STORE_FAILURE(StoreUnitValidator::parse(platform::Bytes(27, 0), kUUID2, true), 14, prefix + " has an invalid size.");
  auto bigImage = image(1024, 1024, 2);  // 2048 x 2048 x 4 = 16 MiB of pixels
  // Leaves room for the 36 header bytes, so the whole unit lands exactly on 8388608 bytes; the
  // assertion below pins that sum.
  bigImage.pixels.resize(8388608 - 36);
  platform::Bytes strictMaximum = su::makeTabulatedUnit(1, 1, bigImage);
  ASSERT_EQ(strictMaximum.size(), 8388608u);
  // Passes the size step strictly (and fails later on its bitmap), one byte more fails the size step.
  EXPECT_STORE_FAILURE(StoreUnitValidator::parse(strictMaximum, kUUID2, false), 18,
                       prefix + " does not contain a complete RGBA bitmap.");
  strictMaximum.push_back(0);
  EXPECT_STORE_FAILURE(StoreUnitValidator::parse(strictMaximum, kUUID2, false), 14, prefix + " has an invalid size.");
  // The same 8388609 bytes pass the lenient size step and are refused by a later check, hence 15
  // and not 14.
  EXPECT_STORE_FAILURE_CODE(StoreUnitValidator::parse(strictMaximum, kUUID2, true), 15);
  EXPECT_STORE_FAILURE(StoreUnitValidator::parse(su::makeTabulatedUnit(1, 1, image(0.3f, 1, 1)), kUUID2, false), 17,
                       prefix + " has non-integral pixel dimensions.");
  auto bad = su::makeTabulatedUnit(1, 1, image(1, 1, 1));
  su::writeFloat(bad, 12, -1.0f);
  EXPECT_STORE_FAILURE(StoreUnitValidator::parse(bad, kUUID2, false), 16, prefix + " has invalid image dimensions.");
  EXPECT_STORE_FAILURE(StoreUnitValidator::parse(platform::Bytes(40, 0), kUUID2, false), 15,
                       prefix + " has an invalid store-unit header.");
}

TEST(StoreUnitValidator, SameImageComparesPixelsAndSizeButNotHeaders) {
  const auto row3 = su::makeTabulatedUnit(2, 1, image(2, 2, 1, 9), {7});
  // Pixels and size equal those of row3; only the opaque word differs, and that alone makes the
  // comparison false. Units built without such a word still match row3.
  const auto row3OtherWord = su::makeTabulatedUnit(2, 1, image(2, 2, 1, 9), {8});
  const auto tahoe = su::makeTahoeFlatUnit(image(2, 2, 1, 9));
  const auto tahoeOtherPixels = su::makeTahoeFlatUnit(image(2, 2, 1, 8));
  const auto row2 = su::makeTabulatedUnit(1, 1, image(2, 2, 1, 9));
  // 1 x 1 at scale 2 has the same 16 pixel bytes as 2 x 2 at scale 1, so only the size and scale
  // can tell the units apart.
  const auto scale2 = su::makeTabulatedUnit(2, 1, image(1, 1, 2, 9), {7});
  const auto layered = su::makeTahoeLayeredUnit(image(2, 2, 1, 9, 8), platform::byteView("BOMStore--------"));
  // The members are references. The temporary in the "unparsable" row lives as long as the array
  // because brace initialization of an aggregate extends it; a constructor on this type would end
  // that.
  struct Case {
    const char* name;
    const platform::Bytes& a;
    const platform::Bytes& b;
    bool same;
  } cases[] = {
      {"row 3 and version 9 with the same pixels", row3, tahoe, true},
      {"row 3 units with different opaque words", row3, row3OtherWord, false},
      {"row 3 and row 2 with the same pixels", row3, row2, true},
      {"different pixels", tahoe, tahoeOtherPixels, false},
      {"same pixel count at another scale", row3, scale2, false},
      {"layered", layered, layered, false},
      {"unparsable", row3, platform::Bytes(10, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(StoreUnitValidator::carriesSameImage(c.a, c.b, kUUID1), c.same) << c.name;
}

TEST(StoreUnitValidator, ReplacementCompatibilityFollowsLayoutAndBuild) {
  const auto tahoe = su::makeTahoeFlatUnit(image(1, 1, 1));
  const auto layered = su::makeTahoeLayeredUnit(image(1, 1, 1, 1, 8), platform::byteView("BOMStore"));
  const auto row3 = su::makeTabulatedUnit(2, 9 - 8, image(1, 1, 1), {7});
  // Differs from row3 in its pixel fill only, which a replacement may change.
  const auto row3Other = su::makeTabulatedUnit(2, 1, image(1, 1, 1, 2), {7});
  const auto row3OtherWord = su::makeTabulatedUnit(2, 1, image(1, 1, 1), {8});
  const auto row3Larger = su::makeTabulatedUnit(2, 1, image(2, 1, 1), {7});
  const auto row2 = su::makeTabulatedUnit(1, 1, image(1, 1, 1));
  struct Case {
    const char* name;
    const platform::Bytes& live;
    const platform::Bytes& requested;
    // "25" and "251A" show that merely starting with 25 does not permit flat over layered; among
    // these builds only "25A354" does.
    const char* build;
    bool compatible;
  } cases[] = {
      {"flat over flat version 9", tahoe, tahoe, "24A335", true},
      {"flat over layered on 25A", layered, tahoe, "25A354", true},
      {"flat over layered on 24A", layered, tahoe, "24A335", false},
      {"flat over layered on 25", layered, tahoe, "25", false},
      {"flat over layered on 251", layered, tahoe, "251A", false},
      {"version 9 over tabulated", row3, tahoe, "25A354", false},
      {"same row and words", row3, row3Other, "24A335", true},
      {"other opaque word", row3, row3OtherWord, "24A335", false},
      {"other logical size", row3, row3Larger, "24A335", false},
      {"other row", row3, row2, "24A335", false},
      {"tabulated over version 9", tahoe, row3, "24A335", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StoreUnitValidator::isCompatibleReplacement(c.live, c.requested, kUUID1, c.build), c.compatible) << c.name;
}

}  // namespace
}  // namespace quillet::helper::test
