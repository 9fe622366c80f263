// Feeds arbitrary bytes (a drop can carry anything under the drag type) to IconDragPayload::decode, and the same
// bytes sealed under this process's key as a payload, so the payload and catalog record readers behind the
// authentication check are reached too. Whatever decodes must be valid and must survive its own round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ui/model/IconDragPayload.h"

namespace {

void check(const std::optional<quillet::ui::IconDragPayload>& decoded) {
  if (!decoded) return;
  if (!decoded->isValid()) std::abort();
  const std::optional<std::string> again = decoded->authenticatedData();
  if (again && !(quillet::ui::IconDragPayload::decode(*again) == decoded)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quillet::ui::IconDragPayload;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(IconDragPayload::decode(bytes));
  if (const auto sealed = quillet::ui::detail::sealPayloadBytesForTesting(bytes)) check(IconDragPayload::decode(*sealed));
  return 0;
}
