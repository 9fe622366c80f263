#pragma once
// The bridge's reader of one slot of a legacy restore request (the application writes it).
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace quillet::iconservices::detail {

// A slot of a legacy restore request as its dictionary holds it, read by the store-unit slot's field list.
struct LegacyRestoreSlot {
  std::string uuid;
  double logicalWidth = 0;
  double logicalHeight = 0;
  double scale = 0;
};
enum class LegacyRestoreSlotFault {
  schema,  // not an object holding exactly the slot's fields
  values,  // the UUID is no text, or a size or the scale is no number (a boolean is none)
};
// The slot, or its first fault: the schema is checked before the values. The canonical slot's rules follow.
std::variant<LegacyRestoreSlot, LegacyRestoreSlotFault> readLegacyRestoreSlot(const nlohmann::json& slot);

}  // namespace quillet::iconservices::detail
