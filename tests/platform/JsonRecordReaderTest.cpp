// The one record reader of every JSON codec: which failure each kind of bad field gives, with its path and
// wording, integers that must fit (16-bit ones too), strict Base64, enumeration cases, arrays and text-keyed
// dictionaries read element by element, and the one text of a failure.
#include "platform/JsonRecordReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Json.h"
#include "support/NumberLiterals.h"

namespace quillet::platform::json {
namespace {

using Kind = DecodingError::Kind;

// The observable parts of a DecodingError as a plain value. The defaulted comparison lets one
// EXPECT_EQ check kind, path and description together.
struct Failure {
  Kind kind;
  std::string path;
  std::string description;
  bool operator==(const Failure&) const = default;
};

// Turns a thrown DecodingError into a value that can be compared; an empty result means the body
// returned normally. Exceptions of other types are not caught here and pass through to the test.
std::optional<Failure> failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const DecodingError& error) {
    return Failure{error.kind(), error.codingPath(), error.what()};
  }
  return std::nullopt;
}

// The rows separate four kinds of fault: an absent key is keyNotFound, a present null is
// valueNotFound, a value of another JSON type is typeMismatch, and a value of the right JSON type
// that cannot be converted is dataCorrupted. The expected path is the root name followed by the
// key.
TEST(JsonRecordReader, EachBadFieldGivesItsKindPathAndWording) {
  // The field big is 2^64 - 1, which fits an unsigned 64-bit integer but neither int64 nor uint32.
  // The field whole is written 4.0 yet must read as the integer 4, and badBytes is bytes without
  // its padding character.
  const nlohmann::json record = parse(
      R"({"text":"t","flag":true,"count":3,"null":null,"big":18446744073709551615,"negative":-1,"real":2.5,)"
      R"("whole":4.0,"list":[1,"x"],"object":{"inner":"v"},"bytes":"AAE=","badBytes":"AAE"})");
  const CodingPath root("record");
  struct Case {
    const char* name;
    std::function<void()> read;
    // Empty means the read must succeed. Rows that expect a value check it inside their own
    // lambda, because failureOf reports failures only.
    std::optional<Failure> expected;
  } cases[] = {
      {"text", [&] { EXPECT_EQ(required<std::string>(record, "text", root), "t"); }, std::nullopt},
      {"missing key", [&] { required<std::string>(record, "absent", root); },
       Failure{Kind::keyNotFound, "record.absent", "No value associated with key \"absent\"."}},
      {"missing number key", [&] { required<std::int64_t>(record, "absent", root); },
       Failure{Kind::keyNotFound, "record.absent", "No value associated with key \"absent\"."}},
      {"missing Boolean key", [&] { required<bool>(record, "absent", root); },
       Failure{Kind::keyNotFound, "record.absent", "No value associated with key \"absent\"."}},
      {"missing list key", [&] { required<std::vector<std::int64_t>>(record, "absent", root); },
       Failure{Kind::keyNotFound, "record.absent", "No value associated with key \"absent\"."}},
      {"missing object key", [&] { requiredObject(record, "absent", root); },
       Failure{Kind::keyNotFound, "record.absent", "No value associated with key \"absent\"."}},
      {"missing array key", [&] { requiredArray(record, "absent", root); },
       Failure{Kind::keyNotFound, "record.absent", "No value associated with key \"absent\"."}},
      {"missing key in a nested object",
       [&] { required<std::string>(requiredObject(record, "object", root), "absent", CodingPath(root, "object")); },
       Failure{Kind::keyNotFound, "record.object.absent", "No value associated with key \"absent\"."}},
      {"null object", [&] { requiredObject(record, "null", root); },
       Failure{Kind::valueNotFound, "record.null", "Expected a value but found null instead."}},
      {"null array", [&] { requiredArray(record, "null", root); },
       Failure{Kind::valueNotFound, "record.null", "Expected a value but found null instead."}},
      {"null value", [&] { required<bool>(record, "null", root); },
       Failure{Kind::valueNotFound, "record.null", "Expected a value but found null instead."}},
      {"text for a Boolean", [&] { required<bool>(record, "text", root); },
       Failure{Kind::typeMismatch, "record.text", "Expected to decode Bool."}},
      {"a number for text", [&] { required<std::string>(record, "count", root); },
       Failure{Kind::typeMismatch, "record.count", "Expected to decode String."}},
      {"too large for int64", [&] { required<std::int64_t>(record, "big", root); },
       Failure{Kind::dataCorrupted, "record.big", "Number does not fit."}},
      {"negative for uint64", [&] { required<std::uint64_t>(record, "negative", root); },
       Failure{Kind::dataCorrupted, "record.negative", "Number does not fit."}},
      {"too large for uint32", [&] { required<std::uint32_t>(record, "big", root); },
       Failure{Kind::dataCorrupted, "record.big", "Number does not fit."}},
      {"a fraction", [&] { required<std::int64_t>(record, "real", root); },
       Failure{Kind::dataCorrupted, "record.real", "Number is not an integer."}},
      {"a whole real", [&] { EXPECT_EQ(required<std::int32_t>(record, "whole", root), 4); }, std::nullopt},
      {"an array element", [&] { required<std::vector<std::int64_t>>(record, "list", root); },
       Failure{Kind::typeMismatch, "record.list[1]", "Expected to decode a number."}},
      {"nested object", [&] { required<std::int64_t>(requiredObject(record, "object", root), "inner",
                                                     CodingPath(root, "object")); },
       Failure{Kind::typeMismatch, "record.object.inner", "Expected to decode a number."}},
      {"an array where an object stands", [&] { requiredObject(record, "list", root); },
       Failure{Kind::typeMismatch, "record.list", "Expected to decode Dictionary."}},
      {"an object where an array stands", [&] { requiredArray(record, "object", root); },
       Failure{Kind::typeMismatch, "record.object", "Expected to decode Array."}},
      {"Base64", [&] { EXPECT_EQ(required<platform::Bytes>(record, "bytes", root), (platform::Bytes{0, 1})); },
       std::nullopt},
      {"bad Base64", [&] { required<platform::Bytes>(record, "badBytes", root); },
       Failure{Kind::dataCorrupted, "record.badBytes", "Encountered Data is not valid Base64."}},
      {"optional missing, null or present",
       [&] {
         // Unlike required, optional treats an absent key and a null alike and gives an empty
         // result for both. A present value of the wrong type is still an error, as the next row
         // shows.
         EXPECT_FALSE(optional<std::string>(record, "absent", root));
         EXPECT_FALSE(optional<std::string>(record, "null", root));
         EXPECT_EQ(optional<std::string>(record, "text", root), "t");
       },
       std::nullopt},
      {"optional of the wrong type", [&] { optional<std::string>(record, "flag", root); },
       Failure{Kind::typeMismatch, "record.flag", "Expected to decode String."}},
  };
  for (const Case& c : cases) EXPECT_EQ(failureOf(c.read), c.expected) << c.name;
}

TEST(JsonRecordReader, ListElementOfTheWrongTypeNamesItsIndex) {
  const nlohmann::json list = parse(R"([1,2,"three"])");
  // The path starts with the name the caller passes and the index counts from zero, so the third
  // element is values[2].
  EXPECT_EQ(failureOf([&] { decodeValue<std::vector<std::int64_t>>(list, "values"); }),
            (Failure{Kind::typeMismatch, "values[2]", "Expected to decode a number."}));
}

TEST(JsonRecordReader, AnEnumerationObjectHoldsExactlyOneCaseWhoseValueIsAnObject) {
  static constexpr std::array<const char*, 2> names = {"first", "second"};
  // A key outside the list of names is passed over and not counted, so this object holds one case
  // despite its two keys. The returned index is the position in names, here 1 for second.
  const nlohmann::json value = parse(R"({"second":{"x":1},"unknown":2})");
  const auto [index, body] = readCase(value, "value", names);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(body->at("x"), 1);
  // No known key and two known keys give the same failure, placed at the object itself. A single
  // known case with a value that is no object is instead reported one level deeper, at
  // value.first.
  for (const char* text : {"{}", R"({"first":{},"second":{}})", R"({"unknown":{}})"}) {
    EXPECT_EQ(failureOf([&] { readCase(parse(text), "value", names); }),
              (Failure{Kind::typeMismatch, "value", kInvalidNumberOfKeys}))
        << text;
  }
  EXPECT_EQ(failureOf([&] { readCase(parse(R"({"first":1})"), "value", names); }),
            (Failure{Kind::typeMismatch, "value.first", "Expected to decode Dictionary."}));
}

TEST(JsonRecordReader, Base64IsStandardPaddedAndStrict) {
  // The rows cover each remainder of the length divided by three: one byte needs two padding
  // characters, two bytes need one, three need none. The bytes fb ff split into the six-bit groups
  // 62, 63 and 60, which give "+/8" and so reach the two symbols that the URL-safe alphabet
  // replaces.
  struct Case {
    platform::Bytes bytes;
    const char* text;
  } cases[] = {{{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{0xfb, 0xff}, "+/8="}};
  for (const Case& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
  // Decoding does not repair its input: missing, short or excess padding, data after padding, a
  // line break and the URL-safe "-" are each refused.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "=Zg="})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

// The failure of reading `text` as T, or nothing when it reads.
template <class T>
std::optional<DecodingError> decodeFailureOf(const char* text, T* out = nullptr) {
  // The decoder fills an existing object through a reference, so T must be constructible from
  // empty braces.
  T value{};
  try {
    decode(parse(text), "record", value);
  } catch (const DecodingError& error) {
    return error;
  }
  // Reached only when decoding did not throw, so after a failure the caller's object keeps the
  // value it had before.
  if (out) *out = value;
  return std::nullopt;
}

TEST(JsonRecordReader, SixteenBitIntegersFitOrAreRefused) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> value;
    const char* description;
  };
  // 65535 is the largest value that fits. The range has to be checked before narrowing to 16 bits,
  // since a plain conversion would turn 65536 into 0 and -1 into 65535 without an error. 420.0 is
  // taken because its value is whole.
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
    const auto failure = decodeFailureOf<std::uint16_t>(c.text, &value);
    // A row carries either a value or a description, so this optional decides which of the two
    // outcomes is checked.
    if (c.value) {
      // GoogleTest evaluates the streamed message only when the expectation fails, which here is
      // exactly when failure holds an error; the arrow is therefore not applied to an empty
      // optional.
      EXPECT_FALSE(failure.has_value()) << c.text << ": " << failure->what();
      EXPECT_EQ(value, *c.value) << c.text;
    } else {
      // An ASSERT is needed here because the next lines dereference the optional; an EXPECT would
      // carry on with an empty one.
      ASSERT_TRUE(failure.has_value()) << c.text;
      EXPECT_STREQ(failure->what(), c.description) << c.text;
      EXPECT_EQ(failure->codingPath(), "record") << c.text;
    }
  }
}

TEST(JsonRecordReader, DictionariesReadEveryValueAndNameTheKeyOfAFault) {
  std::map<std::string, std::vector<std::string>> read;
  EXPECT_FALSE(decodeFailureOf(R"({"b":["x","y"],"a":[]})", &read).has_value());
  // The empty array under "a" must survive as an entry with an empty vector and not vanish. The
  // order of keys in the text has no effect, since std::map compares in its own order.
  EXPECT_EQ(read, (std::map<std::string, std::vector<std::string>>{{"a", {}}, {"b", {"x", "y"}}}));

  // Key and index are joined in the path, so the number at position 1 of the list under "b" is
  // reported at record.b[1].
  const auto element = decodeFailureOf<std::map<std::string, std::vector<std::string>>>(R"({"a":[],"b":["x",1]})");
  ASSERT_TRUE(element.has_value());
  EXPECT_EQ(element->kind(), Kind::typeMismatch);
  EXPECT_EQ(element->codingPath(), "record.b[1]");
  const auto notObject = decodeFailureOf<std::map<std::string, std::string>>(R"(["a"])");
  ASSERT_TRUE(notObject.has_value());
  EXPECT_EQ(notObject->kind(), Kind::typeMismatch);
  EXPECT_STREQ(notObject->what(), "Expected to decode Dictionary.");
}

TEST(JsonRecordReaderWording, NamesTheKindThePathAndTheDescription) {
  const nlohmann::json record = nlohmann::json::parse(R"({"name":null,"count":-1,"items":[1,"x"],"flag":2})");
  // The wording joins kind, path and description. Without a parent path the field name stands
  // alone, as in "at flag", and a fault in the root value has no path, so the "at" part falls away
  // entirely.
  const struct {
    const char* name;
    std::function<void()> read;
    std::string wording;
  } cases[] = {
      {"missing key", [&] { required<std::string>(record, "title", "theme"); },
       R"(keyNotFound at theme.title: No value associated with key "title".)"},
      {"null", [&] { required<std::string>(record, "name", "theme"); },
       "valueNotFound at theme.name: Expected a value but found null instead."},
      {"wrong type", [&] { required<bool>(record, "flag"); }, "typeMismatch at flag: Expected to decode Bool."},
      {"out of range", [&] { required<std::uint32_t>(record, "count"); }, "dataCorrupted at count: Number does not fit."},
      {"array element", [&] { required<std::vector<std::int64_t>>(record, "items"); },
       "typeMismatch at items[1]: Expected to decode a number."},
      {"the root value", [&] { decodeValue<std::string>(record); }, "typeMismatch: Expected to decode String."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read();
      // Reached only if the read returned without throwing; without this line such a row would
      // pass unnoticed.
      ADD_FAILURE() << "read";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.wording(), c.wording);
    }
  }
}

namespace numbers {

// Runs every literal of the table through the reader's integer of type T, as the value of a record's field.
template <class T>
void readsEveryLiteralByTheOneRule(const char* typeName) {
  for (const quillet::testing::NumberLiteral& literal : quillet::testing::numberLiterals()) {
    // The literal is pasted in as text instead of being built as a json number, so its exact
    // spelling, such as a fraction or an exponent, passes through the parser too.
    const std::string text = std::string(R"({"field":)") + literal.text + "}";
    // Empty when the field must be refused for this T. Both outcomes below are checked against it,
    // so a wrongly accepted literal fails just as a wrongly refused one does.
    const std::optional<T> expected = quillet::testing::expectedInteger<T>(literal);
    try {
      const T value = required<T>(parse(text), "field", "record");
      // A failed ASSERT returns from this function and ends the table for this type, while the
      // calls for other types still run. The unary plus promotes a narrow integer to int for
      // printing.
      ASSERT_TRUE(expected.has_value()) << typeName << " read " << literal.text << " as " << +value;
      EXPECT_EQ(value, *expected) << typeName << " " << literal.text;
    } catch (const DecodingError& error) {
      ASSERT_FALSE(expected.has_value()) << typeName << " refused " << literal.text << ": " << error.what();
      EXPECT_EQ(error.kind(), Kind::dataCorrupted) << typeName << " " << literal.text;
      EXPECT_STREQ(error.what(), quillet::testing::expectedRefusal(literal)) << typeName << " " << literal.text;
      EXPECT_EQ(error.codingPath(), "record.field") << typeName << " " << literal.text;
    }
  }
}

}  // namespace numbers

// The table runs once per type because the verdict depends on T: a negative whole number can suit
// int64 but not uint64.
TEST(JsonRecordReader, EveryIntegerTypeTakesExactlyTheValueItsLiteralDenotes) {
  numbers::readsEveryLiteralByTheOneRule<std::int64_t>("int64");
  numbers::readsEveryLiteralByTheOneRule<std::uint64_t>("uint64");
  numbers::readsEveryLiteralByTheOneRule<std::int32_t>("int32");
  numbers::readsEveryLiteralByTheOneRule<std::uint32_t>("uint32");
  numbers::readsEveryLiteralByTheOneRule<std::uint16_t>("uint16");
}

TEST(JsonRecordReader, ARealFieldReadsEveryLiteralAsItsNearestDouble) {
  for (const quillet::testing::NumberLiteral& literal : quillet::testing::numberLiterals()) {
    // No refusal is expected here, so a literal that throws fails the test, even one that the
    // integer types turn down.
    const double value = required<double>(parse(std::string(R"({"field":)") + literal.text + "}"), "field");
    // strtod reads the same spelling as an independent reference. The comparison is exact on
    // purpose of the nearest-double rule: a neighbouring double is a failure, not a rounding
    // tolerance.
    EXPECT_EQ(value, std::strtod(literal.text, nullptr)) << literal.text;
  }
}

}  // namespace
}  // namespace quillet::platform::json
