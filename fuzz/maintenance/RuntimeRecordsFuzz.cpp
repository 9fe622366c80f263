// The self-test reads its saved state back from disk and a render-probe record from a child's output: both
// decoders, and the validation behind them, must end in a record or one of their errors, never a crash,
// whatever the bytes hold. A record that decodes must encode and decode again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "maintenance/SystemIconRuntimeRecords.h"
#include "platform/Json.h"

namespace R = quillet::maintenance::QuilletSystemIconRuntime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const R::State state = R::decodeState(text);
    if (!(R::decodeState(R::encode(state)) == state)) std::abort();
    R::validateState(state);
  } catch (const quillet::platform::ErrorException&) {
  } catch (const quillet::platform::json::EncodeError&) {
  }
  try {
    const R::RenderProbe probe = R::decodeRenderProbe(text);
    if (!(R::decodeRenderProbe(R::encode(probe)) == probe)) std::abort();
    R::validatedRenderedImage(probe);
  } catch (const quillet::platform::ErrorException&) {
  } catch (const quillet::platform::json::EncodeError&) {
  }
  return 0;
}
