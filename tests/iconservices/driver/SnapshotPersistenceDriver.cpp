// Drives the protected-type snapshot file from outside the test process so that the kill-at-every-point
// sweep can stop it at any write, sync, rename or mode change.
//   seed <folder>     writes the older snapshot
//   persist <folder>  writes the newer snapshot over it
//   verify <folder>   exits 0 when the file holds the older or the newer snapshot completely (or nothing, before
//                     the first write), and a following write and read still succeed
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "iconservices/BridgeInternal.h"

using namespace quillet::iconservices;
using detail::KavroProtectedTypeSnapshot;

namespace {

constexpr double kOlder = 800000000.0;
constexpr double kNewer = 800000100.0;
const char* kKey = "ABCDEF00-0000-4000-8000-000000000001:7|16x16,32x32";

void persist(double builtAt) {
  KavroProtectedTypeSnapshot result;
  result.cacheKey = kKey;
  result.builtAt = builtAt;
  result.protectedFileTypeIdentifiers = {"public.folder", "public.item"};
  result.protectedIconIdentities = {"11111111-1111-4111-8111-111111111111"};
  result.protectedDirectProviderApplicationIdentities = {"22222222-2222-4222-8222-222222222222"};
  for (int i = 0; i < 2000; ++i) {  // large enough for several writes
    char uuid[37];
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i);
    result.protectedUnaddressableProviderOutputUUIDs.insert(uuid);
  }
  detail::persistProtectedTypeSnapshot(result);
}

std::shared_ptr<KavroProtectedTypeSnapshot> load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const quillet::platform::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  return detail::parseProtectedTypeSnapshot(bytes, kKey, {"public.folder", "public.item"}, kNewer);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path folder = argv[2];
  detail::setSnapshotDirectory(folder);
  const std::filesystem::path file = folder / "ProtectedTypeSnapshot.plist";
  if (std::strcmp(argv[1], "seed") == 0) {
    persist(kOlder);
    return load(file) ? 0 : 1;
  }
  if (std::strcmp(argv[1], "persist") == 0) {
    persist(kNewer);
    return 0;
  }
  if (std::strcmp(argv[1], "verify") == 0) {
    auto current = load(file);
    if (!current || (current->builtAt != kOlder && current->builtAt != kNewer)) {
      std::fprintf(stderr, "the snapshot file is torn or missing\n");
      return 1;
    }
    persist(kNewer);
    auto after = load(file);
    if (!after || after->builtAt != kNewer) {
      std::fprintf(stderr, "a later write did not succeed\n");
      return 1;
    }
    return 0;
  }
  return 2;
}
