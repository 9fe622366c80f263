#pragma once
// Configuration data of this build that both programs share: the signing identities and the table of
// conflicting icon daemons of other makers.
#include <string_view>

namespace quillet::contract {

inline constexpr std::string_view kSigningTeamIdentifier = "7QHM4RKX2V";
inline constexpr std::string_view kApplicationSigningIdentifier = "orvex.Quillet";
inline constexpr std::string_view kHelperSigningIdentifier = "orvex.Quillet.IconHelper";
inline constexpr std::string_view kHelperMachServiceName = "orvex.Quillet.IconHelper";
inline constexpr std::string_view kApplicationComponentName = "Quillet";
inline constexpr std::string_view kHelperComponentName = "Quillet Helper";

// The competing icon daemon that rewrites the IconServices cache: its launchd label and the product name
// shown to the user. The values are a neutral example; a build that knows the real competitor sets them here.
inline constexpr std::string_view kConflictingIconDaemonLabel = "com.example.IconDaemon";
inline constexpr std::string_view kConflictingIconDaemonProductName = "Example Icons";

}  // namespace quillet::contract
