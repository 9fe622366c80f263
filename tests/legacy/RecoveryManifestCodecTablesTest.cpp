// The legacy clean-up's recovery manifest and captured identities run with the number-literal and duplicate-key tables
// (support/CodecTables.h), through its public decoder of the manifest's text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "legacy/CapturedItem.h"
#include "legacy/MigrationRecords.h"
#include "platform/Json.h"
#include "support/CodecTables.h"

namespace quillet::legacy {
namespace {

using quillet::testing::CodecField;
using quillet::testing::refusalAsNothing;

// Builds one filled manifest, encodes it, and gives each table entry a key of that text together
// with a getter for the member the key should reach. The decoder takes the bytes themselves, so
// the whole way from text to member is run.
TEST(RecoveryManifestCodecTables, TheManifestFollowsTheNumberAndDuplicateKeyTables) {
  RecoveryManifest manifest;
  manifest.applicationPath = "/Applications/A.app";
  manifest.bundleIdentifier = "com.example.A";
  manifest.sourceDefaultsDomains = {"com.example.A"};
  // The values are positional, and all six differ, so a member read from another's key would show
  // a different number. The getters below count on 77 being the device and 1234 the inode.
  manifest.identity = NodeIdentity{77, 1234, 1700000000, 5, 501, 16384};
  manifest.originalFinderInfo = platform::Bytes(32, 1);
  manifest.maskedFinderInfo = platform::Bytes(32, 0);
  manifest.createdAt = 1700000000;
  // The manifest is written pretty-printed; the same document in its compact form.
  const std::string text = platform::json::encode(platform::json::parse(encodeRecoveryManifest(manifest)));
  // The decltype operand is never evaluated; it only names the getter's result type. A getter with
  // a plain auto return gives a copy, so nothing refers into the temporary manifest once it is
  // gone.
  const auto of = [](auto field) {
    using T = decltype(field(RecoveryManifest{}));
    // The getter is captured by value because the returned callable outlives this call's
    // parameter.
    return refusalAsNothing<T>([field](const std::string& bytes) { return field(decodeRecoveryManifest(bytes)); });
  };
  using M = RecoveryManifest;
  quillet::testing::runCodecTables({
      CodecField::integer<std::int64_t>("manifest", text, "schemaVersion", of([](const M& m) { return m.schemaVersion; })),
      CodecField::integer<std::uint64_t>("manifest", text, "device", of([](const M& m) { return m.identity.device; })),
      CodecField::integer<std::uint64_t>("manifest", text, "inode", of([](const M& m) { return m.identity.inode; })),
      CodecField::integer<std::int64_t>("manifest", text, "birthTimeSeconds",
                                        of([](const M& m) { return m.identity.birthTimeSeconds; })),
      CodecField::integer<std::uint32_t>("manifest", text, "owner", of([](const M& m) { return m.identity.owner; })),
      CodecField::integer<std::uint32_t>("manifest", text, "fileType", of([](const M& m) { return m.identity.fileType; })),
  });
}

TEST(RecoveryManifestCodecTables, ACapturedIdentityFollowsTheNumberAndDuplicateKeyTables) {
  CapturedIdentity identity;
  identity.device = 77;
  identity.inode = 1234;
  identity.birthTimeSeconds = 1700000000;
  identity.owner = 501;
  identity.group = 20;
  identity.fileType = 32768;
  // The literal is octal, so the member holds 6*64 + 4*8 + 4 = 420, and 420 is the number in the
  // JSON text.
  identity.permissions = 0644;
  identity.flags = 2;
  identity.size = 10;
  const std::string text = platform::json::encode(toJSON(identity));
  const auto of = [](auto field) {
    using T = decltype(field(CapturedIdentity{}));
    // Parsing happens inside the callable, so a text the parser itself refuses, such as one with a
    // key written twice, meets the same handling as one the identity's decoder refuses.
    return refusalAsNothing<T>(
        [field](const std::string& bytes) { return field(capturedIdentityFromJSON(platform::json::parse(bytes))); });
  };
  using C = CapturedIdentity;
  // The template argument sets the integer type an entry is run as, so it has to match the member.
  // Permissions is the narrow one here: 65535 is the largest value 16 bits hold, while group and
  // flags go up to 4294967295.
  quillet::testing::runCodecTables({
      CodecField::integer<std::uint64_t>("captured identity", text, "device", of([](const C& c) { return c.device; })),
      CodecField::integer<std::int64_t>("captured identity", text, "birthTimeNanoseconds",
                                        of([](const C& c) { return c.birthTimeNanoseconds; })),
      CodecField::integer<std::uint32_t>("captured identity", text, "group", of([](const C& c) { return c.group; })),
      CodecField::integer<std::uint16_t>("captured identity", text, "permissions",
                                         of([](const C& c) { return c.permissions; })),
      CodecField::integer<std::uint32_t>("captured identity", text, "flags", of([](const C& c) { return c.flags; })),
      CodecField::integer<std::int64_t>("captured identity", text, "size", of([](const C& c) { return c.size; })),
  });
}

}  // namespace
}  // namespace quillet::legacy
