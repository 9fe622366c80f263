#pragma once
// Stands in for the icon library store (`IconStorage`): it holds what the composition root gives it and loads
// nothing.
#include <memory>

#include "platform/UserDefaults.h"

namespace quillet::app::stand_ins {

class IconStorage final {
 public:
  IconStorage(std::shared_ptr<platform::UserDefaults> defaults, bool backgroundMaintenanceEnabled);

  const std::shared_ptr<platform::UserDefaults> defaults;
  const bool backgroundMaintenanceEnabled;
};

}  // namespace quillet::app::stand_ins
