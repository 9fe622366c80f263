// Frames as a peer might send them: decode, check against the helper interface and its wire classes, and
// require that what decodes re-encodes to an equal value, also when its large byte strings travel out of line.
// The dictionary (xpc_frame_decoder.dict) holds large counts and lengths and nested heads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "contract/HelperProtocol.h"
#include "contract/HelperWireRecords.h"
#include "platform/XpcCbor.h"

namespace xpc = quillet::platform::xpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const xpc::Interface interface = quillet::contract::makeHelperXPCInterface();
  const quillet::platform::ByteView bytes(data, size);
  auto value = xpc::decodeFrame(bytes);
  if (!value && size >= xpc::kFrameHeaderLength) value = xpc::decodeCbor(bytes.subspan(xpc::kFrameHeaderLength));
  if (!value) return 0;
  const auto again = xpc::decodeCbor(xpc::encodeCbor(*value));
  if (!again || !(*again == *value)) {
    // NaN payloads compare unequal to themselves; anything else is a codec fault.
    if (again && xpc::encodeCbor(*again) == xpc::encodeCbor(*value)) return 0;
    std::abort();
  }
  {
    const auto inPlace = xpc::encodeFrameInPlace(*value);
    const quillet::platform::Bytes structure(inPlace.inlineBytes.begin() + xpc::kFrameHeaderLength,
                                             inPlace.inlineBytes.end());
    std::vector<xpc::OutOfLineBytes> payloads;
    for (const auto& part : inPlace.outOfLine) {
      payloads.push_back({part.offset - xpc::kFrameHeaderLength,
                          quillet::platform::Bytes(part.bytes.begin(), part.bytes.end())});
    }
    const auto split = xpc::decodeCbor(structure, payloads);
    if (!split || xpc::encodeCbor(*split) != xpc::encodeCbor(*value)) std::abort();
  }
  if (auto request = xpc::parseRequestMessage(*value)) {
    (void)interface.checkArguments(request->selector, request->arguments);
  }
  if (auto reply = xpc::parseReplyMessage(*value); reply && reply->arguments) {
    for (auto selector : quillet::contract::quilletHelperProtocolSelectors()) {
      (void)interface.checkReply(std::string(selector), *reply->arguments);
    }
    (void)quillet::contract::QuilletIconCacheTransactionInspection::decodeReply(
        reply->arguments->empty() ? xpc::Value() : reply->arguments->front());
  }
  return 0;
}
