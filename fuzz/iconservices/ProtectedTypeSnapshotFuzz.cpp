// "ProtectedTypeSnapshot.plist" lies in the user's Application Support folder, where other programs of the user
// can write: the reader must refuse anything malformed, never crash, and hand out only snapshots within the
// limits. A snapshot it accepts must survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>

#include "iconservices/BridgeInternal.h"

using namespace quillet;
using iconservices::detail::KavroProtectedTypeSnapshot;

namespace {
constexpr double kNow = 800000000.0;
const char* kKey = "ABCDEF00-0000-4000-8000-000000000001:7|16x16,32x32";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::set<std::string> candidates = {"public.folder", "public.item"};
  auto snapshot = iconservices::detail::parseProtectedTypeSnapshot(platform::ByteView(data, size), kKey, candidates, kNow);
  if (!snapshot) return 0;
  if (snapshot->cacheKey != kKey || snapshot->protectedFileTypeIdentifiers != candidates ||
      snapshot->protectedIconIdentities.empty() || snapshot->protectedIconIdentities.size() > 32768 ||
      snapshot->protectedDirectProviderApplicationIdentities.empty() ||
      snapshot->protectedDirectProviderApplicationIdentities.size() > 16384 ||
      snapshot->protectedUnaddressableProviderOutputUUIDs.size() > 1048576 || !(snapshot->builtAt > 0) ||
      snapshot->builtAt > kNow + 60 || snapshot->builtAt < kNow - 604800)
    __builtin_trap();
  const platform::Bytes written = iconservices::detail::serializeProtectedTypeSnapshot(*snapshot);
  auto again = iconservices::detail::parseProtectedTypeSnapshot(written, kKey, candidates, kNow);
  if (!again || again->protectedIconIdentities != snapshot->protectedIconIdentities ||
      again->protectedDirectProviderApplicationIdentities != snapshot->protectedDirectProviderApplicationIdentities ||
      again->protectedUnaddressableProviderOutputUUIDs != snapshot->protectedUnaddressableProviderOutputUUIDs ||
      again->builtAt != snapshot->builtAt)
    __builtin_trap();
  return 0;
}
