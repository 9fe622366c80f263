/*
 * Exercises the property list reader and writer from three sides: values serialized and parsed
 * back, documents built by hand as XML text or raw bytes, and files exchanged with python3 and
 * plistutil. Results are compared as whole Value trees; refusals must surface as ParseError from
 * parse() and as std::invalid_argument from the serializers. The plain tests work in memory, while
 * the fixture tests get a temporary directory of their own and reach the outside tools through
 * runTool(), skipping where the tool is absent. The tree from everyType() feeds both the round
 * trips and the tool tests, so a change to it must be matched in the Python assertions that spell
 * out its values.
 */
#include "platform/PropertyList.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <optional>

namespace quillet::platform::plist {
namespace {

namespace fs = std::filesystem;

// Date counts seconds from this moment, Unix time from 1970. The gap is 11323 days of 86400
// seconds, so subtracting it turns a Unix time into a Date value.
constexpr std::int64_t kReferenceDateUnixSeconds = 978307200;  // 2001-01-01T00:00:00Z

// Runs a program without a shell; true when it exited with status 0.
bool runTool(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The pointers borrow the strings of argv, which stay alive in the child until execvp replaces
    // the process. The const_cast is there because execvp takes pointers to non-const char.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    // execvp finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp failed, for example because the program does not exist. _exit ends
    // the copied test process at once, without running its exit handlers or flushing its inherited
    // stdio buffers a second time.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A program killed by a signal has no exit status and counts as failed, as does the 127 from a
  // failed execvp.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "command -v" is built into the shell, so this goes through sh. The name becomes part of the
// shell text, so it has to be a plain command name, as in the calls below.
bool toolAvailable(const std::string& name) { return runTool({"sh", "-c", "command -v " + name + " >/dev/null"}); }

// A file that cannot be opened yields empty Bytes instead of an error; parse() refuses those, so a
// missing file still fails the test that reads it.
Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, ByteView bytes) {
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before a tool is started on it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The body is inserted without escaping, so that tests can pass broken markup, character
// references and malformed UTF-8. As a std::string it can also carry a NUL byte.
Bytes xmlDocument(const std::string& body) {
  return bytesFromString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n");
}

// The depth includes the innermost empty array, so the loop wraps depth - 1 times: 1 gives [], 3
// gives [[[]]]. The nesting limit test relies on this count.
Value nestedArrays(int depth) {
  Value value = Array{};
  for (int i = 1; i < depth; ++i) {
    Array outer;
    outer.push_back(std::move(value));
    value = Value(std::move(outer));
  }
  return value;
}

// A binary property list of levels + 1 arrays where each array holds fanout references to the one below it:
// small on disk, fanout^levels nodes once every reference is expanded.
Bytes sharedArrayChain(int levels, int fanout) {
  Bytes bytes = bytesFromString("bplist00");
  std::vector<std::size_t> offsets;
  offsets.push_back(bytes.size());
  // Object 0 is the empty array at the bottom. In an array marker the high half-byte A is the type
  // and the low one the number of elements.
  bytes.push_back(0xA0);
  for (int level = 1; level <= levels; ++level) {
    offsets.push_back(bytes.size());
    // The count has to stay below 15, since a low half-byte of 15 announces a separate count
    // object. The references that follow are one byte each, so level - 1 must not exceed 255.
    bytes.push_back(static_cast<std::uint8_t>(0xA0 | fanout));
    for (int i = 0; i < fanout; ++i) bytes.push_back(static_cast<std::uint8_t>(level - 1));
  }
  const std::size_t tableOffset = bytes.size();
  for (std::size_t offset : offsets) {
    // Offsets are two bytes, high byte first, matching the offset size of 2 in the trailer; the
    // objects must therefore start below 65536.
    bytes.push_back(static_cast<std::uint8_t>(offset >> 8));
    bytes.push_back(static_cast<std::uint8_t>(offset));
  }
  const auto put64 = [&](std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  };
  // The 32-byte trailer starts here: six zero bytes, the two sizes, then three big-endian 64-bit
  // numbers for the object count, the top object and the position of the offset table. The top
  // object is number levels, the outermost array, because it was written last.
  bytes.insert(bytes.end(), 6, 0);
  bytes.push_back(2);  // offset size
  bytes.push_back(1);  // reference size
  put64(offsets.size());
  put64(static_cast<std::uint64_t>(levels));
  put64(tableOffset);
  return bytes;
}

// Builds one tree with the edge values of each type. Pass false when the tree goes through XML,
// whose dates would lose the fraction and no longer compare equal. The fractions .125 and .5 are
// exact in a double and in Python's microseconds, so the comparisons need no tolerance.
Dictionary everyType(bool fractionalDate) {
  Bytes allBytes;
  for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<std::uint8_t>(i));
  return Dictionary{
      {"true", true},
      {"false", false},
      {"zero", 0},
      {"negative", std::int64_t{-42}},
      {"min", std::numeric_limits<std::int64_t>::min()},
      {"max", std::numeric_limits<std::int64_t>::max()},
      {"real", 0.1},
      {"negativeReal", -2.5e300},
      {"text", "Quillet ’×—… <&> \"quoted\""},
      {"empty text", ""},
      {"data", allBytes},
      {"empty data", Bytes{}},
      {"date", Date{fractionalDate ? 7.25e8 + 0.125 : 7.25e8}},
      {"early date", Date{fractionalDate ? -1234.5 : -1234.0}},
      {"array", Array{1, "two", Array{}, Dictionary{}}},
      {"dictionary", Dictionary{{"nested", Dictionary{{"deeper", Array{true}}}}, {"", "empty key"}}},
  };
}

class PropertyListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "plist-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the string
    // holds the real path only after the call. If it fails, the test body does not run and
    // directory_ stays empty.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { fs::remove_all(directory_); }

  fs::path directory_;
};

TEST(PropertyList, EveryTypeRoundTripsInBothFormats) {
  // XML dates have whole seconds only; the binary form keeps fractions.
  for (const auto& [format, fractional] : {std::pair{Format::xml, false}, std::pair{Format::binary, true}}) {
    const Value value = everyType(fractional);
    const Bytes bytes = serialize(value, format);
    // Compares two truths, so it fails both for binary output without the "bplist00" header and
    // for XML output with it. The size test comes first to keep std::equal from reading past a
    // short result.
    EXPECT_EQ(bytes.size() > 8 && std::equal(bytes.begin(), bytes.begin() + 8, "bplist00"), format == Format::binary);
    EXPECT_EQ(parse(bytes), value) << (format == Format::xml ? "xml" : "binary");
  }
  // A root need not be a container. The date is a whole second, so it survives XML as well.
  for (const Value& root : {Value(true), Value(7), Value("just text"), Value(Date{1.0}), Value(Array{})}) {
    EXPECT_EQ(parse(serialize(root, Format::binary)), root);
    EXPECT_EQ(parse(serialize(root, Format::xml)), root);
  }
}

TEST(PropertyList, DatesKeepTheirExactValueInBinaryAndWholeSecondsInXml) {
  // XML drops the fraction toward zero, also before 2001: -4.75 reads back as -4, where rounding
  // down would give -5.
  for (double seconds : {-0.5, -4.75, 0.123456789, 1e10, -1e10, 7.0e8 + 0.000001}) {
    const Value date(Date{seconds});
    EXPECT_EQ(parse(serialize(date, Format::binary)), date) << seconds;
    EXPECT_EQ(parse(serialize(date, Format::xml)), Value(Date{std::trunc(seconds)})) << seconds;
  }
}

TEST(PropertyList, AccessorsFindTypedMembers) {
  const Value value = everyType(false);
  ASSERT_NE(value.get("text"), nullptr);
  EXPECT_EQ(value.string("text"), "Quillet ’×—… <&> \"quoted\"");
  // A member of another type is answered like a missing one: "zero" exists but holds an integer,
  // so no string comes back.
  EXPECT_EQ(value.string("zero"), std::nullopt);
  EXPECT_EQ(value.string("missing"), std::nullopt);
  EXPECT_EQ(value.get("missing"), nullptr);
  // Asking a value that is no dictionary for a member gives null, so lookups need no type check
  // first.
  EXPECT_EQ(Value("not a dictionary").get("text"), nullptr);
  EXPECT_EQ(*value.get("negative")->as<std::int64_t>(), -42);
}

TEST(PropertyList, SerializeRefusesValuesLibplistWouldCorrupt) {
  // The bad content stands as a root, as a key and as an array element, so checking the root alone
  // is not enough. The explicit lengths 12 and 4 keep the bytes after the NUL, where a bare
  // literal would end at it and make a valid string.
  const Value refused[] = {
      Value(std::string("before\0after", 12)),
      Value(Dictionary{{std::string("k\0ey", 4), 1}}),
      Value(Array{Date{std::nan("")}}),
      Value(Date{std::numeric_limits<double>::infinity()}),
      Value("\xE4ict"),                                 // a lead byte without its continuation
      Value(Dictionary{{"\xC0\xAF", 1}}),               // an overlong form of "/"
      Value(Array{"\xED\xA0\x80"}),                    // a UTF-16 surrogate
      Value("\xF4\x90\x80\x80"),                       // above U+10FFFF
  };
  for (const Value& value : refused) {
    EXPECT_THROW(serialize(value, Format::xml), std::invalid_argument);
    EXPECT_THROW(serialize(value, Format::binary), std::invalid_argument);
  }
}

// The number of objects a binary property list's trailer declares.
std::uint64_t objectCount(const Bytes& bytes) {
  std::uint64_t count = 0;
  // The count is the second 8-byte field of the 32-byte trailer, from 24 to 16 bytes before the
  // end, high byte first. The input must hold at least 24 bytes, or the unsigned subtraction
  // wraps.
  for (std::size_t i = bytes.size() - 24; i < bytes.size() - 16; ++i) count = (count << 8) | bytes[i];
  return count;
}

// A dictionary's binary form has one writer: a tree of the common types is written straight from its values (no
// object shared, so equal texts stand twice), any other tree exactly as serialize() writes it, refusals included.
TEST(PropertyList, TheBinaryFormOfADictionaryIsWrittenStraightOrAsSerializeWritesIt) {
  const Dictionary common = {{"a", "same"}, {"b", "same"}, {"n", Array{1, -1, 1.5, true, Bytes{1, 2}}},
                             {"d", Dictionary{{"x", Dictionary{}}}}};
  const Bytes straight = serializeBinary(common);
  EXPECT_EQ(parse(straight), Value(common));
  const Bytes general = serialize(Value(common), Format::binary);
  EXPECT_EQ(objectCount(straight), 16u);  // the root, 4 keys and 4 values, 1 key and 1 value inside, 5 in the list
  EXPECT_LT(objectCount(general), objectCount(straight));  // libplist shares "same", 1 and more
  // These trees contain a date, an integer above INT64_MAX, or non-ASCII text as a value or a key.
  // The last one hides its date two containers down, so the choice of writer has to look at the
  // whole tree. Comparing bytes, not just parsed values, shows that both functions wrote the same
  // form.
  const std::vector<Dictionary> others = {
      {{"when", Date{12345.5}}, {"a", "same"}},
      {{"big", Value(std::numeric_limits<std::uint64_t>::max())}},
      {{"text", "caf\u00e9"}},
      {{"caf\u00e9", 1}},
      {{"list", Array{Dictionary{{"deep", Date{-1}}}}}},
  };
  for (const Dictionary& tree : others) {
    EXPECT_EQ(serializeBinary(tree), serialize(Value(tree), Format::binary));
    EXPECT_EQ(parse(serializeBinary(tree)), Value(tree));
  }
  const std::vector<Dictionary> refused = {
      {{std::string("k\0ey", 4), 1}}, {{"a", std::string("before\0after", 12)}}, {{"d", Date{std::nan("")}}},
      {{"bad", "\xE4ict"}}};
  for (const Dictionary& tree : refused) EXPECT_THROW(serializeBinary(tree), std::invalid_argument);
}

TEST(PropertyList, ParseRefusesDataThatIsNoPropertyList) {
  using namespace std::string_literals;
  Bytes truncated = serialize(everyType(true), Format::binary);
  // The trailer is found from the end, so losing five bytes shifts its fields as well as
  // shortening the data.
  truncated.resize(truncated.size() - 5);
  Bytes badTrailer = serialize(Value(Array{1, 2}), Format::binary);
  // This is the highest byte of the big-endian count that objectCount() reads, so the 3 objects
  // become 0xFF00000000000003.
  badTrailer[badTrailer.size() - 24] = 0xFF;  // object count far beyond the data
  // The s suffix on the raw NUL entry makes it a std::string of full length. Without it the text
  // would stop at the NUL, and the document would be refused for an unclosed element instead.
  const std::vector<Bytes> refused = {
      Bytes{},
      bytesFromString("garbage"),
      bytesFromString("bplist00"),
      bytesFromString("bplist00 with junk but no trailer that makes any sense at all......"),
      truncated,
      badTrailer,
      xmlDocument("<array><true/></dict>"),
      xmlDocument("<string>NUL &#0; inside</string>"),
      xmlDocument("<string>raw NUL \0 inside</string>"s),
      xmlDocument("<string>malformed \xE4ict</string>"),
      xmlDocument("<dict><key>\xE4ict</key><true/></dict>"),
      bytesFromString("{\"json\": true}"),
  };
  for (const Bytes& bytes : refused) {
    EXPECT_THROW(parse(bytes), ParseError) << stringFromBytes(bytes);
  }
}

// An integer takes exactly the whole number its literal denotes, from -2^63 to 2^64 - 1, or the property list is
// refused: never the saturated or truncated number libplist would make of it. The XML form's integer has no
// fraction and no exponent (a real is a <real>); libplist's white space, sign and "0x" form stand.
TEST(PropertyList, AnIntegerIsTheNumberItsLiteralDenotesOrTheListIsRefused) {
  using I = std::int64_t;
  using U = std::uint64_t;
  // The limits are probed on both sides: 2^64 - 1 is read and 2^64 refused, in decimal and in
  // hexadecimal, and -2^63 is read and one less refused. -18446744073709551615 matters because
  // wrapping it to 64 bits would quietly give 1.
  const struct {
    const char* literal;
    std::optional<Value> read;  // none: refused
  } cases[] = {
      {"0", Value(I{0})},
      {"-0", Value(I{0})},
      {"+5", Value(I{5})},
      {"007", Value(I{7})},
      {" \n\t12\r\n", Value(I{12})},
      {"0x10", Value(I{16})},
      {"-0x10", Value(I{-16})},
      {"0XFFFFFFFFFFFFFFFF", Value(std::numeric_limits<U>::max())},
      {"9223372036854775807", Value(std::numeric_limits<I>::max())},
      {"9223372036854775808", Value(U{1} << 63)},
      {"18446744073709551615", Value(std::numeric_limits<U>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<I>::min())},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0x10000000000000000", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"-18446744073709551615", std::nullopt},
      {"1.5", std::nullopt},
      {"3.0", std::nullopt},
      {"1e3", std::nullopt},
      {"12abc", std::nullopt},
      {"1 2", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const Bytes document = xmlDocument(std::string("<dict><key>n</key><integer>") + c.literal + "</integer></dict>");
    if (c.read) {
      EXPECT_EQ(parse(document), Value(Dictionary{{"n", *c.read}}));
    } else {
      EXPECT_THROW(parse(document), ParseError);
    }
  }
  // The self-closing element has no text at all, a different spelling of the empty literal in the
  // table.
  EXPECT_THROW(parse(xmlDocument("<array><integer/></array>")), ParseError) << "an empty integer denotes no number";
  // What only looks like an integer element is no literal: a comment, a CDATA section inside a string.
  EXPECT_EQ(parse(xmlDocument("<array><!-- <integer>1.5</integer> --><string><![CDATA[<integer>x</integer>]]>"
                              "</string></array>")),
            Value(Array{std::string("<integer>x</integer>")}));

  // The binary form's sixteen-byte integer: the system writes the unsigned values above INT64_MAX in it, its
  // upper eight bytes zero; any other upper half is a value beyond 64 bits (libplist would keep the lower half).
  const auto sixteenByteInteger = [](std::uint64_t upper, std::uint64_t lower) {
    Bytes bytes = bytesFromString("bplist00");
    // Marker 0x14 is an integer of 2^4 = 16 bytes, high byte first.
    bytes.push_back(0x14);
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(upper >> shift));
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(lower >> shift));
    bytes.push_back(8);  // the offset table: the one object at offset 8
    // One-byte offsets and references, one object, top object 0. The offset table stands at 25: 8
    // bytes of header, 1 of marker and 16 of number.
    const std::uint8_t trailer[32] = {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 25};
    bytes.insert(bytes.end(), trailer, trailer + 32);
    return bytes;
  };
  EXPECT_EQ(parse(sixteenByteInteger(0, std::numeric_limits<U>::max())), Value(std::numeric_limits<U>::max()));
  EXPECT_EQ(parse(sixteenByteInteger(0, 5)), Value(I{5}));
  EXPECT_THROW(parse(sixteenByteInteger(1, 5)), ParseError);
  EXPECT_THROW(parse(sixteenByteInteger(std::numeric_limits<U>::max(), 0)), ParseError);
  // A negative number in sixteen bytes is refused too: the system writes every negative one in eight, and
  // libplist would read this one as the unsigned 2^64 - 5.
  EXPECT_THROW(parse(sixteenByteInteger(std::numeric_limits<U>::max(), static_cast<U>(-5))), ParseError);
  // The same bytes inside a container are found as well.
  const Bytes nested = serialize(Value(Array{Value(std::numeric_limits<U>::max())}), Format::binary);
  Bytes beyond = nested;
  // The header, the array marker and its reference contain no 0x14, so the first hit is the
  // integer's marker. The byte after it is the highest of the upper half; setting it to 1 adds
  // 2^120. The unchanged copy is parsed first, to show that the later refusal comes from that byte
  // alone.
  const auto at = std::find(beyond.begin(), beyond.end(), std::uint8_t{0x14});
  ASSERT_NE(at, beyond.end());
  EXPECT_EQ(parse(beyond), Value(Array{Value(std::numeric_limits<U>::max())}));
  *(at + 1) = 0x01;
  EXPECT_THROW(parse(beyond), ParseError);
}

TEST(PropertyList, SizeLimitIsCheckedBeforeParsing) {
  const Bytes bytes = serialize(everyType(false), Format::xml);
  // The limit is inclusive: a document of exactly that size is read, and one byte less of
  // allowance refuses it.
  EXPECT_EQ(parse(bytes, bytes.size()), Value(everyType(false)));
  try {
    parse(bytes, bytes.size() - 1);
    // Reached only when parse() did not throw. The try block stands in for EXPECT_THROW because
    // the message must be checked too, to tell a refusal for size from one for content.
    ADD_FAILURE() << "an oversized property list was parsed";
  } catch (const ParseError& error) {
    EXPECT_NE(std::string(error.what()).find("larger than"), std::string::npos) << error.what();
  }
  // Oversized garbage is refused for its size, not for its content.
  const Bytes garbage(kDefaultMaximumSize + 1, 'x');
  try {
    parse(garbage);
    ADD_FAILURE() << "oversized garbage was parsed";
  } catch (const ParseError& error) {
    EXPECT_NE(std::string(error.what()).find("larger than"), std::string::npos) << error.what();
  }
}

// The one rule of a key written twice in one dictionary, in both forms and at any depth: the last occurrence
// holds, so every reader of one file sees the same dictionary.
TEST(PropertyList, OfAKeyWrittenTwiceTheLastOccurrenceHoldsInBothFormats) {
  const Value expected = Dictionary{{"a", Value(std::int64_t{2})}, {"b", Value(Dictionary{{"c", Value("last")}})}};
  EXPECT_EQ(parse(xmlDocument("<dict><key>a</key><integer>1</integer><key>b</key><dict><key>c</key><string>first"
                              "</string><key>c</key><string>last</string></dict><key>a</key><integer>2</integer>"
                              "</dict>")),
            expected);
  // The binary form by hand: a dictionary whose two keys are two objects of the same text "a", holding 1 and 2.
  Bytes binary = bytesFromString("bplist00");
  // 0xD2 is a dictionary of two entries, listing its key references 1 and 2, then its value
  // references 3 and 4. 0x51 starts a one-character string and 0x10 a one-byte integer.
  const std::vector<std::uint8_t> objects = {0xD2, 1, 2, 3, 4, 0x51, 'a', 0x51, 'a', 0x10, 1, 0x10, 2};
  binary.insert(binary.end(), objects.begin(), objects.end());
  // The dictionary takes 5 bytes from offset 8 and each later object 2, which gives 13, 15, 17 and
  // 19 and puts this table at 21, the last byte of the trailer.
  const std::vector<std::uint8_t> offsets = {8, 13, 15, 17, 19};
  binary.insert(binary.end(), offsets.begin(), offsets.end());
  const std::vector<std::uint8_t> trailer = {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 5,
                                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 21};
  binary.insert(binary.end(), trailer.begin(), trailer.end());
  EXPECT_EQ(parse(binary), Value(Dictionary{{"a", Value(std::int64_t{2})}}));
}

TEST(PropertyList, NestingDeeperThanTheLimitIsRefusedInBothFormats) {
  for (Format format : {Format::xml, Format::binary}) {
    EXPECT_EQ(parse(serialize(nestedArrays(512), format)), nestedArrays(512));
    // The refusal has to come from parse(): serialize() writes 513 levels without complaint, and
    // an exception of its own would be std::invalid_argument and fail this check.
    EXPECT_THROW(parse(serialize(nestedArrays(513), format)), ParseError);
  }
  std::string deep;
  // Far beyond the limit, and built as text so that no Value of this depth is ever made. The
  // reader must stop with an error, where unlimited recursion could exhaust the stack.
  for (int i = 0; i < 20000; ++i) deep += "<array>";
  for (int i = 0; i < 20000; ++i) deep += "</array>";
  EXPECT_THROW(parse(xmlDocument(deep)), ParseError);
}

TEST(PropertyList, SharedBinaryObjectsAreRefusedWhenTheyWouldExpandTooFar) {
  // 4^20 nodes from about a hundred bytes; libplist alone would copy them all.
  EXPECT_THROW(parse(sharedArrayChain(20, 4)), ParseError);
  // Modest sharing expands as written.
  Value expected = Array{};
  // Doubling three times gives 15 arrays, 8 of them at the bottom, from the 4 objects in the file.
  for (int level = 0; level < 3; ++level) expected = Array{expected, expected};
  EXPECT_EQ(parse(sharedArrayChain(3, 2)), expected);
  // An array that holds itself.
  Bytes cycle = sharedArrayChain(1, 1);
  // Index 10 follows from the layout: 8 bytes of header, object 0 at 8, the marker of object 1 at
  // 9 and its single reference at 10.
  cycle[10] = 1;  // the outer array's reference now points at itself
  EXPECT_THROW(parse(cycle), ParseError);
}

TEST_F(PropertyListTest, ReadsWhatPythonPlistlibWrites) {
  if (!toolAvailable("python3")) GTEST_SKIP() << "python3 is not installed.";
  const fs::path xml = directory_ / "python.xml", binary = directory_ / "python.bplist";
  // The script travels as one argument without a shell, so its quotes and non-ASCII text arrive
  // unchanged; the two paths follow as sys.argv[1] and sys.argv[2].
  const std::string script = R"(
import datetime, plistlib, sys
value = {
    "bool": True, "int": -7, "min": -2**63, "max": 2**63 - 1, "real": 2.5, "text": "’×—… <&>",
    "data": bytes(range(256)), "date": datetime.datetime(2020, 1, 2, 3, 4, 5),
    "array": [1, "two", [], {}], "dict": {"nested": {"deeper": [False]}},
}
with open(sys.argv[1], "wb") as f: plistlib.dump(value, f, fmt=plistlib.FMT_XML)
with open(sys.argv[2], "wb") as f: plistlib.dump(value, f, fmt=plistlib.FMT_BINARY)
)";
  ASSERT_TRUE(runTool({"python3", "-c", script, xml.string(), binary.string()}));

  std::tm when{};
  when.tm_year = 2020 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 2;
  when.tm_hour = 3;
  when.tm_min = 4;
  when.tm_sec = 5;
  // timegm reads the fields as UTC whatever the machine's time zone, as plistlib does with a
  // datetime that has no zone. Here 1577934245 - 978307200 gives 599627045.
  const double dateSeconds = static_cast<double>(timegm(&when) - kReferenceDateUnixSeconds);
  Bytes allBytes;
  for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<std::uint8_t>(i));
  const Value expected = Dictionary{
      {"bool", true},
      {"int", -7},
      {"min", std::numeric_limits<std::int64_t>::min()},
      {"max", std::numeric_limits<std::int64_t>::max()},
      {"real", 2.5},
      {"text", "’×—… <&>"},
      {"data", allBytes},
      {"date", Date{dateSeconds}},
      {"array", Array{1, "two", Array{}, Dictionary{}}},
      {"dict", Dictionary{{"nested", Dictionary{{"deeper", Array{false}}}}}},
  };
  EXPECT_EQ(parse(readFile(xml)), expected);
  EXPECT_EQ(parse(readFile(binary)), expected);
}

TEST_F(PropertyListTest, PythonPlistlibReadsWhatWeWrite) {
  if (!toolAvailable("python3")) GTEST_SKIP() << "python3 is not installed.";
  const fs::path xml = directory_ / "ours.xml", binary = directory_ / "ours.bplist";
  // The XML file gets whole seconds and the binary one fractions, paired in this order with the 0
  // and 1 in the script's loop. A failed assertion there ends Python with a nonzero status, which
  // runTool() reports as false.
  writeFile(xml, serialize(everyType(false), Format::xml));
  writeFile(binary, serialize(everyType(true), Format::binary));
  const std::string script = R"(
import datetime, plistlib, sys
reference = datetime.datetime(2001, 1, 1)
for path, fraction in ((sys.argv[1], 0), (sys.argv[2], 1)):
    with open(path, "rb") as f: v = plistlib.load(f)
    assert v["true"] is True and v["false"] is False, path
    assert v["zero"] == 0 and v["negative"] == -42 and v["min"] == -2**63 and v["max"] == 2**63 - 1, path
    assert v["real"] == 0.1 and v["negativeReal"] == -2.5e300, path
    assert v["text"] == "Quillet ’×—… <&> \"quoted\"" and v["empty text"] == "", path
    assert v["data"] == bytes(range(256)) and v["empty data"] == b"", path
    assert v["date"] == reference + datetime.timedelta(seconds=7.25e8 + 0.125 * fraction), (path, v["date"])
    assert v["early date"] == reference + datetime.timedelta(seconds=-1234 - 0.5 * fraction), (path, v["early date"])
    assert v["array"] == [1, "two", [], {}], path
    assert v["dictionary"] == {"nested": {"deeper": [True]}, "": "empty key"}, path
)";
  EXPECT_TRUE(runTool({"python3", "-c", script, xml.string(), binary.string()}));
}

TEST_F(PropertyListTest, PythonValuesWeCannotHoldAreRefusedAndLargeUnsignedOnesRead) {
  if (!toolAvailable("python3")) GTEST_SKIP() << "python3 is not installed.";
  const std::string script = R"(
import plistlib, sys
out = sys.argv[1]
# Integers above INT64_MAX are read unsigned; UIDs and strings or keys holding NUL are refused; the most
# negative integer is accepted.
for name, value in (("max64", [2**64 - 1]), ("above", {"k": 2**63}), ("min", [-2**63])):
    for fmt, ext in ((plistlib.FMT_XML, "xml"), (plistlib.FMT_BINARY, "bplist")):
        with open(f"{out}/{name}.{ext}", "wb") as f: plistlib.dump(value, f, fmt=fmt)
for name, value in (("uid", [plistlib.UID(5)]), ("nulkey", {"a\0b": 1}), ("nulstring", ["a\0b", "\u00e9\0"])):
    with open(f"{out}/{name}.bplist", "wb") as f: plistlib.dump(value, f, fmt=plistlib.FMT_BINARY)
)";
  ASSERT_TRUE(runTool({"python3", "-c", script, directory_.string()}));
  for (const char* name : {"uid.bplist", "nulkey.bplist", "nulstring.bplist"}) {
    EXPECT_THROW(parse(readFile(directory_ / name)), ParseError) << name;
  }
  for (const char* name : {"min.xml", "min.bplist"}) {
    EXPECT_EQ(parse(readFile(directory_ / name)), Value(Array{std::numeric_limits<std::int64_t>::min()})) << name;
  }
  for (const char* name : {"max64.xml", "max64.bplist"}) {
    EXPECT_EQ(parse(readFile(directory_ / name)), Value(Array{std::numeric_limits<std::uint64_t>::max()})) << name;
  }
  for (const char* name : {"above.xml", "above.bplist"}) {
    EXPECT_EQ(parse(readFile(directory_ / name)), Value(Dictionary{{"k", std::uint64_t{1} << 63}})) << name;
  }
}

// Integers above INT64_MAX are held unsigned and written back as the same number, never as a negative one.
TEST_F(PropertyListTest, UnsignedIntegersAboveInt64MaxRoundTrip) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The conversion comes before the addition, since adding 1 to the signed maximum would overflow.
  // The result is 2^63, the first number that needs the unsigned form.
  const std::uint64_t justAbove = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  // Which type a Value holds depends on the number, not on the type it was made from. Otherwise an
  // unsigned 5 would differ from the signed 5 that parse() returns.
  EXPECT_TRUE(Value(std::uint64_t{5}).as<std::int64_t>()) << "an unsigned value in the signed range is signed";
  EXPECT_EQ(Value(std::uint64_t{5}), Value(std::int64_t{5}));
  ASSERT_TRUE(Value(max).as<std::uint64_t>());
  const Value value = Dictionary{{"max", max},
                                 {"justAbove", justAbove},
                                 {"signedMax", std::numeric_limits<std::int64_t>::max()},
                                 {"minusOne", -1}};
  for (Format format : {Format::binary, Format::xml}) {
    EXPECT_EQ(parse(serialize(value, format)), value) << (format == Format::xml ? "xml" : "binary");
  }
  // The skip comes after the round trips above, so those are checked even on a machine without
  // Python.
  if (!toolAvailable("python3")) GTEST_SKIP() << "python3 is not installed.";
  const fs::path xml = directory_ / "unsigned.xml", binary = directory_ / "unsigned.bplist";
  writeFile(xml, serialize(value, Format::xml));
  writeFile(binary, serialize(value, Format::binary));
  const std::string script = R"(
import plistlib, sys
for path in sys.argv[1:]:
    with open(path, "rb") as f: v = plistlib.load(f)
    assert v == {"max": 2**64 - 1, "justAbove": 2**63, "signedMax": 2**63 - 1, "minusOne": -1}, (path, v)
)";
  EXPECT_TRUE(runTool({"python3", "-c", script, xml.string(), binary.string()}));
}

TEST_F(PropertyListTest, PlistutilConvertsOurOutputBothWays) {
  if (!toolAvailable("plistutil")) GTEST_SKIP() << "plistutil (package libplist-utils) is not installed.";
  // Whole-second dates are needed in both directions, because each conversion passes through XML
  // once.
  const Value value = everyType(false);
  const fs::path ours = directory_ / "ours.bplist", converted = directory_ / "converted.xml";
  writeFile(ours, serialize(value, Format::binary));
  ASSERT_TRUE(runTool({"plistutil", "-i", ours.string(), "-o", converted.string(), "-f", "xml"}));
  const Bytes xml = readFile(converted);
  ASSERT_GT(xml.size(), 5u);
  // Shows that plistutil really converted: parse() detects the format itself, so a mere copy of
  // the binary input would pass the comparison below.
  EXPECT_EQ(stringFromBytes(ByteView(xml).first(5)), "<?xml");
  EXPECT_EQ(parse(xml), value);

  const fs::path oursXml = directory_ / "ours.xml", convertedBinary = directory_ / "converted.bplist";
  writeFile(oursXml, serialize(value, Format::xml));
  ASSERT_TRUE(runTool({"plistutil", "-i", oursXml.string(), "-o", convertedBinary.string(), "-f", "bin"}));
  EXPECT_EQ(parse(readFile(convertedBinary)), value);
}

}  // namespace
}  // namespace quillet::platform::plist
