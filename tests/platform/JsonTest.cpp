/*
 * Pins the exact bytes of the JSON writers and the texts that the parser takes or refuses. Two
 * routes of writing are held to one result: encode() takes a finished json value, while TextWriter
 * is driven call by call and, for records, by writeRecord through a describeFields list. Expected
 * bytes come from literal tables, a small escaper written here, reading back, and a Python script
 * run over generated documents. The parser tests at the end cover lookup, exact integers, repeated
 * keys and nesting. Random input uses fixed seeds, so a failure can be repeated.
 */
#include "platform/Json.h"
#include "platform/JsonFields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace quillet::platform::json {
namespace {

using nlohmann::json;

// A record whose field list is not in byte order and holds optional members.
struct FieldOrderSample {
  std::string zeta;
  std::optional<int> alpha;
  std::string mid;
  std::optional<std::string> beta;
  double aardvark = 0;
};
// Calls the visitor once per member with the key and a reference to the member; Self is deduced,
// so a const sample hands out const references. The order here is not the output order: aardvark
// comes last in the list but first in the text.
template <FieldsOf<FieldOrderSample> Self, class Field>
void describeFields(Self& sample, Field&& field) {
  field("zeta", sample.zeta);
  field("alpha", sample.alpha);
  field("mid", sample.mid);
  field("beta", sample.beta);
  field("aardvark", sample.aardvark);
}

struct EncodeCase {
  const char* name;
  json value;
  std::string expected;
};

TEST(JsonEncode, WritesFoundationBytesForEachKindOfValue) {
  // Keys compare as UTF-8 bytes: Z is 5A, z is 7A, é starts with C3 and the emoji with F0, which
  // gives the order in the sorting row. The string of control characters passes its length because
  // it begins with a null byte.
  const std::vector<EncodeCase> cases = {
      {"null", nullptr, "null"},
      {"booleans", json::array({true, false}), "[true,false]"},
      {"empty containers", json{{"a", json::array()}, {"b", json::object()}}, R"({"a":[],"b":{}})"},
      {"keys sorted at every level", json::parse(R"({"b":{"z":1,"a":2},"a":[{"y":0,"x":1}],"B":0})"),
       R"({"B":0,"a":[{"x":1,"y":0}],"b":{"a":2,"z":1}})"},
      {"keys sorted by byte, not by case or locale", json{{"\u00e9", 1}, {"z", 2}, {"Z", 3}, {"\U0001F600", 4}},
       "{\"Z\":3,\"z\":2,\"\u00e9\":1,\"\U0001F600\":4}"},
      {"solidus escaped in values and keys", json{{"a/b", "/Applications/Quillet.app"}},
       R"({"a\/b":"\/Applications\/Quillet.app"})"},
      {"short escapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
      {"other controls in lower-case hex", std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"DEL and non-ASCII as raw UTF-8", "\x7f\u00e9\u2028\U0001F600", "\"\x7f\u00e9\u2028\U0001F600\""},
      {"signed 64-bit limits",
       json::array({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}),
       "[-9223372036854775808,9223372036854775807]"},
      {"unsigned 64-bit maximum", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"top-level string", "plain", R"("plain")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.value), c.expected) << c.name;
  }
}

// The text writer gives encode()'s bytes for the same value, and refuses what encode() could never write:
// keys out of byte order or repeated, a value without its key, containers left open.
TEST(JsonTextWriter, WritesTheBytesOfEncodeAndRefusesMisuse) {
  // Inside an object each value follows its key, inside an array values stand alone, and each
  // container is closed before take(). The keys ascend by byte: B is 42, _ is 5F, a is 61, and caf
  // begins with 63.
  TextWriter w;
  w.beginObject();
  w.key("B");
  w.number(-5);
  w.key("_");
  w.beginArray();
  w.number(std::uint64_t{18446744073709551615u});
  w.number(0.1);
  w.boolean(false);
  w.string("a/\"\x01\xC3\xA9");
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.endArray();
  w.key("a");
  w.number(1e17);
  w.key("caf\xC3\xA9");
  w.string("");
  w.endObject();
  // nlohmann reads a braced list as an object when each element is a pair that starts with a
  // string, and otherwise as an array. The list under "_" therefore becomes an array.
  const json same = {{"B", -5},
                     {"_", {std::uint64_t{18446744073709551615u}, 0.1, false, "a/\"\x01\xC3\xA9", json::object(), json::array()}},
                     {"a", 1e17},
                     {"caf\xC3\xA9", ""}};
  EXPECT_EQ(w.take(), encode(same));

  // Each misuse starts with a fresh writer inside an open object, which is what makes a bare
  // number, endArray() and take() wrong there. A throw from any call in the lambda satisfies the
  // check, so the calls leading up to the faulty one have to be valid.
  auto refuses = [](auto&& misuse) {
    TextWriter writer;
    writer.beginObject();
    EXPECT_THROW(misuse(writer), EncodeError);
  };
  refuses([](TextWriter& x) { x.key("b"), x.number(1), x.key("a"); });
  refuses([](TextWriter& x) { x.key("a"), x.number(1), x.key("a"); });
  refuses([](TextWriter& x) { x.number(1); });
  refuses([](TextWriter& x) { x.key("a"), x.endObject(); });
  refuses([](TextWriter& x) { x.endArray(); });
  refuses([](TextWriter& x) { x.take(); });
  refuses([](TextWriter& x) { x.key("a"), x.string("\xFF"); });
  refuses([](TextWriter& x) { x.key("a"), x.real(NAN); });
}

TEST(JsonEncode, WritesRealsInShortestFormWithFoundationLayout) {
  // The rows sit on both sides of each change of layout. 0.0001 stays plain while 0.00001 gets an
  // exponent; at the upper end 2^54 stays plain while the next double, 4 higher, gets one. Whole
  // reals lose their fraction, negative zero keeps its sign, and an exponent has at least two
  // digits.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {2.0, "2"},
      {-3.0, "-3"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.2345e-7, "1.2345e-07"},
      {1e15, "1000000000000000"},
      {1e16, "10000000000000000"},
      {18014398509481984.0, "18014398509481984"},  // 2^54, the last plain one
      {18014398509481988.0, "1.8014398509481988e+16"},
      {1e17, "1e+17"},
      {-1.5e300, "-1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(encode(json(value)), expected) << expected;
  }
}

TEST(JsonEncode, RealsReadBackToTheSameValue) {
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = random();
    double value = 0;
    // Copying random bits into a double reaches the whole range of exponents, subnormal values
    // included, which a uniform draw from an interval would hardly touch.
    std::memcpy(&value, &bits, sizeof value);
    // Bit patterns for NaN and the infinities are passed over, since encode refuses them.
    if (!std::isfinite(value)) continue;
    const std::string text = encode(json(value));
    const json back = parse(text);
    // Only "a number" is required here, because a whole real is written without a fraction and may
    // come back as an integer; get<double>() converts it for the comparison.
    ASSERT_TRUE(back.is_number()) << text;
    EXPECT_EQ(back.get<double>(), value) << text;
  }
}

TEST(JsonEncode, SlashesStayPlainWhenEscapingIsOff) {
  EXPECT_EQ(encode(json{{"p/q", "a/b"}}, EncodeOptions{.prettyPrinted = false, .escapeSlashes = false}),
            R"({"p/q":"a/b"})");
}

TEST(JsonEncode, PrettyPrintsInFoundationStyle) {
  const json document = json::parse(R"({"z":[1,{"b":null,"a":"x/y"}],"a":{},"m":[],"k":{"only":true}})");
  // Nesting indents by two spaces, the colon has a space on each side, empty containers stay on
  // one line and no newline follows the last brace. The keys z, a, m, k of the input come out
  // sorted.
  const std::string expected =
      "{\n"
      "  \"a\" : {},\n"
      "  \"k\" : {\n"
      "    \"only\" : true\n"
      "  },\n"
      "  \"m\" : [],\n"
      "  \"z\" : [\n"
      "    1,\n"
      "    {\n"
      "      \"a\" : \"x\\/y\",\n"
      "      \"b\" : null\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(encode(document, EncodeOptions{.prettyPrinted = true}), expected);
  EXPECT_EQ(encode(json::array(), EncodeOptions{.prettyPrinted = true}), "[]");
  EXPECT_EQ(encode(json(7), EncodeOptions{.prettyPrinted = true}), "7");
}

TEST(JsonEncode, RefusesInvalidTextAndNonFiniteReals) {
  const std::vector<std::string> badTexts = {
      "\xff",              // never a UTF-8 byte
      "\x80",              // lone continuation byte
      "\xc0\xaf",          // overlong "/"
      "\xe0\x80\xaf",      // overlong three-byte form
      "\xed\xa0\x80",      // UTF-16 surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "ab\xe2\x82",        // truncated at the end
  };
  for (const auto& bad : badTexts) {
    EXPECT_THROW(encode(json(bad)), EncodeError) << "value";
    // Keys need the same UTF-8 check as values; if only values were checked, an invalid name would
    // reach the output.
    EXPECT_THROW(encode(json{{bad, 1}}), EncodeError) << "key";
    EXPECT_THROW(encode(json::array({1, json{{"k", bad}}})), EncodeError) << "nested";
  }
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  for (const double bad : {std::nan(""), kInfinity, -kInfinity}) {
    EXPECT_THROW(encode(json::array({bad})), EncodeError);
  }
  // JSON has no binary type, so nlohmann's binary value has no text form and must be refused.
  EXPECT_THROW(encode(json::binary({1, 2, 3})), EncodeError);
}

// Strings longer than a few bytes are scanned in runs: every byte that must be escaped, and every character
// beyond ASCII, is written right wherever it stands in the run (at each offset of a 40-byte text), and a byte that
// is no UTF-8 is refused wherever it stands, even after a long plain run.
TEST(JsonEncode, EscapesAndRawCharactersAtEveryOffsetOfALongString) {
  const auto expectedOf = [](const std::string& text, bool slashes) {
    std::string out = "\"";
    for (const char c : text) {
      // Where char is signed, a byte from 0x80 up would be negative, count as less than 0x20 and
      // be escaped as a control character.
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '/' && slashes) out += "\\/";
      else if (c == '\n') out += "\\n";
      else if (c == '\t') out += "\\t";
      else if (byte < 0x20) {
        // An escape takes six characters and the terminator a seventh, so eight bytes are enough.
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", byte);
        out += hex;
      } else out += c;
    }
    return out + "\"";
  };
  // The null character is built with a count because a literal "\0" would convert to an empty
  // string.
  const std::vector<std::string> inserts = {"\"", "\\", "/", "\n", "\t", std::string(1, '\0'), "\x1f", "\x7f",
                                            "\u00e9", "\u2028", "\U0001F600", " "};
  for (const std::string& insert : inserts) {
    for (std::size_t offset = 0; offset <= 40; ++offset) {
      std::string text(40, 'a');
      // The letters cycle through the alphabet, so a run copied twice, dropped or shifted changes
      // the text; a uniform filler would hide a shift.
      for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
      text.insert(offset, insert);
      SCOPED_TRACE(::testing::Message() << "insert " << static_cast<int>(static_cast<unsigned char>(insert[0]))
                                        << " at " << offset);
      EXPECT_EQ(encode(json(text)), expectedOf(text, true));
      EXPECT_EQ(encode(json(text), EncodeOptions{.prettyPrinted = false, .escapeSlashes = false}),
                expectedOf(text, false));
      TextWriter writer;
      writer.string(text);
      EXPECT_EQ(writer.take(), expectedOf(text, true));
    }
  }
  for (const std::string& bad : {std::string("\xff"), std::string("\xc0\xaf"), std::string("\xe2\x82")}) {
    for (std::size_t offset = 0; offset <= 40; ++offset) {
      std::string text(40, 'x');
      // At offset 40 the bytes e2 82 are cut off by the end of the text; at smaller offsets they
      // are followed by x, which is no continuation byte. Both forms of truncation are therefore
      // tried.
      text.insert(offset, bad);
      SCOPED_TRACE(offset);
      EXPECT_THROW(encode(json(text)), EncodeError);
      TextWriter writer;
      EXPECT_THROW(writer.string(text), EncodeError);
    }
  }
}

// A record's members are written in the byte order of their keys whatever the order of its field list, on the
// first write of the type and on every later one, with any optional member absent or present in turn.
TEST(JsonTextWriter, WritesARecordsMembersInKeyOrderOnEveryWrite) {
  const std::vector<FieldOrderSample> samples = {
      {"z", 1, "m", "b", 0.5},
      {"z", std::nullopt, "m", "b", 1},
      {"z", 2, "m", std::nullopt, 2},
      {"z", std::nullopt, "m", std::nullopt, 3},
      {"z", 3, "m", "b", 4},
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const FieldOrderSample& sample : samples) {
      TextWriter writer;
      fields::writeRecord(writer, sample);
      // The json object keeps its keys sorted by itself, so the expected order does not come from
      // the sorting done for writeRecord.
      EXPECT_EQ(writer.take(), encode(fields::recordJson(sample), EncodeOptions{.escapeSlashes = true}));
    }
  }
  TextWriter writer;
  fields::writeRecord(writer, samples[0]);
  // Both sides of the comparison above walk the same field list; this literal also catches an
  // error they would share.
  EXPECT_EQ(writer.take(), R"({"aardvark":0.5,"alpha":1,"beta":"b","mid":"m","zeta":"z"})");
}

// A record whose keys need escaping ("/" as "\/", a character beyond ASCII) and sort by byte.
struct EscapedKeySample {
  std::string slash;
  std::int64_t accent = 0;
  std::optional<double> plain;
};
// Sorted by byte the keys are caf..., plain, s/lash, which differs from the order listed here.
template <FieldsOf<EscapedKeySample> Self, class Field>
void describeFields(Self& sample, Field&& field) {
  field("s/lash", sample.slash);
  field("caf\xC3\xA9", sample.accent);
  field("plain", sample.plain);
}

// Keys escaped once and kept (a record's field names, EncodedKey) give the bytes encode() gives on every write of
// the record, and the text stays whole while the writer's buffer grows many times over.
TEST(JsonTextWriter, KeptKeysAndAGrowingBufferGiveTheBytesOfEncode) {
  struct Case {
    const char* name;
    std::size_t records;
    std::size_t reserved;
  };
  const std::vector<Case> cases = {
      {"one record", 1, 0},
      {"records past many doublings of the buffer", 3000, 0},
      {"records past a buffer reserved too small", 3000, 64},
  };
  for (const Case& c : cases) {
    TextWriter writer;
    writer.reserve(c.reserved);
    json expected = json::array();
    writer.beginArray();
    for (std::size_t i = 0; i < c.records; ++i) {
      // The tail of 0 to 36 letters varies the record length, so the buffer fills up at different
      // points within a record. Records 0, 3, 6 and so on have no value for plain, so the set of
      // written members changes from one record to the next.
      const EscapedKeySample sample{"v/" + std::to_string(i) + std::string(i % 37, 'x'), static_cast<std::int64_t>(i),
                                    i % 3 ? std::optional<double>(0.5 + static_cast<double>(i)) : std::nullopt};
      fields::writeRecord(writer, sample);
      expected.push_back(fields::recordJson(sample));
    }
    writer.endArray();
    EXPECT_EQ(writer.take(), encode(expected)) << c.name;
  }

  const EncodedKey slash("a/b");
  EXPECT_EQ(slash.name(), "a/b");
  // The kept text already includes the quotes, the escaped slash and the colon, while name()
  // returns the key unescaped.
  EXPECT_EQ(slash.text(), R"("a\/b":)");
  TextWriter writer;
  writer.beginObject();
  writer.key(EncodedKey("b"));
  writer.number(1);
  // "a/b" sorts before "b", so a key prepared in advance is still held to the order of the keys
  // already written.
  EXPECT_THROW(writer.key(slash), EncodeError) << "a kept key out of byte order";
  // Invalid UTF-8 is refused when the key is constructed, before any writer is involved.
  EXPECT_THROW(EncodedKey("\xFF"), EncodeError);
}

// ---- Comparison with the Python reference writer ------------------------------------------------------------

class RandomDocuments {
 public:
  explicit RandomDocuments(std::uint64_t seed) : random_(seed) {}

  json document() { return value(0); }

 private:
  // Draws from 0 to n - 1. n must be at least 1, since n - 1 would wrap around to the largest
  // size_t for zero.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  // Encodes by the size of the code point: U+00E9 gives C0 | 3 = C3 and then 80 | 29 = A9.
  // Surrogates are not checked for, so the caller has to keep them out.
  static void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  std::string text() {
    // These characters need escapes or lie at edges of the encoding; a uniform draw over more than
    // a million code points would seldom hit them.
    static constexpr char32_t kSpecial[] = {U'/', U'"', U'\\', 0x00, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1F, 0x7F,
                                            0xE9, 0x2028, 0xFEFF, 0x4E2D, 0x1F600, 0x1F1EB, 0x10FFFF, 0xFFFD};
    std::string out;
    // The length runs from 0 to 11 characters, so empty strings occur, both as values and as keys.
    const std::size_t length = below(12);
    for (std::size_t i = 0; i < length; ++i) {
      switch (below(4)) {
        case 0: appendUTF8(out, kSpecial[below(std::size(kSpecial))]); break;
        case 1: appendUTF8(out, static_cast<char32_t>(below(0x80))); break;
        case 2: appendUTF8(out, static_cast<char32_t>(0x20 + below(0x5F))); break;
        default: {
          char32_t c = static_cast<char32_t>(0x80 + below(0x10FFFF - 0x80));
          // The range D800 to DFFF is reserved for UTF-16 surrogates and has no valid UTF-8 form.
          // Such a draw becomes E000, because encode would otherwise throw on a document that is
          // meant to be valid.
          if (c >= 0xD800 && c <= 0xDFFF) c = 0xE000;
          appendUTF8(out, c);
        }
      }
    }
    return out;
  }

  json real() {
    static constexpr double kNotable[] = {0.0, -0.0, 0.1, 1.5, 2.0, 1e-5, 0.0001, 1e16, 1e17, 18014398509481984.0,
                                          5e-324, 1.7976931348623157e308, -123.456};
    // About one real in three comes from the table, which holds signed zeros, layout limits and
    // the extremes of the type. The others are random bit patterns, drawn again until one is
    // finite.
    if (below(3) == 0) return kNotable[below(std::size(kNotable))];
    for (;;) {
      const std::uint64_t bits = random_();
      double value = 0;
      std::memcpy(&value, &bits, sizeof value);
      if (std::isfinite(value)) return value;
    }
  }

  json value(int depth) {
    // Kinds 6 and 7 are the containers. From depth 4 on only the six scalar kinds can be drawn,
    // which ends the recursion and limits a document to four nested containers.
    const std::size_t kind = below(depth >= 4 ? 6 : 8);
    switch (kind) {
      case 0: return nullptr;
      case 1: return below(2) == 0;
      case 2: return static_cast<std::int64_t>(random_());
      case 3: return static_cast<std::uint64_t>(random_());
      case 4: return real();
      case 5: return text();
      case 6: {
        json array = json::array();
        for (std::size_t n = below(5); n > 0; --n) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        json object = json::object();
        // The right side of an assignment is evaluated first, so the value is drawn before its
        // key. A key drawn twice overwrites the earlier value, so an object may end up with fewer
        // members than the count drawn.
        for (std::size_t n = below(6); n > 0; --n) object[text()] = value(depth + 1);
        return object;
      }
    }
  }

  // One engine feeds every draw. Adding, removing or reordering a draw changes all that follows
  // it, and with it the documents a seed stands for.
  std::mt19937_64 random_;
};

class JsonReference : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without python3 skips these tests, while a missing script further down is a
    // failure, since it belongs to the source tree.
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    script_ = std::filesystem::path(QUILLET_SOURCE_DIR) / "tests/platform/json_reference.py";
    ASSERT_TRUE(std::filesystem::exists(script_)) << script_;
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/quillet-json-reference-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }

  void TearDown() override {
    // The path is still empty when SetUp skipped or failed before creating the directory, and
    // TearDown runs even then.
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  // Runs the reference over the documents (one line each, in nlohmann's own ASCII-escaped form) and returns
  // its whole output.
  std::string runReference(const std::vector<json>& documents, bool pretty) {
    const auto input = directory_ / "input.jsonl";
    const auto output = directory_ / "output.txt";
    {
      // The enclosing block destroys the stream and so flushes the file before the script starts
      // reading it.
      std::ofstream out(input, std::ios::binary);
      // An indent of -1 puts a document on one line, and line breaks inside strings are escaped,
      // so each line of the input is exactly one document.
      for (const auto& document : documents) out << document.dump(-1, ' ', true) << '\n';
    }
    // The single quotes let the paths contain spaces; a path with a single quote in it would break
    // the command.
    const std::string command = "python3 '" + script_.string() + "'" + (pretty ? " --pretty" : "") + " < '" +
                                input.string() + "' > '" + output.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    // Binary mode keeps the bytes unchanged, which both the byte comparison and the null byte in
    // the pretty separator depend on.
    std::ifstream in(output, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static std::vector<json> documents() {
    // The generator is rebuilt from the same seed on each call, so the compact and the pretty test
    // see the same 400 documents.
    RandomDocuments generator(0x5EED'0F'15ULL);
    std::vector<json> result;
    for (int i = 0; i < 400; ++i) result.push_back(generator.document());
    return result;
  }

  std::filesystem::path script_;
  std::filesystem::path directory_;
};

TEST_F(JsonReference, CompactEncodingMatchesThePythonReferenceByteForByte) {
  const std::vector<json> docs = documents();
  const std::string output = runReference(docs, false);
  std::istringstream lines(output);
  std::string expected;
  std::size_t index = 0;
  // Splitting at newlines is sound for compact output because a newline inside a string is written
  // as an escape.
  for (; std::getline(lines, expected); ++index) {
    // Extra output must stop the test before docs is indexed past its end; too little output is
    // caught by the count after the loop.
    ASSERT_LT(index, docs.size());
    EXPECT_EQ(encode(docs[index]), expected) << "document " << index << ": " << docs[index].dump();
  }
  EXPECT_EQ(index, docs.size());
}

TEST_F(JsonReference, PrettyEncodingMatchesThePythonReferenceByteForByte) {
  const std::vector<json> docs = documents();
  const std::string output = runReference(docs, true);
  const std::string separator("\n\0\n", 3);
  std::size_t index = 0;
  for (std::size_t start = 0; start < output.size(); ++index) {
    const std::size_t end = output.find(separator, start);
    // The separator must follow each document, the last one included; a missing one ends the test
    // here instead of giving substr a wrong length.
    ASSERT_NE(end, std::string::npos);
    ASSERT_LT(index, docs.size());
    EXPECT_EQ(encode(docs[index], EncodeOptions{.prettyPrinted = true}), output.substr(start, end - start))
        << "document " << index;
    start = end + separator.size();
  }
  EXPECT_EQ(index, docs.size());
}

// ---- Reader --------------------------------------------------------------------------------------------------

TEST(JsonParse, AcceptsAnyKeyOrderUnknownKeysAndNullOptionals) {
  // member gives a pointer to the value, or nullptr for a missing key, a null and a value that is
  // no object alike. A caller that has to tell a null from an absent key cannot use it for that.
  const json document = parse(R"({"zeta":1,"unknown":{"x":[1,2]},"alpha":"a","optional":null})");
  ASSERT_NE(member(document, "alpha"), nullptr);
  EXPECT_EQ(*member(document, "alpha"), "a");
  ASSERT_NE(member(document, "zeta"), nullptr);
  EXPECT_EQ(*member(document, "zeta"), 1);
  EXPECT_NE(member(document, "unknown"), nullptr);
  EXPECT_EQ(member(document, "optional"), nullptr) << "null reads as absent";
  EXPECT_EQ(member(document, "missing"), nullptr);
  EXPECT_EQ(member(json::array({1}), "alpha"), nullptr) << "not an object";
  EXPECT_EQ(member(json("alpha"), "alpha"), nullptr);
  // false and 0 are values, not absence.
  const json falsy = parse(R"({"f":false,"n":0,"s":""})");
  EXPECT_NE(member(falsy, "f"), nullptr);
  EXPECT_NE(member(falsy, "n"), nullptr);
  EXPECT_NE(member(falsy, "s"), nullptr);
}

TEST(JsonParse, KeepsIntegersExact) {
  // 9007199254740993 is 2^53 + 1, which no double can hold; a detour through double would give
  // ...992. The two numbers before it are the limits of the 64-bit types.
  const json document = parse(R"([18446744073709551615,-9223372036854775808,9007199254740993,1.0])");
  EXPECT_TRUE(document[0].is_number_unsigned());
  EXPECT_EQ(document[0].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(document[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(document[2].get<std::int64_t>(), 9007199254740993LL);
  // A whole number written as a real is that integer (the number rule of every record); its bytes stay "1".
  EXPECT_TRUE(document[3].is_number_unsigned());
  EXPECT_EQ(document[3].get<std::uint64_t>(), 1U);
  EXPECT_EQ(encode(document), "[18446744073709551615,-9223372036854775808,9007199254740993,1]");
}

TEST(JsonParse, ReadsEscapesIncludingEscapedSolidusAndSurrogatePairs) {
  // The raw literal lets the backslashes reach the parser. The pair d83d de00 joins to one
  // character: 10000 + (3D << 10) + 200 = 1F600, in hexadecimal.
  const json document = parse(R"(["\/a\/b","\u00e9\ud83d\ude00","\u0000"])");
  EXPECT_EQ(document[0], "/a/b");
  EXPECT_EQ(document[1], "\u00e9\U0001F600");
  EXPECT_EQ(document[2], std::string(1, '\0'));
}

TEST(JsonParse, RefusesMalformedText) {
  // The surrogate escape stands in a raw literal so that the parser sees the escape itself, while
  // \xff in an ordinary literal becomes the byte. Text after a complete document, as in "[1] x",
  // is refused as well.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "{",
      R"({"a":1,})",
      R"({"a" 1})",
      "[1,2",
      "{} {}",
      "[1] x",
      "nul",
      "'single'",
      R"(["\ud800"])",            // lone surrogate escape
      "[\"\xff\"]",               // invalid UTF-8 inside a string
      "[\"\xed\xa0\x80\"]",       // encoded surrogate
      "[\"a\nb\"]",               // raw control character in a string
      "[01]",
      "[1e400]",                  // out of range
      "[NaN]",
      "/* comment */ {}",
  };
  for (const auto& text : bad) {
    EXPECT_THROW(parse(text), DecodeError) << text;
  }
}

// A key repeated in one object is refused at every level, whatever its values; the same key in two objects is
// no repetition, and neither are keys that differ in one byte or only in their escapes' spelling of other text.
TEST(JsonParse, RefusesAKeyRepeatedInOneObjectAtAnyLevel) {
  struct Case {
    const char* text;
    bool refused;
  };
  const std::vector<Case> cases = {
      {R"({"schemaVersion":5,"schemaVersion":6})", true},
      {R"({"schemaVersion":5,"schemaVersion":5})", true},
      {R"({"a":null,"a":null})", true},
      {R"({"a":1,"b":2,"a":3})", true},
      {R"({"a":{"b":1,"b":2}})", true},
      {R"({"a":[{"k":1},{"k":2,"k":3}]})", true},
      {R"([[{"x":{}}],{"deep":{"deeper":{"z":1,"z":{}}}}])", true},
      {R"({"a":1,"a":2})", true},  // the same key, once escaped
      {R"({"":1,"":2})", true},
      {R"({"a":1,"A":2,"a ":3})", false},
      {R"({"a":{"a":1},"b":{"a":2}})", false},
      {R"([{"k":1},{"k":2}])", false},
      {R"({"a":{"a":{"a":1}}})", false},
  };
  for (const Case& c : cases) {
    if (c.refused) {
      try {
        parse(c.text);
        ADD_FAILURE() << "taken: " << c.text;
      } catch (const DecodeError& error) {
        // Malformed text throws the same type, so the message is checked to make sure the repeated
        // key was the reason.
        EXPECT_NE(std::string(error.what()).find("appears more than once"), std::string::npos) << c.text;
      }
    } else {
      EXPECT_NO_THROW(parse(c.text)) << c.text;
    }
  }
}

TEST(JsonParse, LimitsNestingTo512Levels) {
  // Builds all opening brackets and then all closing ones: depth 2 gives [[]].
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_NO_THROW(parse(nested(512, '[', ']')));
  EXPECT_THROW(parse(nested(513, '[', ']')), DecodeError);
  std::string objects;
  // Objects count toward the limit as arrays do: 513 nested objects around a single number are one
  // level too many.
  for (int i = 0; i < 513; ++i) objects += R"({"k":)";
  objects += "1" + std::string(513, '}');
  EXPECT_THROW(parse(objects), DecodeError);
  // Brackets inside strings, escaped quotes included, are not nesting.
  const std::string inString = "[\"" + std::string(600, '[') + "\\\"" + std::string(600, '{') + "\"]";
  // The size is 600 brackets, one quote from its escape and 600 braces, 1201 in all. If the
  // escaped quote were taken for the end of the string, the braces after it would count as
  // nesting.
  EXPECT_EQ(parse(inString).at(0).get<std::string>().size(), 1201u);
  // Closing brackets in sequence free their levels again.
  std::string siblings = "[";
  // Each sibling reaches level 401 with the outer array. A counter that never went down would
  // stand at 801 in the second sibling and refuse valid text.
  for (int i = 0; i < 3; ++i) siblings += nested(400, '[', ']') + ",";
  siblings += "0]";
  EXPECT_NO_THROW(parse(siblings));
}

TEST(JsonParse, EncodeOfParsedTextIsStable) {
  const std::string text = R"({"b":[1,-2,3.25,"x\/y",{"d":null,"c":true}],"a":"\u00e9\u001f"})";
  const std::string once = encode(parse(text));
  // The slash stays escaped and the control character keeps its escape, while é is written as raw
  // UTF-8 and the keys are sorted at both levels.
  EXPECT_EQ(once, "{\"a\":\"\u00e9\\u001f\",\"b\":[1,-2,3.25,\"x\\/y\",{\"c\":true,\"d\":null}]}");
  // Sorting and escaping are settled after one pass, so a second reading and writing must give the
  // same bytes.
  EXPECT_EQ(encode(parse(once)), once);
}

}  // namespace
}  // namespace quillet::platform::json
