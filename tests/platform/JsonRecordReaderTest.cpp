// The record reader's 16-bit integers and text-keyed dictionaries, and the one text of its failures.
#include "platform/JsonRecordReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillet::platform::json {
namespace {

using Kind = DecodingError::Kind;

// The failure of reading `text` as T, or nothing when it reads.
template <class T>
std::optional<DecodingError> failureOf(const char* text, T* out = nullptr) {
  T value{};
  try {
    decode(nlohmann::json::parse(text), "record", value);
  } catch (const DecodingError& error) {
    return error;
  }
  if (out) *out = value;
  return std::nullopt;
}

TEST(JsonRecordReader, SixteenBitIntegersFitOrAreRefused) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> value;
    const char* description;
  };
  const std::vector<Case> cases = {
      {"0", 0, nullptr},
      {"65535", 65535, nullptr},
      {"420.0", 420, nullptr},
      {"65536", std::nullopt, "Number does not fit."},
      {"-1", std::nullopt, "Number does not fit."},
      {"1.5", std::nullopt, "Number is not an integer."},
      {"\"1\"", std::nullopt, "Expected to decode a number."},
  };
  for (const Case& c : cases) {
    std::uint16_t value = 0;
    const auto failure = failureOf<std::uint16_t>(c.text, &value);
    if (c.value) {
      EXPECT_FALSE(failure.has_value()) << c.text << ": " << failure->what();
      EXPECT_EQ(value, *c.value) << c.text;
    } else {
      ASSERT_TRUE(failure.has_value()) << c.text;
      EXPECT_STREQ(failure->what(), c.description) << c.text;
      EXPECT_EQ(failure->codingPath(), "record") << c.text;
    }
  }
}

TEST(JsonRecordReader, DictionariesReadEveryValueAndNameTheKeyOfAFault) {
  std::map<std::string, std::vector<std::string>> read;
  EXPECT_FALSE(failureOf(R"({"b":["x","y"],"a":[]})", &read).has_value());
  EXPECT_EQ(read, (std::map<std::string, std::vector<std::string>>{{"a", {}}, {"b", {"x", "y"}}}));

  const auto element = failureOf<std::map<std::string, std::vector<std::string>>>(R"({"a":[],"b":["x",1]})");
  ASSERT_TRUE(element.has_value());
  EXPECT_EQ(element->kind(), Kind::typeMismatch);
  EXPECT_EQ(element->codingPath(), "record.b[1]");
  const auto notObject = failureOf<std::map<std::string, std::string>>(R"(["a"])");
  ASSERT_TRUE(notObject.has_value());
  EXPECT_EQ(notObject->kind(), Kind::typeMismatch);
  EXPECT_STREQ(notObject->what(), "Expected to decode Dictionary.");
}

TEST(JsonRecordReader, AFailureIsDescribedByItsKindPathAndDescription) {
  EXPECT_EQ(describe(DecodingError(Kind::keyNotFound, "a.b", "No value associated with key \"b\".")),
            "keyNotFound at a.b: No value associated with key \"b\".");
  EXPECT_EQ(describe(DecodingError(Kind::valueNotFound, "a", "x")), "valueNotFound at a: x");
  EXPECT_EQ(describe(DecodingError(Kind::dataCorrupted, "a[0]", "y")), "dataCorrupted at a[0]: y");
  EXPECT_EQ(describe(DecodingError(Kind::typeMismatch, "", "Expected to decode Dictionary.")),
            "typeMismatch: Expected to decode Dictionary.");
}

}  // namespace
}  // namespace quillet::platform::json
