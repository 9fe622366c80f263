#pragma once
// Records which stand-in objects were built, in order, so that tests can check the composition root's order.
// Goes away with the last stand-in.
#include <string>
#include <string_view>
#include <vector>

namespace quillet::app::stand_ins {

class ConstructionLog final {
 public:
  static void record(std::string_view name);
  static std::vector<std::string> entries();
  static void clear();
};

}  // namespace quillet::app::stand_ins
