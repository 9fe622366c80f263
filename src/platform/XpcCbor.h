#pragma once
// CBOR coding of XPC values and the frame format of the XPC stand-in.
//
// Values map onto CBOR as: nil = undefined, NSNull = null, Booleans = true/false, integers = major types 0/1,
// reals = 64-bit floats, text = text strings (valid UTF-8 only), data = byte strings, arrays, maps (keys of
// any value), URLs = tag 32 over text, dates = tag 1 over a real, errors = tag 40001 over
// [domain, code, user info], secure-coded objects = tag 40002 over [class name, requires secure coding,
// {field: value}]. Only definite lengths are accepted; nesting is bounded; every declared length or count is
// checked against the bytes that remain before anything is allocated (a count that the remaining bytes could
// not hold is refused at once, and nothing is reserved ahead of the items that arrive); the number of items of
// one value is bounded; trailing bytes are refused.
//
// A frame is a 4-byte big-endian body length followed by the CBOR body. Large byte strings may travel "out of
// line": the sender never copies them into one frame buffer (the frame refers to them where they are), and the
// receiver reads them straight into their own buffers while the rest of the body (the "structure") collects in
// one buffer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "platform/XpcValue.h"

namespace quillet::platform::xpc {

inline constexpr std::size_t kMaximumNestingDepth = 64;
// Larger than the largest legal request: a batch of four applications, each up to 128 MiB of store units,
// plus room for keys, texts and framing.
inline constexpr std::uint32_t kMaximumFrameLength = 4u * 134217728u + 32u * 1024u * 1024u;
inline constexpr std::size_t kFrameHeaderLength = 4;
// Items (values, keys and fields) one message may hold; the protocol's largest requests hold a few thousand.
inline constexpr std::size_t kMaximumItemCount = 1u << 20;
// Byte strings at least this long are sent and received out of line.
inline constexpr std::size_t kOutOfLineThreshold = 64 * 1024;

Bytes encodeCbor(const Value& value);
// std::nullopt for anything that is not exactly one well-formed value of the model.
std::optional<Value> decodeCbor(ByteView bytes);

// Header + body. Throws std::length_error when the body exceeds kMaximumFrameLength.
Bytes encodeFrame(const Value& value);

// A frame whose large byte strings stay where they are: the frame's bytes are `inlineBytes` with each
// out-of-line view inserted at its offset (offsets ascending). The views point into the encoded value, which
// must outlive this object.
struct EncodedFrame {
  struct OutOfLine {
    std::size_t offset = 0;  // position in inlineBytes before which the view's bytes go
    ByteView bytes;
  };
  Bytes inlineBytes;  // header + everything but the out-of-line payloads
  std::vector<OutOfLine> outOfLine;
  std::size_t size() const;
  Bytes flatten() const;  // the whole frame in one buffer (tests)
  // After the frame is sent, for the next one written into it: drops the views (the message they point into may
  // go now) and keeps the inline buffer unless it grew beyond kMaximumKeptFrameCapacity.
  void clearForReuse();
};
// The inline bytes a frame kept for reuse may hold on to.
inline constexpr std::size_t kMaximumKeptFrameCapacity = 64 * 1024;
// Throws std::length_error when the body exceeds kMaximumFrameLength.
EncodedFrame encodeFrameInPlace(const Value& value);

// A received body: its structure, and the payloads of its out-of-line byte strings, each taken where the
// structure holds the byte string's head (offset = position right after the head).
struct OutOfLineBytes {
  std::size_t offset = 0;
  Bytes bytes;
};
// Consumes the payloads (moved into the value). std::nullopt as for decodeCbor, and when a payload is left
// over or does not match the head at its offset.
std::optional<Value> decodeCbor(ByteView structure, std::vector<OutOfLineBytes>& outOfLine);
// The declared body length of a frame header (exactly kFrameHeaderLength bytes), or std::nullopt when it is
// above the cap; no body memory is allocated by the caller before this check passes.
std::optional<std::uint32_t> frameBodyLength(ByteView header, std::uint32_t cap = kMaximumFrameLength);
// One whole frame (header + body, nothing more) to its value.
std::optional<Value> decodeFrame(ByteView frame, std::uint32_t cap = kMaximumFrameLength);

// The message envelopes carried by frames.
struct Request {
  std::uint64_t id = 0;
  std::string selector;
  Array arguments;
};
struct Reply {
  std::uint64_t id = 0;
  // The reply block's arguments, or the transport's refusal of the request.
  std::optional<Array> arguments;
  std::optional<ErrorValue> refusal;
};

// Taken by value so that large arguments move through instead of being copied.
Value makeRequestMessage(Request request);
Value makeReplyMessage(Reply reply);
// The frames of encodeFrameInPlace(makeRequestMessage(...)) and encodeFrameInPlace(makeReplyMessage(reply)),
// byte for byte, written straight from the parts; the frame refers to the arguments' large payloads, which must
// outlive it. Throw std::length_error as encodeFrameInPlace.
EncodedFrame encodeRequestFrame(std::uint64_t id, std::string_view selector, const Array& arguments);
EncodedFrame encodeReplyFrame(const Reply& reply);
// The same frames written into `frame` (whatever it held is replaced), reusing its buffers: a connection keeps
// one frame for the messages it sends. On std::length_error the frame holds no view.
void encodeRequestFrame(EncodedFrame& frame, std::uint64_t id, std::string_view selector, const Array& arguments);
void encodeReplyFrame(EncodedFrame& frame, const Reply& reply);
std::optional<Request> parseRequestMessage(Value message);
std::optional<Reply> parseReplyMessage(Value message);

// A received body read straight into its request or reply when it has the form encodeRequestFrame and
// encodeReplyFrame write (a reply with arguments), without the value of the whole envelope: usual (out holds
// what decodeCbor and then parseRequestMessage/parseReplyMessage would yield), undecodable (decodeCbor would
// refuse the body), or other: any other form, with nothing consumed, for decodeCbor and the parsers to take.
enum class EnvelopeForm { usual, undecodable, other };
EnvelopeForm decodeRequestEnvelope(ByteView structure, std::vector<OutOfLineBytes>& outOfLine, Request& out);
EnvelopeForm decodeReplyEnvelope(ByteView structure, std::vector<OutOfLineBytes>& outOfLine, Reply& out);

}  // namespace quillet::platform::xpc
