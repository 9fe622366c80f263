#pragma once
// Stands in for the privileged helper client: no daemon is packaged yet, so it is never enabled.
namespace quillet::app::stand_ins {

class PrivilegedHelperManager final {
 public:
  static PrivilegedHelperManager& shared();
  bool isHelperEnabled() const { return false; }
};

}  // namespace quillet::app::stand_ins
