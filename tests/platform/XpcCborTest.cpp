/*
 * Exercises the path a message takes between two processes: a Value becomes CBOR, CBOR becomes a
 * length-prefixed frame, and the receiving side decodes the body and parses it into a Request or
 * Reply. Large byte strings leave the inline buffer and travel as separate payloads tied to an
 * offset, so many tests run the same message through both forms and compare the joined bytes.
 * Other tests check the class rules an Interface applies to decoded arguments and replies, and the
 * conversion of error values to platform errors. Expected bytes are mostly written out by hand, so
 * that an encoder and a decoder wrong in the same way cannot agree with each other. The tests
 * share no state beyond a few helper functions and can run in any order.
 */
#include "platform/XpcCbor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/XpcInterface.h"

namespace quillet::platform::xpc {
namespace {

// The order matters, because the round-trip test looks up elements by index: 0 and 1 are Nil and
// Null, 2 is true, 4 is the integer 0, 11 is the real 1.0, and 17 to 20 are the URL, date, error
// and object. Add new kinds at the end or adjust those indexes. 23/24 and -24/-25 sit on either
// side of the point where an integer no longer fits in its head byte.
Value everyKind() {
  Object ticket;
  ticket.className = "ExampleTicket";
  ticket.fields = {{"name", Value("x")}, {"count", Value(std::int64_t{-3})}, {"blob", Value(Bytes{0, 1, 255})}};
  return Value(Array{
      Value(Nil{}), Value(Null{}), Value(true), Value(false), Value(std::int64_t{0}), Value(std::int64_t{23}),
      Value(std::int64_t{24}), Value(std::int64_t{-24}), Value(std::int64_t{-25}),
      Value(std::numeric_limits<std::int64_t>::max()), Value(std::numeric_limits<std::int64_t>::min()), Value(1.0),
      Value(-0.5), Value(std::string("text — ’ ×")), Value(std::string()), Value(Bytes{}), Value(Bytes(300, 7)),
      Value(Url{"file:///Applications/Editor.app"}), Value(Date{1.5e9}),
      Value(ErrorValue{"orvex.Quillet.IconHelper", 9, {{Value("NSLocalizedDescription"), Value("Refused.")}}}),
      Value(ticket),
      Value(Dictionary{{Value(std::int64_t{1}), Value("integer key")},
                       {Value(Bytes{1}), Value("data key")},
                       {Value("k"), Value(Array{Value(Dictionary{})})}}),
  });
}

// Equality alone would not show that the kinds stay distinct, so the decoded elements are also
// asked for their type and class name.
TEST(XpcCbor, RoundTripsEveryKindOfValueKeepingClassesApart) {
  const auto value = everyKind();
  const auto decoded = decodeCbor(encodeCbor(value));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, value);
  const auto& array = *decoded->as<Array>();
  EXPECT_TRUE(array[2].as<bool>());
  // A boolean must not come back as an integer, even though both could hold 1. as<T>() is tested
  // here for presence, not for the value it leads to.
  EXPECT_FALSE(array[2].as<std::int64_t>());
  // 1.0 has no fractional part, yet it has to remain a real and not turn into the integer 1.
  EXPECT_TRUE(array[11].as<double>());
  EXPECT_EQ(className(array[0]), "");
  EXPECT_EQ(className(array[1]), "NSNull");
  EXPECT_EQ(className(array[4]), "NSNumber");
  EXPECT_EQ(className(array[17]), "NSURL");
  EXPECT_EQ(className(array[18]), "NSDate");
  EXPECT_EQ(className(array[19]), "NSError");
  EXPECT_EQ(className(array[20]), "ExampleTicket");
}

TEST(XpcCbor, PlainValuesAreStandardCborThatAnotherDecoderReads) {
  const Value value(Dictionary{{Value("n"), Value(std::int64_t{-70000})},
                               {Value("s"), Value("héllo")},
                               {Value("a"), Value(Array{Value(true), Value(Null{}), Value(2.25)})},
                               {Value("d"), Value(Bytes{9, 8})}});
  // The library's decoder throws on tags by default, so this also shows that plain values are
  // written without private tags.
  const auto json = nlohmann::json::from_cbor(encodeCbor(value));
  EXPECT_EQ(json["n"], -70000);
  EXPECT_EQ(json["s"], "héllo");
  EXPECT_EQ(json["a"], nlohmann::json::parse("[true, null, 2.25]"));
  // get_binary() returns a container that adds an optional subtype to the vector; the cast drops
  // to the plain vector, so only the bytes are compared.
  EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>(json["d"].get_binary()), std::vector<std::uint8_t>({9, 8}));

  // And what that decoder writes, ours reads.
  const auto back = decodeCbor(nlohmann::json::to_cbor(nlohmann::json::parse(R"({"k":[1,-2,"x",false]})")));
  ASSERT_TRUE(back);
  // Small integers, text and booleans written by the other encoder must land on the same kinds
  // that our own constructors produce, since Value equality tells kinds apart.
  EXPECT_EQ(*back, Value(Dictionary{{Value("k"), Value(Array{Value(1), Value(-2), Value("x"), Value(false)})}}));
}

// Every head, number and date in its shortest standard form, byte for byte, at each boundary of its length.
TEST(XpcCbor, HeadsAndNumbersAreWrittenInTheirShortestFormByteForByte) {
  // Builds a head followed by count copies of one byte, which spares the long cases below from
  // spelling out their contents.
  const auto prefixed = [](std::initializer_list<std::uint8_t> head, std::size_t count, std::uint8_t fill) {
    Bytes out(head);
    out.insert(out.end(), count, fill);
    return out;
  };
  struct Case {
    const char* name;
    Value value;
    Bytes bytes;
  };
  // A negative integer n is stored as -1 - n: -25 gives 24, hence 0x38 0x18, and -70000 gives
  // 69999, which is 0x1116f. The smallest 64-bit integer therefore carries 2^63 - 1, the same
  // eight bytes as the largest one under another major type. A date is tag 1 over a double, and an
  // error is tag 0x9c41 over an array of domain, code and user info; 300 appears there as 0x19
  // 0x01 0x2c.
  const Case cases[] = {
      {"0", Value(std::int64_t{0}), {0x00}},
      {"23", Value(std::int64_t{23}), {0x17}},
      {"24", Value(std::int64_t{24}), {0x18, 0x18}},
      {"255", Value(std::int64_t{255}), {0x18, 0xff}},
      {"256", Value(std::int64_t{256}), {0x19, 0x01, 0x00}},
      {"65535", Value(std::int64_t{65535}), {0x19, 0xff, 0xff}},
      {"65536", Value(std::int64_t{65536}), {0x1a, 0x00, 0x01, 0x00, 0x00}},
      {"2^32 - 1", Value(std::int64_t{0xffffffff}), {0x1a, 0xff, 0xff, 0xff, 0xff}},
      {"2^32", Value(std::int64_t{0x1'0000'0000}), {0x1b, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"largest", Value(std::numeric_limits<std::int64_t>::max()), {0x1b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"-1", Value(std::int64_t{-1}), {0x20}},
      {"-25", Value(std::int64_t{-25}), {0x38, 0x18}},
      {"-257", Value(std::int64_t{-257}), {0x39, 0x01, 0x00}},
      {"-70000", Value(std::int64_t{-70000}), {0x3a, 0x00, 0x01, 0x11, 0x6f}},
      {"smallest", Value(std::numeric_limits<std::int64_t>::min()), {0x3b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"real", Value(-2.5), {0xfb, 0xc0, 0x04, 0, 0, 0, 0, 0, 0}},
      {"date", Value(Date{1.5}), {0xc1, 0xfb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}},
      {"text of 24", Value(std::string(24, 't')), prefixed({0x78, 0x18}, 24, 't')},
      {"data of 256", Value(Bytes(256, 0xd1)), prefixed({0x59, 0x01, 0x00}, 256, 0xd1)},
      {"array of 24", Value(Array(24, Value(true))), prefixed({0x98, 0x18}, 24, 0xf5)},
      {"error", Value(ErrorValue{"d", 300, {}}), {0xd9, 0x9c, 0x41, 0x83, 0x61, 'd', 0x19, 0x01, 0x2c, 0xa0}},
  };
  for (const auto& c : cases) {
    // The trace names the failing case, since a mismatch of raw bytes alone would not say which
    // entry it came from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeCbor(c.value), c.bytes);
  }
}

TEST(XpcCbor, RefusesMalformedAndHostileInput) {
  Bytes deep;
  // 0x81 is an array of one item, so each byte adds one level. The loop runs to
  // kMaximumNestingDepth + 1 inclusive and so writes kMaximumNestingDepth + 2 levels around the
  // final 0.
  for (std::size_t i = 0; i <= kMaximumNestingDepth + 1; ++i) deep.push_back(0x81);
  deep.push_back(0x00);
  Bytes deepOk;
  for (std::size_t i = 0; i < kMaximumNestingDepth; ++i) deepOk.push_back(0x81);
  deepOk.push_back(0x00);
  // Nesting exactly at the limit has to decode; otherwise a decoder that refused this shape
  // altogether would also pass the "nesting too deep" case.
  EXPECT_TRUE(decodeCbor(deepOk));

  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each entry breaks one rule. The array head claims 2^63 - 1 items and the map head 0x10000001
  // pairs with nothing behind them. In 0xc3 0x28 the second byte is no continuation byte, and 0xc0
  // 0xaf spells a one-byte character in two. The integers 0x1b 0x80... and 0x3b 0x80... stand for
  // 2^63 and -2^63 - 1, each one step outside the signed range. Tag 0x9c42 marks an object as
  // class name, secure-coding flag and field map.
  const Case cases[] = {
      {"empty", {}},
      {"truncated integer", {0x19, 0x01}},
      {"trailing byte", {0x01, 0x02}},
      {"text longer than the input", {0x7a, 0xff, 0xff, 0xff, 0xff, 'a'}},
      {"array count beyond the input", {0x9b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"map count beyond the input", {0xba, 0x10, 0x00, 0x00, 0x00, 0x01}},
      {"indefinite array", {0x9f, 0x01, 0xff}},
      {"invalid UTF-8", {0x62, 0xc3, 0x28}},
      {"overlong UTF-8", {0x62, 0xc0, 0xaf}},
      {"unsigned beyond 64-bit signed", {0x1b, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"negative beyond 64-bit signed", {0x3b, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"unknown tag", {0xc2, 0x41, 0x01}},
      {"URL tag over a number", {0xd8, 0x20, 0x01}},
      {"half-precision float", {0xf9, 0x3c, 0x00}},
      {"nesting too deep", deep},
      {"object with duplicate field",
       {0xd9, 0x9c, 0x42, 0x83, 0x61, 'C', 0xf5, 0xa2, 0x61, 'k', 0x01, 0x61, 'k', 0x02}},
      {"object with non-text field name", {0xd9, 0x9c, 0x42, 0x83, 0x61, 'C', 0xf5, 0xa1, 0x01, 0x01}},
      {"object with empty class name", {0xd9, 0x9c, 0x42, 0x83, 0x60, 0xf5, 0xa0}},
      {"error with text code", {0xd9, 0x9c, 0x41, 0x83, 0x61, 'd', 0x61, '1', 0xa0}},
  };
  for (const auto& c : cases) {
    // Refusal is an empty result rather than an exception, for the empty input too; a throw would
    // fail the test.
    EXPECT_FALSE(decodeCbor(c.bytes)) << c.name;
  }
}

// Long text is checked as UTF-8 at every position, ASCII runs included: a stray byte anywhere is refused, and
// valid multi-byte characters among ASCII are kept.
TEST(XpcCbor, LongTextIsCheckedAsUtf8AtEveryPosition) {
  // The head 0x78 holds the length in one byte, so this helper works for texts up to 255 bytes.
  // The texts here are 19 to 21 bytes long and would fit a one-byte head; that they decode shows
  // that the decoder also accepts a head longer than the shortest one.
  const auto textItem = [](const std::string& text) {
    Bytes out{static_cast<std::uint8_t>(0x78), static_cast<std::uint8_t>(text.size())};
    out.insert(out.end(), text.begin(), text.end());
    return out;
  };
  // 19 is no multiple of 4, 8 or 16, so for a check that works in blocks the positions cover both
  // full blocks and the bytes left over at the end.
  const std::string ascii(19, 'a');
  for (std::size_t at = 0; at < ascii.size(); ++at) {
    SCOPED_TRACE(at);
    // Four different faults: a byte that cannot occur in UTF-8, a continuation byte without a
    // lead, an overlong two-byte form, and an encoded surrogate (U+D800).
    for (const std::string stray : {"\xff", "\x80", "\xc0\xaf", "\xed\xa0\x80"}) {
      std::string text = ascii;
      // The replacement may be longer than the one byte it removes, so textItem must take the
      // length afterwards. A three-byte sequence turns 19 bytes into 21.
      text.replace(at, 1, stray);
      EXPECT_FALSE(decodeCbor(textItem(text)));
    }
    std::string text = ascii;
    text.replace(at, 1, "\xc3\xa9");  // é
    const auto decoded = decodeCbor(textItem(text));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, Value(text));
  }
  EXPECT_EQ(decodeCbor(textItem(ascii)), Value(ascii));
}

// Big-endian 4-byte count head of the given major type.
Bytes countHead(std::uint8_t major, std::uint32_t count) {
  // The major type fills the top three bits, and 26 in the low five says that a four-byte count
  // follows. countHead(4, 3) gives 0x9a 0 0 0 3, an array of three; major type 5 gives 0xba, a
  // map.
  return {static_cast<std::uint8_t>(major << 5 | 26), static_cast<std::uint8_t>(count >> 24),
          static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
}

TEST(XpcCbor, DeclaredCountsAreRefusedAtOnceWhenTheBytesOrTheItemBoundCannotHoldThem) {
  // kMaximumItemCount + 1 one-byte items: every count fits the bytes that remain, but not the item bound. The
  // decoder must refuse it without reserving count x sizeof(Value) first (under ASan a reservation that large
  // aborts the run).
  Bytes manyItems = countHead(4, kMaximumItemCount + 1);
  manyItems.resize(manyItems.size() + kMaximumItemCount + 1, 0x00);
  // A map entry is two items. The number of pairs here is well below kMaximumItemCount and only
  // the keys and values together exceed it, so a check that compared the pair count alone would
  // let this through.
  Bytes manyPairs = countHead(5, kMaximumItemCount / 2 + 1);
  manyPairs.resize(manyPairs.size() + kMaximumItemCount + 2, 0x00);
  // Several arrays that stay below the bound alone but not together.
  Bytes spread = countHead(4, 3);
  // Each inner array holds half the bound, so the three together come to about one and a half
  // times the bound. The decoder has to keep one running total for the whole message, not a fresh
  // one per array.
  for (int k = 0; k < 3; ++k) {
    const Bytes part = countHead(4, kMaximumItemCount / 2);
    spread.insert(spread.end(), part.begin(), part.end());
    // 0xf6 is a complete one-byte item (null), so the bytes match the declared count and only the
    // bound can be the reason for refusal.
    spread.resize(spread.size() + kMaximumItemCount / 2, 0xf6);
  }
  Bytes exactlyHeld = countHead(4, 7);
  exactlyHeld.resize(exactlyHeld.size() + 6, 0x01);  // one item short
  struct Case {
    const char* name;
    const Bytes& bytes;
  };
  const Case cases[] = {{"array above the item bound", manyItems},
                        {"map above the item bound", manyPairs},
                        {"arrays above the item bound together", spread},
                        {"array one item short", exactlyHeld}};
  for (const auto& c : cases) EXPECT_FALSE(decodeCbor(c.bytes)) << c.name;

  // The elements alone fill the bound and are accepted, so the limit is inclusive and the
  // enclosing array does not use up one of its places.
  Bytes atTheBound = countHead(4, kMaximumItemCount);
  atTheBound.resize(atTheBound.size() + kMaximumItemCount, 0xf5);
  auto decoded = decodeCbor(atTheBound);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->as<Array>()->size(), kMaximumItemCount);
}

TEST(XpcFrames, LargeByteStringsTravelOutOfLineAndMustMatchTheirHeads) {
  // The value mixes sizes around the threshold: the first and last byte strings, the latter
  // exactly at the threshold and inside a dictionary, go out of line, while the one a byte shorter
  // stays inline. That is why two payloads are expected.
  Bytes large(kOutOfLineThreshold * 3 + 5);
  // A pattern with period 251 makes a chunk copied to the wrong place visible, because the period
  // does not divide a power-of-two block size.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i % 251);
  const Value value(Array{Value(large), Value(Bytes(kOutOfLineThreshold - 1, 2)), Value("between"),
                          Value(Dictionary{{Value("k"), Value(Bytes(kOutOfLineThreshold, 9))}})});
  const auto inPlace = encodeFrameInPlace(value);
  ASSERT_EQ(inPlace.outOfLine.size(), 2u);
  // Putting the payloads back at their offsets must give the same bytes as writing the frame in
  // one piece, so a receiver of the flat form cannot tell the two apart.
  EXPECT_EQ(inPlace.flatten(), encodeFrame(value));

  // The receiver's form: the structure without the payloads, and each payload at its head.
  const Bytes structure(inPlace.inlineBytes.begin() + kFrameHeaderLength, inPlace.inlineBytes.end());
  // Offsets in a frame count from its first byte, header included, while the decoder sees the body
  // alone, hence the subtraction. A call makes new copies, so damaging one set below leaves the
  // others untouched.
  auto payloads = [&] {
    std::vector<OutOfLineBytes> out;
    for (const auto& part : inPlace.outOfLine) {
      out.push_back({part.offset - kFrameHeaderLength, Bytes(part.bytes.begin(), part.bytes.end())});
    }
    return out;
  };
  auto intact = payloads();
  auto decoded = decodeCbor(structure, intact);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, value);

  auto shortPayload = payloads();
  shortPayload[0].bytes.pop_back();
  auto leftOver = payloads();
  // This payload sits just past the end of the structure, where no head announces it; the decoder
  // must notice that it was not used.
  leftOver.push_back({structure.size(), Bytes(kOutOfLineThreshold, 1)});
  auto misplaced = payloads();
  misplaced[1].offset -= 1;
  auto unordered = payloads();
  // Both payloads keep their correct offsets and only their order in the list changes, so the
  // decoder expects the list in ascending order and does not sort it.
  std::swap(unordered[0], unordered[1]);
  struct Case {
    const char* name;
    std::vector<OutOfLineBytes>& payloads;
  };
  const Case refused[] = {{"payload shorter than its head", shortPayload},
                          {"payload left over", leftOver},
                          {"payload away from its head", misplaced},
                          {"payloads out of order", unordered}};
  for (const auto& c : refused) EXPECT_FALSE(decodeCbor(structure, c.payloads)) << c.name;
}

TEST(XpcFrames, DeclaredLengthIsCheckedAgainstTheCapAndTheBody) {
  const auto frame = encodeFrame(Value("hello"));
  // "hello" takes one head byte (0x65) and five characters, six in all. The header is a big-endian
  // four-byte length of the body without itself, so its last byte is 6.
  ASSERT_EQ(frame.size(), kFrameHeaderLength + 6);
  EXPECT_EQ(frame[3], 6);
  EXPECT_EQ(decodeFrame(frame), Value("hello"));
  EXPECT_EQ(frameBodyLength(Bytes{0, 0, 0, 6}), 6u);
  EXPECT_FALSE(frameBodyLength(Bytes{0xff, 0xff, 0xff, 0xff}));
  // 0 0 1 0 is 256, one above the cap of 255 passed here; the next check shows that a length equal
  // to the cap is allowed.
  EXPECT_FALSE(frameBodyLength(Bytes{0, 0, 1, 0}, 255));
  EXPECT_TRUE(frameBodyLength(Bytes{0, 0, 0, 255}, 255));
  auto shortFrame = frame;
  shortFrame.pop_back();
  // The body must have exactly the declared length: one byte fewer and one byte more are both
  // refused.
  EXPECT_FALSE(decodeFrame(shortFrame));
  auto longFrame = frame;
  longFrame.push_back(0);
  EXPECT_FALSE(decodeFrame(longFrame));
  // The largest legal request, a batch of four 128 MiB applications, fits under the cap.
  EXPECT_GT(kMaximumFrameLength, 4ull * 134217728ull);
}

// The envelopes written straight from their parts are the frames of the envelope values, byte for byte, payloads
// out of line included.
TEST(XpcFrames, EnvelopesWrittenFromTheirPartsAreTheFramesOfTheirValues) {
  Bytes payload(kOutOfLineThreshold + 3);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i % 253);
  const Array arguments{Value(Dictionary{{Value("unit"), Value(payload)}}), Value("com.example.Editor"),
                        Value(std::int64_t{-7}), Value()};
  const ErrorValue refusal{"NSCocoaErrorDomain", 4864, Dictionary{{Value("NSLocalizedDescription"), Value("no")}}};
  // flatten() hides whether a payload was copied inline or kept apart, so the number of
  // out-of-line parts is compared as well.
  const auto same = [](const EncodedFrame& written, const EncodedFrame& expected) {
    EXPECT_EQ(written.flatten(), expected.flatten());
    EXPECT_EQ(written.outOfLine.size(), expected.outOfLine.size());
  };

  struct RequestCase {
    std::uint64_t id;
    std::string selector;
    Array arguments;
  };
  // The ids 1, 300 and 2^32 need heads of one, three and nine bytes, and the selectors of 21, 40
  // and 1 characters cover both the one-byte and the two-byte text head. The second request also
  // carries an out-of-line payload.
  const RequestCase requests[] = {{1, "healthCheckWithReply:", {}},
                                  {300, std::string(40, 's'), arguments},
                                  {0x1'0000'0000ull, "x", {Value(Array{})}}};
  for (const auto& c : requests) {
    SCOPED_TRACE(c.selector);
    // The message and Request are temporaries whose bytes the second frame may view. They live
    // until the end of this full expression, so the comparison inside same() still reads valid
    // memory; storing the frame in a variable first would not allow that.
    same(encodeRequestFrame(c.id, c.selector, c.arguments),
         encodeFrameInPlace(makeRequestMessage(Request{c.id, c.selector, c.arguments})));
  }

  std::vector<Reply> replies(4);
  replies[0].id = 2;
  replies[0].arguments = Array{Value("16:" + std::string(64, 'a')), Value()};
  replies[1].id = 70000;
  replies[1].refusal = refusal;
  replies[2].id = 0;  // the listener's refusal of a sender
  replies[2].refusal = refusal;
  replies[3].id = 9;
  replies[3].arguments = arguments;
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.id);
    same(encodeReplyFrame(reply), encodeFrameInPlace(makeReplyMessage(reply)));
  }
  // The joined bytes go through the ordinary receiving path, so the payload is now read from
  // inside the frame instead of from a separate part.
  auto decoded = decodeFrame(encodeReplyFrame(replies[3]).flatten());
  ASSERT_TRUE(decoded);
  const auto parsed = parseReplyMessage(std::move(*decoded));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->arguments, arguments);
}

// The frames on the wire, byte for byte: the header holds the length of the whole body, the out-of-line payloads
// included, however the frame was written.
TEST(XpcFrames, HeadersCountTheWholeBodyInEveryWayAFrameIsWritten) {
  const auto bytesOf = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  // {"id": 1, "selector": "healthCheckWithReply:", "arguments": []}: 47 bytes of body.
  const Bytes healthCheck = join({{0, 0, 0, 0x2f, 0xa3, 0x62}, bytesOf("id"), {0x01, 0x68}, bytesOf("selector"), {0x75},
                                  bytesOf("healthCheckWithReply:"), {0x69}, bytesOf("arguments"), {0x80}});
  EXPECT_EQ(encodeRequestFrame(1, "healthCheckWithReply:", {}).flatten(), healthCheck);
  EXPECT_EQ(encodeFrameInPlace(makeRequestMessage(Request{1, "healthCheckWithReply:", {}})).flatten(), healthCheck);
  EXPECT_EQ(encodeFrame(makeRequestMessage(Request{1, "healthCheckWithReply:", {}})), healthCheck);

  // {"id": 9, "reply": [<65536 bytes>]}: 17 inline bytes of body and the payload out of line.
  const Bytes payload(kOutOfLineThreshold, 7);
  Reply reply;
  reply.id = 9;
  reply.arguments = Array{Value(payload)};
  // The header 0x00 0x01 0x00 0x11 is 65536 + 17, payload included although it is not among these
  // bytes. The payload's own head, 0x5a 0 1 0 0, comes last and states 65536. These bytes are
  // written for a threshold of 65536 and have to change along with kOutOfLineThreshold.
  const Bytes inlineBytes =
      join({{0x00, 0x01, 0x00, 0x11, 0xa2, 0x62}, bytesOf("id"), {0x09, 0x65}, bytesOf("reply"), {0x81, 0x5a, 0, 1, 0, 0}});
  // The in-place frame's views point into the message, which must outlive the frame.
  const Value message = makeReplyMessage(reply);
  for (const auto& frame : {encodeReplyFrame(reply), encodeFrameInPlace(message)}) {
    EXPECT_EQ(frame.inlineBytes, inlineBytes);
    ASSERT_EQ(frame.outOfLine.size(), 1u);
    // The payload belongs directly behind its head, and that head ends the inline bytes, so the
    // offset equals their length, frame header included.
    EXPECT_EQ(frame.outOfLine[0].offset, inlineBytes.size());
    EXPECT_EQ(frame.flatten(), join({inlineBytes, payload}));
  }
  EXPECT_EQ(encodeFrame(makeReplyMessage(reply)), join({inlineBytes, payload}));
}

// A connection writes every message into the one frame it keeps: each is the frame written fresh, byte for byte,
// whatever the frame held before, and once it is sent the frame holds no view into the message and no buffer
// grown beyond a typical message.
TEST(XpcFrames, AFrameWrittenAgainIntoKeptBuffersIsTheFrameWrittenFresh) {
  const Bytes payload(kOutOfLineThreshold + 5, 0x33);
  // Two inline byte strings just under the out-of-line threshold: more inline bytes than a frame keeps.
  const Array large{Value(Dictionary{{Value("unit"), Value(payload)}}), Value(Bytes(kOutOfLineThreshold - 1, 1)),
                    Value(Bytes(kOutOfLineThreshold - 1, 2)), Value(payload)};
  Reply refusal;
  refusal.id = 4;
  refusal.refusal = ErrorValue{"NSCocoaErrorDomain", 4097, {}};
  Reply answer;
  answer.id = 5;
  answer.arguments = Array{Value(payload), Value("16:" + std::string(64, 'a'))};

  EncodedFrame kept;
  // Offsets are compared in addition to the joined bytes. The ASSERT_EQ leaves only this lambda,
  // which keeps the loop from indexing past the shorter list but lets the rest of the test go on.
  const auto same = [&](const EncodedFrame& fresh) {
    EXPECT_EQ(kept.flatten(), fresh.flatten());
    ASSERT_EQ(kept.outOfLine.size(), fresh.outOfLine.size());
    for (std::size_t k = 0; k < kept.outOfLine.size(); ++k) {
      EXPECT_EQ(kept.outOfLine[k].offset, fresh.outOfLine[k].offset);
    }
  };
  encodeRequestFrame(kept, 1, "installUnits:", large);
  same(encodeRequestFrame(1, "installUnits:", large));
  EXPECT_EQ(kept.outOfLine.size(), 2u);
  // Confirms that the buffer really grew past the limit; without this, the check after
  // clearForReuse() could pass with nothing to give back.
  EXPECT_GT(kept.inlineBytes.capacity(), kMaximumKeptFrameCapacity);
  kept.clearForReuse();
  EXPECT_TRUE(kept.outOfLine.empty());
  EXPECT_LE(kept.inlineBytes.capacity(), kMaximumKeptFrameCapacity);

  // Written without clearing first: nothing of the earlier message is left.
  encodeReplyFrame(kept, answer);
  // A short request follows a reply with a payload. A view left from the reply would make the
  // number of out-of-line parts 1 instead of 0, and leftover inline bytes would change the joined
  // frame.
  encodeRequestFrame(kept, 2, "healthCheckWithReply:", {});
  same(encodeRequestFrame(2, "healthCheckWithReply:", {}));
  encodeReplyFrame(kept, answer);
  same(encodeReplyFrame(answer));
  kept.clearForReuse();
  const std::size_t capacity = kept.inlineBytes.capacity();
  EXPECT_GT(capacity, 0u);  // a small buffer is kept for the next message
  encodeReplyFrame(kept, refusal);
  same(encodeReplyFrame(refusal));
  // An unchanged capacity shows that the small refusal was written into the kept buffer without
  // growing or replacing it.
  EXPECT_EQ(kept.inlineBytes.capacity(), capacity);

  // A value that cannot be written leaves no view behind.
  encodeReplyFrame(kept, answer);
  Reply malformed;
  malformed.id = 6;
  // The payload comes first so that, written in order, its view is already recorded when the
  // encoder reaches the bad value behind it.
  malformed.arguments = Array{Value(payload), Value()};
  // Puts the value into a state the constructors used here do not produce: the storage says it
  // holds an error, but the vector meant to contain that error is empty.
  malformed.arguments->back().storage.emplace<std::vector<ErrorValue>>();
  EXPECT_THROW(encodeReplyFrame(kept, malformed), std::invalid_argument);
  // After the exception the frame outlives the message, so a view still in the list would point at
  // bytes that are soon destroyed.
  EXPECT_TRUE(kept.outOfLine.empty());
}

// A body as the receiver holds it: the structure without the header, and each out-of-line payload at its head.
struct ReceivedBody {
  Bytes structure;
  // Offsets here count from the start of structure, not from the start of the frame.
  std::vector<OutOfLineBytes> payloads;
};
// Copies both the inline bytes and the payloads, so the result depends on neither the frame nor
// the message. The helpers below need that: their messages are local and are gone when they
// return.
ReceivedBody receivedBody(const EncodedFrame& frame) {
  ReceivedBody body{Bytes(frame.inlineBytes.begin() + kFrameHeaderLength, frame.inlineBytes.end()), {}};
  for (const auto& part : frame.outOfLine) {
    body.payloads.push_back({part.offset - kFrameHeaderLength, Bytes(part.bytes.begin(), part.bytes.end())});
  }
  return body;
}
Bytes withText(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Requests and replies read straight from their bodies are what the general path (decodeCbor, then the parser)
// makes of the same bytes: the usual form gives the same message, a body the general path cannot decode is
// undecodable, and every other form is left to the general path.
TEST(XpcMessages, EnvelopesReadStraightFromTheBodyAreWhatTheGeneralPathReads) {
  Bytes payload(kOutOfLineThreshold + 3, 0x42);
  const Array arguments{Value(Dictionary{{Value("unit"), Value(payload)}}), Value("com.example.Editor"), Value(7), Value()};
  // Takes the arguments by value; the frame only views them, and receivedBody copies what it needs
  // before they are destroyed.
  const auto request = [](std::uint64_t id, std::string selector, Array args) {
    return receivedBody(encodeRequestFrame(id, selector, args));
  };
  // The keys are written out with their text heads, 0x60 plus the length, so the hand-made bodies
  // below can reorder or replace whole members.
  const auto idKey = withText({{0x62}, textBytes("id")});
  const auto selectorKey = withText({{0x68}, textBytes("selector")});
  const auto argumentsKey = withText({{0x69}, textBytes("arguments")});
  const auto health = withText({{0x75}, textBytes("healthCheckWithReply:")});
  auto trailing = request(3, "x:", {});
  trailing.structure.push_back(0x00);
  auto leftOver = request(4, "x:", {});
  leftOver.payloads.push_back({leftOver.structure.size(), Bytes(kOutOfLineThreshold, 1)});
  auto shortPayload = request(5, "put:", arguments);
  shortPayload.payloads[0].bytes.pop_back();
  // The last member under another key, its payload out of line.
  auto otherKey = request(6, "put:", arguments);
  // Finds the head byte and the nine letters of the last key. Offset 9 is then its final letter,
  // and changing it yields "argumentz": the length stays valid and the body still decodes, but the
  // key is no longer the expected one.
  const auto key = std::search(otherKey.structure.begin(), otherKey.structure.end(), argumentsKey.begin(), argumentsKey.end());
  ASSERT_NE(key, otherKey.structure.end());
  *(key + 9) = 'z';
  const auto reply = [](std::uint64_t id, std::optional<Array> args, std::optional<ErrorValue> refusal) {
    Reply r;
    r.id = id;
    r.arguments = std::move(args);
    r.refusal = std::move(refusal);
    return receivedBody(encodeReplyFrame(r));
  };
  auto trailingReply = reply(2, Array{}, std::nullopt);
  trailingReply.structure.push_back(0xf6);
  enum class Envelope { request, reply };
  struct Case {
    Envelope envelope;
    const char* name;
    ReceivedBody body;
    EnvelopeForm form;
  };
  // What separates undecodable from other is whether the bytes are valid for the general decoder.
  // An id of 2^63 cannot be decoded at all, while 0x20, the id -1, is a sound integer in the wrong
  // place and is left to the general path. Arguments headed 0x82 with one item present are cut
  // short, whereas 0xa0 is a complete empty map. A refusal is a normal reply, but the direct
  // reader handles only replies with arguments.
  const Case cases[] = {
      {Envelope::request, "health check", request(1, "healthCheckWithReply:", {}), EnvelopeForm::usual},
      {Envelope::request, "out-of-line payload", request(300, "put:", arguments), EnvelopeForm::usual},
      {Envelope::request, "large id", request(0x1'0000'0000ull, "x", {Value(Array{})}), EnvelopeForm::usual},
      {Envelope::request, "trailing byte", trailing, EnvelopeForm::undecodable},
      {Envelope::request, "payload left over", leftOver, EnvelopeForm::undecodable},
      {Envelope::request, "payload shorter than its head", shortPayload, EnvelopeForm::undecodable},
      {Envelope::request,
       "selector not UTF-8",
       {withText({{0xa3}, idKey, {0x01}, selectorKey, {0x62, 0xc3, 0x28}, argumentsKey, {0x80}}), {}},
       EnvelopeForm::undecodable},
      {Envelope::request,
       "id beyond 64-bit signed",
       {withText({{0xa3}, idKey, {0x1b, 0x80, 0, 0, 0, 0, 0, 0, 0}, selectorKey, health, argumentsKey, {0x80}}), {}},
       EnvelopeForm::undecodable},
      {Envelope::request,
       "arguments cut short",
       {withText({{0xa3}, idKey, {0x01}, selectorKey, health, argumentsKey, {0x82, 0x01}}), {}},
       EnvelopeForm::undecodable},
      {Envelope::request,
       "members in another order",
       {withText({{0xa3}, selectorKey, health, idKey, {0x01}, argumentsKey, {0x80}}), {}},
       EnvelopeForm::other},
      {Envelope::request,
       "negative id",
       {withText({{0xa3}, idKey, {0x20}, selectorKey, health, argumentsKey, {0x80}}), {}},
       EnvelopeForm::other},
      {Envelope::request,
       "selector not text",
       {withText({{0xa3}, idKey, {0x01}, selectorKey, {0x05}, argumentsKey, {0x80}}), {}},
       EnvelopeForm::other},
      {Envelope::request,
       "arguments not an array",
       {withText({{0xa3}, idKey, {0x01}, selectorKey, health, argumentsKey, {0xa0}}), {}},
       EnvelopeForm::other},
      {Envelope::request, "another last key", otherKey, EnvelopeForm::other},
      {Envelope::request,
       "a fourth member",
       {withText({{0xa4}, idKey, {0x01}, selectorKey, health, argumentsKey, {0x80}, {0x61, 'x', 0x01}}), {}},
       EnvelopeForm::other},
      {Envelope::reply, "health check reply",
       reply(2, Array{Value("16:" + std::string(64, 'a')), Value()}, std::nullopt), EnvelopeForm::usual},
      {Envelope::reply, "out-of-line payload", reply(9, arguments, std::nullopt), EnvelopeForm::usual},
      {Envelope::reply, "refusal", reply(0, std::nullopt, ErrorValue{"d", 4871, {}}), EnvelopeForm::other},
      {Envelope::reply, "trailing byte", trailingReply, EnvelopeForm::undecodable},
      {Envelope::reply,
       "text not UTF-8",
       {withText({{0xa2}, idKey, {0x02, 0x65}, textBytes("reply"), {0x81, 0x62, 0xc0, 0xaf}}), {}},
       EnvelopeForm::undecodable},
  };
  for (const auto& c : cases) {
    const bool isRequest = c.envelope == Envelope::request;
    SCOPED_TRACE(std::string(isRequest ? "request: " : "reply: ") + c.name);
    // Both paths take their payloads as modifiable lists and may use them up, so each one gets its
    // own copy.
    auto direct = c.body.payloads;
    auto general = c.body.payloads;
    Request readRequest;
    Reply readReply;
    // The form decides which branch below applies, so a wrong one ends the test here instead of
    // leading to misleading follow-up failures.
    ASSERT_EQ(isRequest ? decodeRequestEnvelope(c.body.structure, direct, readRequest)
                        : decodeReplyEnvelope(c.body.structure, direct, readReply),
              c.form);
    auto decoded = decodeCbor(c.body.structure, general);
    if (c.form == EnvelopeForm::undecodable) {
      // The direct reader may give up on a body only if the general decoder refuses it too;
      // otherwise a legitimate message would be dropped.
      EXPECT_FALSE(decoded);
      continue;
    }
    if (c.form == EnvelopeForm::other) {
      // Nothing consumed: the general path reads every payload.
      auto rest = decodeCbor(c.body.structure, direct);
      ASSERT_TRUE(rest);
      // direct has already been through the envelope reader. An equal result shows that the reader
      // left its payloads in place when it handed the body back.
      EXPECT_EQ(rest, decoded);
      continue;
    }
    ASSERT_TRUE(decoded);
    if (isRequest) {
      auto parsed = parseRequestMessage(std::move(*decoded));
      ASSERT_TRUE(parsed);
      EXPECT_EQ(readRequest.id, parsed->id);
      EXPECT_EQ(readRequest.selector, parsed->selector);
      EXPECT_EQ(readRequest.arguments, parsed->arguments);
    } else {
      auto parsed = parseReplyMessage(std::move(*decoded));
      ASSERT_TRUE(parsed);
      EXPECT_EQ(readReply.id, parsed->id);
      EXPECT_EQ(readReply.arguments, parsed->arguments);
      // The usual form of a reply carries arguments only, so the refusal must stay unset.
      EXPECT_FALSE(readReply.refusal);
    }
  }
}

TEST(XpcMessages, RequestsAndRepliesParseOnlyInTheirOwnShape) {
  const Request request{42, "healthCheckWithReply:", {Value("a"), Value(1)}};
  auto parsed = parseRequestMessage(makeRequestMessage(request));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, 42u);
  EXPECT_EQ(parsed->selector, request.selector);
  EXPECT_EQ(parsed->arguments, request.arguments);
  // A well-formed request must not pass as a reply, even though both carry an id and a list of
  // values.
  EXPECT_FALSE(parseReplyMessage(makeRequestMessage(request)));

  Reply reply;
  reply.id = 42;
  reply.arguments = Array{Value(Nil{})};
  auto back = parseReplyMessage(makeReplyMessage(reply));
  ASSERT_TRUE(back && back->arguments);
  EXPECT_EQ(*back->arguments, *reply.arguments);
  Reply refusal;
  refusal.id = 3;
  refusal.refusal = ErrorValue{"NSCocoaErrorDomain", 4864, {}};
  auto refused = parseReplyMessage(makeReplyMessage(refusal));
  // A reply holds either arguments or a refusal, and parsing must fill in the one that was sent
  // and leave the other empty.
  ASSERT_TRUE(refused && refused->refusal);
  EXPECT_FALSE(refused->arguments);
  // The id is unsigned in Request, so -1 has to be refused rather than wrapped round to a huge id.
  EXPECT_FALSE(parseRequestMessage(Value(Dictionary{{Value("id"), Value(-1)},
                                                    {Value("selector"), Value("x")},
                                                    {Value("arguments"), Value(Array{})}})));
}

// The checks return a description of the first problem or nothing, so EXPECT_FALSE means accepted
// and EXPECT_TRUE means refused throughout this test.
TEST(XpcInterfaceClasses, AreEnforcedRecursivelyIncludingKeysAndObjectFields) {
  Interface interface;
  interface.addMethod({"put:withReply:", {Slot::object("NSDictionary"), Slot::integer()}, {Slot::object("NSError")}});
  // The set applies to argument slot 0; the final false selects the arguments rather than the
  // reply. It covers the top-level value and what is nested inside it, which is why NSString and
  // NSData are listed beside NSDictionary.
  interface.setClasses({"NSDictionary", "NSString", "NSData"}, "put:withReply:", 0, false);
  interface.addMethod({"take:withReply:", {Slot::object("Box")}, {}});
  interface.setClasses({"Box", "NSString"}, "take:withReply:", 0, false);
  // The predicate stands in for the object's own decoding: a Box without a label is refused even
  // though its class is allowed.
  interface.registerSecureCodedClass("Box", [](const Object& o) { return o.contains("label"); });

  const Dictionary good{{Value("k"), Value(Bytes{1})}, {Value("n"), Value(Dictionary{{Value("x"), Value("y")}})}};
  EXPECT_FALSE(interface.checkArguments("put:withReply:", {Value(good), Value(1)}));
  // Nil is accepted in an object slot whatever its class set.
  EXPECT_FALSE(interface.checkArguments("put:withReply:", {Value(Nil{}), Value(1)}));
  // The number is a key, not a value: keys go through the same class set, and NSNumber is not in
  // it. The next check does the same for an array nested as a value.
  EXPECT_TRUE(interface.checkArguments("put:withReply:", {Value(Dictionary{{Value(1), Value("v")}}), Value(1)}));
  EXPECT_TRUE(interface.checkArguments("put:withReply:",
                                       {Value(Dictionary{{Value("k"), Value(Array{})}}), Value(1)}));
  // An integer slot does not take a real, not even a whole one. The two checks after it cover one
  // argument too few and a selector that was not added.
  EXPECT_TRUE(interface.checkArguments("put:withReply:", {Value(good), Value(1.0)}));
  EXPECT_TRUE(interface.checkArguments("put:withReply:", {Value(good)}));
  EXPECT_TRUE(interface.checkArguments("missing:", {}));

  Object box{"Box", true, {{"label", Value("l")}}};
  EXPECT_FALSE(interface.checkArguments("take:withReply:", {Value(box)}));
  Object numbered = box;
  numbered.fields.emplace_back("n", Value(1));
  EXPECT_TRUE(interface.checkArguments("take:withReply:", {Value(numbered)}));  // NSNumber not allowed
  Object insecure = box;
  insecure.requiresSecureCoding = false;
  // The class and the fields are those of the accepted box; only the secure-coding flag differs,
  // and that alone is enough for refusal.
  EXPECT_TRUE(interface.checkArguments("take:withReply:", {Value(insecure)}));
  EXPECT_TRUE(interface.checkArguments("take:withReply:", {Value(Object{"Box", true, {}})}));
  EXPECT_TRUE(interface.checkArguments("take:withReply:", {Value(Object{"Crate", true, {{"label", Value("l")}}})}));

  // Replies of the default NSError class carry property-list user info.
  EXPECT_FALSE(interface.checkReply("put:withReply:", {Value(ErrorValue{"d", 1, {{Value("k"), Value(2)}}})}));
  // The declared class of the slot is enforced for replies as it is for arguments.
  EXPECT_TRUE(interface.checkReply("put:withReply:", {Value("not an error")}));
}

// A slot without a set of its own takes its declared class's default set, each slot its own, arguments and
// reply apart; the selectors are listed in order of their names.
TEST(XpcInterfaceClasses, SlotsWithoutASetTakeTheirOwnDeclaredClassesDefaults) {
  Interface interface;
  interface.addMethod({"zeta:", {}, {}});
  // No setClasses call follows, so each slot falls back on defaults. The three argument slots
  // differ in kind, which would expose a set taken from a neighbouring slot.
  interface.addMethod({"mix:withReply:", {Slot::object("NSString"), Slot::object("NSArray"), Slot::integer()},
                       {Slot::object("NSDictionary")}});
  interface.addMethod({"alpha:", {}, {}});
  const Array list{Value("x"), Value(1), Value(Bytes{2}), Value(Dictionary{{Value("k"), Value(Date{1})}})};
  EXPECT_EQ(interface.checkArguments("mix:withReply:", {Value("text"), Value(list), Value(3)}), std::nullopt);
  // The array itself fits slot 1, but the URL inside it is outside the default set, so the message
  // says "is not allowed".
  EXPECT_EQ(interface.checkArguments("mix:withReply:", {Value("text"), Value(Array{Value(Url{"file:///a"})}), Value(3)}),
            "slot 1: class NSURL is not allowed");
  // Here the outermost value has the wrong class, which is reported as "is not" with the declared
  // class. The same list is accepted in slot 1, so the two slots do not share a default.
  EXPECT_EQ(interface.checkArguments("mix:withReply:", {Value(list), Value(list), Value(3)}),
            "slot 0: class NSArray is not NSString");
  EXPECT_EQ(interface.checkReply("mix:withReply:", {Value(Dictionary{{Value("k"), Value(list)}})}), std::nullopt);
  EXPECT_EQ(interface.checkReply("mix:withReply:", {Value(Dictionary{{Value("k"), Value(Null{})}})}),
            "slot 0: class NSNull is not allowed");
  EXPECT_EQ(interface.checkReply("mix:withReply:", {Value("text")}), "slot 0: class NSString is not NSDictionary");
  EXPECT_EQ(interface.checkReply("missing:", {}), "unknown selector missing:");
  // The methods were added as zeta, mix, alpha, so the sorted result does not follow the order of
  // insertion.
  EXPECT_EQ(interface.selectors(), (std::vector<std::string>{"alpha:", "mix:withReply:", "zeta:"}));
}

TEST(XpcErrors, ConvertToThePlatformErrorWithTheirDescription) {
  const ErrorValue value{"orvex.Quillet.IconCacheStore", 87, {{Value("NSLocalizedDescription"), Value("Bad record.")}}};
  const auto error = toPlatformError(value);
  EXPECT_EQ(error.domain, "orvex.Quillet.IconCacheStore");
  EXPECT_EQ(error.code, 87);
  // The description comes from the NSLocalizedDescription entry of the user info.
  EXPECT_EQ(error.description, "Bad record.");
  // Going to the wire form and back must keep domain, code and description, so an error can be
  // passed on without losing its message.
  EXPECT_EQ(toPlatformError(fromPlatformError(error)), error);
}

}  // namespace
}  // namespace quillet::platform::xpc
