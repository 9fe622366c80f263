#pragma once
// Records which stand-in objects were built, in order. Only the Finder icon stand-in still records here; the
// composition root keeps its own construction order. Goes away with that stand-in.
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
