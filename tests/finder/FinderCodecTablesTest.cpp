// The Finder icon backups' codecs run with the number-literal and duplicate-key tables (support/CodecTables.h),
// each through its public decoder of a stored state as the store reads it: parsed by the one parser, then
// decoded.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "finder/FinderIconRecords.h"
#include "platform/Json.h"
#include "support/CodecTables.h"

namespace quillet::finder {
namespace {

using quillet::testing::CodecField;
using quillet::testing::refusalAsNothing;

// Turns a reader of one field into a function from JSON text to an optional value. T must be named
// at each call, because the lambda's type does not reveal it, while Field is deduced.
template <class T, class Field>
std::function<std::optional<T>(const std::string&)> storedField(Field field) {
  // field is captured by copy because the returned function outlives this call.
  return refusalAsNothing<T>(
      [field](const std::string& text) { return field(coding::decodeStoredState(platform::json::parse(text))); });
}

// Encodes three sample states with the product's own encoder, then lists integer fields as rows.
// Each row gives a label, the sample text, the key under test and a reader that fetches that same
// field from the decoded result. Key and reader must name the same field, or the row would check
// one number while the tables exercise another. A new integer field in these records needs a row
// of its own.
TEST(FinderCodecTables, EveryFinderRecordFollowsTheNumberAndDuplicateKeyTables) {
  FinderIconBackupRecord plain;
  plain.targetPath = "/Users/a/x";
  plain.identity = {77, 1234, 1700000000, 5, kFileTypeDirectory};
  plain.hadCustomIcon = true;
  // The first four bytes of the PNG signature, not a whole image; the rows read only numbers.
  plain.originalIconPNG = platform::Bytes{0x89, 'P', 'N', 'G'};
  // A copy taken before the context is added, so plain still encodes without one.
  FinderIconBackupRecord withContext = plain;
  FinderIconApplicationContext context;
  context.bundleIdentifier = "com.example.App";
  context.generation.infoPlistInode = 99;
  context.generation.infoPlistModificationTimeNanoseconds = 3;
  // Sixty-four characters is the length of a SHA-256 digest in hexadecimal.
  context.generation.versionMetadataSHA256 = std::string(64, 'a');
  withContext.applicationContext = context;
  // Reuses the backup's identity, so the receipt's inode row starts from the same 1234 as the
  // backup's.
  const FinderIconRestoreReceipt receipt{"/Users/a/x", plain.identity, true, std::string(64, 'c'), std::nullopt,
                                         std::nullopt};
  // Each sample is wrapped in a loaded state because storedField decodes whole states, not bare
  // records.
  const std::string backup = platform::json::encode(coding::encode(FinderIconLoadedState{plain}));
  const std::string contextual = platform::json::encode(coding::encode(FinderIconLoadedState{withContext}));
  const std::string restored = platform::json::encode(coding::encode(FinderIconLoadedState{receipt}));
  using S = FinderIconStoredState;
  // The rows differ in integer type as well as key: unsigned 64-bit for device and inode, signed
  // 64-bit for times and schema versions, unsigned 32-bit for the file type. The type argument of
  // the row and of its reader must agree with the field.
  quillet::testing::runCodecTables({
      CodecField::integer<std::uint64_t>("backup", backup, "deviceID",
                                         storedField<std::uint64_t>([](const S& s) { return s.backup.value().identity.deviceID; })),
      CodecField::integer<std::uint64_t>("backup", backup, "inode",
                                         storedField<std::uint64_t>([](const S& s) { return s.backup.value().identity.inode; })),
      CodecField::integer<std::int64_t>("backup", backup, "birthTimeSeconds", storedField<std::int64_t>([](const S& s) {
                                          return s.backup.value().identity.birthTimeSeconds;
                                        })),
      CodecField::integer<std::int64_t>("backup", backup, "birthTimeNanoseconds", storedField<std::int64_t>([](const S& s) {
                                          return s.backup.value().identity.birthTimeNanoseconds;
                                        })),
      CodecField::integer<std::uint32_t>("backup", backup, "fileType",
                                         storedField<std::uint32_t>([](const S& s) { return s.backup.value().identity.fileType; })),
      CodecField::integer<std::int64_t>("backup", backup, "schemaVersion",
                                        storedField<std::int64_t>([](const S& s) { return s.backup.value().schemaVersion; })),
      CodecField::integer<std::uint64_t>("backup's application", contextual, "infoPlistInode",
                                         storedField<std::uint64_t>([](const S& s) {
                                           // Needs the contextual sample; in the plain one
                                           // applicationContext is empty and value() would throw.
                                           return s.backup.value().applicationContext.value().generation.infoPlistInode;
                                         })),
      CodecField::integer<std::int64_t>(
          "backup's application", contextual, "infoPlistModificationTimeNanoseconds", storedField<std::int64_t>([](const S& s) {
            return s.backup.value().applicationContext.value().generation.infoPlistModificationTimeNanoseconds;
          })),
      CodecField::integer<std::uint64_t>("restore receipt", restored, "inode", storedField<std::uint64_t>([](const S& s) {
                                           // A receipt is reached through completedRestore, so
                                           // this row covers the identity on the restore side as
                                           // well as in the backup.
                                           return s.completedRestore.value().identity.inode;
                                         })),
      CodecField::integer<std::int64_t>("stored state", restored, "schemaVersion",
                                        storedField<std::int64_t>([](const S& s) { return s.schemaVersion; })),
      CodecField::integer<std::int64_t>("schema probe", restored, "schemaVersion",
                                        refusalAsNothing<std::int64_t>([](const std::string& text) {
                                          // The probe has a decoder of its own, so this row
                                          // bypasses storedField and calls decodeProbe on the
                                          // parsed text. Its schemaVersion is optional, and
                                          // value() throws when it is absent.
                                          return coding::decodeProbe(platform::json::parse(text)).schemaVersion.value();
                                        })),
  });
}

}  // namespace
}  // namespace quillet::finder
