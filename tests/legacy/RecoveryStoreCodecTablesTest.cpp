// The legacy item clean-up's transaction manifest and a clean-up entry's result run with the number-literal and
// duplicate-key tables (support/CodecTables.h), through their public decoders of the parsed text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "legacy/CleanupScope.h"
#include "legacy/RecoveryStore.h"
#include "platform/Json.h"
#include "support/CodecTables.h"

namespace quillet::legacy {
namespace {

using quillet::testing::CodecField;
using quillet::testing::refusalAsNothing;

// One item is enough, but its shape matters: a key such as "size" or "inode" stands at several
// places in the text, and each getter has to read the place that comes first.
TEST(RecoveryStoreCodecTables, TheTransactionManifestFollowsTheNumberAndDuplicateKeyTables) {
  CapturedIdentity identity;
  identity.device = 77;
  identity.inode = 1234;
  identity.birthTimeSeconds = 1700000000;
  identity.owner = 501;
  identity.fileType = 32768;
  identity.permissions = 0644;
  identity.size = 10;
  ArchivedItem item;
  item.path = "/Users/a/Desktop/x";
  item.sourceNames = {"x"};
  item.identity = identity;
  item.xattrs = {ArchivedXattr{"com.apple.FinderInfo", BlobReference{"b1", 32, std::string(64, 'a')}}};
  // The icon file sorts first among the item's keys, so its data's "size" and its identity's "inode" are the
  // document's first of their keys.
  item.iconFile = ArchivedIconFile{identity, BlobReference{"b2", 5, std::string(64, 'b')}, {}};
  // The blobs' sizes 32, 5 and 7 and the identity's 10 all differ, so a getter that read the wrong
  // "size" would return another number than the icon data's 5.
  item.postimage = BlobReference{"b3", 7, std::string(64, 'c')};
  Manifest manifest;
  manifest.transactionID = "0000000A-0000-0000-0000-000000000000";
  // Dates count milliseconds, so this is the same moment as the identity's birth time of
  // 1700000000 seconds.
  manifest.createdAt = rules::Date{1700000000000};
  // The appearance stores stay empty. Their key sorts before "items", so a store with archived
  // data would put its own "size" ahead of the icon file's.
  manifest.items = {item};
  const std::string text = platform::json::encode(toJSON(manifest));
  // The getter is only typed here, not run. Run on an empty Manifest, items.at(0) would throw.
  const auto of = [](auto field) {
    using T = decltype(field(Manifest{}));
    return refusalAsNothing<T>(
        [field](const std::string& bytes) { return field(manifestFromJSON(platform::json::parse(bytes))); });
  };
  using M = Manifest;
  // The getters use at() and value(), which throw when the item or its icon file is absent instead
  // of reading something that is not there.
  quillet::testing::runCodecTables({
      CodecField::integer<std::int64_t>("transaction manifest", text, "schemaVersion",
                                        of([](const M& m) { return m.schemaVersion; })),
      CodecField::integer<std::int64_t>("transaction manifest's blob", text, "size",
                                        of([](const M& m) { return m.items.at(0).iconFile.value().data.size; })),
      CodecField::integer<std::uint64_t>("transaction manifest's identity", text, "inode",
                                         of([](const M& m) { return m.items.at(0).iconFile.value().identity.inode; })),
      CodecField::integer<std::uint16_t>("transaction manifest's identity", text, "permissions",
                                         of([](const M& m) { return m.items.at(0).iconFile.value().identity.permissions; })),
  });
}

// No integer entry is needed here: the document entry only asks whether a text is accepted,
// through a callable that answers true or false.
TEST(RecoveryStoreCodecTables, AnEntryResultFollowsTheDuplicateKeyTable) {
  const std::string text =
      platform::json::encode(toJSON(EntryResult{"/Users/a/Desktop/x", EntryStatus::rejected, std::string("why")}));
  quillet::testing::runCodecTables({
      CodecField::document("entry result", text,
                           [](const std::string& document) {
                             try {
                               // The decoded result is dropped, since returning without an
                               // exception is the whole answer. Parsing sits inside the try as
                               // well, so a duplicate key refused by the parser also ends as
                               // false.
                               entryResultFromJSON(platform::json::parse(document));
                               return true;
                             } catch (const std::exception&) {
                               return false;
                             }
                           }),
  });
}

}  // namespace
}  // namespace quillet::legacy
