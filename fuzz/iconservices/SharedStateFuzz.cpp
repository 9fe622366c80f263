// The shared IconServices state (Library/Caches/com.apple.iconservices.state/state.json) is read by every process
// of the system root: the decoder must refuse anything malformed and never crash, and a state it accepts must
// come back unchanged after being written and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/iconservices/SimulatedIconServicesState.h"

using namespace quillet::platform::iconservices;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaximumStateBytes) return 0;
  ServiceState state;
  try {
    state = decodeState(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  const std::string written = encodeState(state);
  ServiceState again;
  try {
    again = decodeState(written);
  } catch (const std::exception&) {
    __builtin_trap();
  }
  if (encodeState(again) != written) __builtin_trap();
  return 0;
}
