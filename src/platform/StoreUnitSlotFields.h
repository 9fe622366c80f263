#pragma once
// The fields of an icon store's image slot (the store unit's UUID text, its logical size and its scale), listed once
// in the order its dictionaries hold them. The daemon's inspect reply and the application's legacy restore request
// both carry slots; each walks this list with its own member types and converters.
#include <cstddef>

namespace quillet::platform {

template <class Slot, class Field>
void describeStoreUnitSlotFields(Slot& slot, Field&& field) {
  field("uuid", slot.uuid);
  field("logicalWidth", slot.logicalWidth);
  field("logicalHeight", slot.logicalHeight);
  field("scale", slot.scale);
}

// The number of fields the list holds.
template <class Slot>
std::size_t storeUnitSlotFieldCount() {
  Slot slot{};
  std::size_t count = 0;
  describeStoreUnitSlotFields(slot, [&count](const char*, auto&) { ++count; });
  return count;
}

}  // namespace quillet::platform
