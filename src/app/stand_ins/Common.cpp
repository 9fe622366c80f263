#include "app/stand_ins/Common.h"

namespace quillet::app::stand_ins {

platform::Error notAvailableError(const std::string& what) {
  platform::Error error;
  error.domain = "orvex.Quillet.StandIn";
  error.code = 1;
  error.description = what + " is not available yet.";
  // Copies the finished text, so it must follow the description assignment.
  error.userInfo[platform::kLocalizedDescriptionKey] = error.description;
  return error;
}

std::string productFolderName(const std::optional<std::string>& bundleIdentifier) {
  // The match is case-sensitive: "a.Local" gives "Quillet Local", "a.local" gives "Quillet".
  return bundleIdentifier && bundleIdentifier->ends_with(".Local") ? "Quillet Local" : "Quillet";
}

}  // namespace quillet::app::stand_ins
