#pragma once
// CBOR coding of XPC values and the frame format of the XPC stand-in.
//
// Values map onto CBOR as: nil = undefined, NSNull = null, Booleans = true/false, integers = major types 0/1,
// reals = 64-bit floats, text = text strings (valid UTF-8 only), data = byte strings, arrays, maps (keys of
// any value), URLs = tag 32 over text, dates = tag 1 over a real, errors = tag 40001 over
// [domain, code, user info], secure-coded objects = tag 40002 over [class name, requires secure coding,
// {field: value}]. Only definite lengths are accepted; nesting is bounded; every declared length is checked
// against the bytes that remain before anything is allocated; trailing bytes are refused.
//
// A frame is a 4-byte big-endian body length followed by the CBOR body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "platform/XpcValue.h"

namespace quillet::platform::xpc {

inline constexpr std::size_t kMaximumNestingDepth = 64;
// Larger than the largest legal request: a batch of four applications, each up to 128 MiB of store units,
// plus room for keys, texts and framing.
inline constexpr std::uint32_t kMaximumFrameLength = 4u * 134217728u + 32u * 1024u * 1024u;
inline constexpr std::size_t kFrameHeaderLength = 4;

Bytes encodeCbor(const Value& value);
// std::nullopt for anything that is not exactly one well-formed value of the model.
std::optional<Value> decodeCbor(ByteView bytes);

// Header + body. Throws std::length_error when the body exceeds kMaximumFrameLength.
Bytes encodeFrame(const Value& value);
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
std::optional<Request> parseRequestMessage(Value message);
std::optional<Reply> parseReplyMessage(Value message);

}  // namespace quillet::platform::xpc
