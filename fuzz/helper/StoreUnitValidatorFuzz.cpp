// Store units come from the live IconServices store, from backups and from the application: the validator must
// refuse anything malformed with a failure, never crash or read out of bounds. The input is parsed strictly and
// leniently, and split in two for the comparison questions.
#include <cstddef>
#include <cstdint>

#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/iconcache/StoreUnitValidator.h"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const platform::ByteView unit(data, size);
  const char* uuid = "11111111-1111-4111-8111-111111111111";
  for (bool lenient : {false, true}) {
    try {
      auto parsed = helper::StoreUnitValidator::parse(unit, uuid, lenient);
      if (parsed.payloadOffset > size) __builtin_trap();
    } catch (const helper::IconCacheStoreFailure& failure) {
      if (failure.code() < 14 || failure.code() > 18) __builtin_trap();
    }
  }
  const std::size_t half = size / 2;
  helper::StoreUnitValidator::carriesSameImage(unit.first(half), unit.subspan(half), uuid);
  helper::StoreUnitValidator::isCompatibleReplacement(unit.first(half), unit.subspan(half), uuid, "25A354");
  return 0;
}
