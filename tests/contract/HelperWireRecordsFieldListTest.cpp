// The Finder-layer mutation ticket's and the transaction inventory item's archives are written and read from one
// field list each. This test keeps their earlier archive writers and readers, as they stood with every key listed
// in the writer and again in the reader, and shows the lists give the same archives (and the same wire bytes) and
// the same record or the same refusal over the records of the wire-record tests, a generated set and every archive
// near them: each field taken away, of every other archived class, two fields wrong at once, a field written
// twice, and another class name.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "contract/HelperFingerprint.h"
#include "contract/HelperWireRecords.h"
#include "platform/XpcCbor.h"
#include "support/FieldListChecks.h"

namespace quillet::contract {
namespace {

namespace xpc = platform::xpc;
using Ticket = QuilletApplicationFinderLayerMutationTicket;

// ---- the earlier writer and reader, as they were ----

xpc::Object earlierEncode(const Ticket& t) {
  // Any ticket can be written here, valid or not, because the rules are applied only on reading.
  // That lets the test archive kinds such as "Mask" and compare how the two readers refuse them.
  xpc::Object o;
  o.className = kTicketClassName;
  o.requiresSecureCoding = true;
  // deviceID and inode are unsigned in the ticket but travel as signed 64-bit integers with the
  // same bits: 0xfedcba9876543210 is written as -81985529216486896, and earlierDecode casts it
  // back. Keep the keys and their order, since the result is compared with encode() both as an
  // object and as bytes.
  o.fields = {
      {"operationKind", xpc::Value(t.operationKind)},
      {"nonce", xpc::Value(t.nonce)},
      {"bundleIdentifier", xpc::Value(t.bundleIdentifier)},
      {"targetGenerationIdentifier", xpc::Value(t.targetGenerationIdentifier)},
      {"applicationPath", xpc::Value(t.applicationPath)},
      {"deviceID", xpc::Value(static_cast<std::int64_t>(t.deviceID))},
      {"inode", xpc::Value(static_cast<std::int64_t>(t.inode))},
      {"birthTimeSeconds", xpc::Value(t.birthTimeSeconds)},
      {"birthTimeNanoseconds", xpc::Value(t.birthTimeNanoseconds)},
      {"expectedFinderInfo", xpc::Value(t.expectedFinderInfo)},
      {"desiredFinderInfo", xpc::Value(t.desiredFinderInfo)},
  };
  return o;
}

// A missing key and a value of another class both come back as null, so a caller that must tell
// them apart has to look at the field itself, as optionalTextField does. The caller doesn't own
// the result and must not use it after the archive is gone.
const std::string* textField(const xpc::Object& o, std::string_view key) {
  const auto* v = o.field(key);
  return v ? v->as<std::string>() : nullptr;
}
const platform::Bytes* dataField(const xpc::Object& o, std::string_view key) {
  const auto* v = o.field(key);
  return v ? v->as<platform::Bytes>() : nullptr;
}
const std::int64_t* integerField(const xpc::Object& o, std::string_view key) {
  const auto* v = o.field(key);
  return v ? v->as<std::int64_t>() : nullptr;
}

// Reading is all or nothing: the ticket is filled in only after the last check has passed, so no
// caller sees a half-read one. The checks run from the archive's class, through presence and value
// classes, to the rules on content.
std::optional<Ticket> earlierDecode(const xpc::Object& archive) {
  if (archive.className != kTicketClassName || !archive.requiresSecureCoding) return std::nullopt;
  // These four keys are asked for by presence alone; a value of the wrong class under one of them
  // gets past this loop and is refused further down, where integerField gives null.
  for (const char* key : {"deviceID", "inode", "birthTimeSeconds", "birthTimeNanoseconds"}) {
    if (!archive.contains(key)) return std::nullopt;
  }
  const auto* kind = textField(archive, "operationKind");
  // The kind is compared letter by letter, so "Mask" and an empty text are refused just as an
  // unknown word is. The null test has to come first because the comparisons dereference the
  // pointer.
  if (!kind || (*kind != "mask" && *kind != "abort" && *kind != "restore")) return std::nullopt;
  const auto* nonce = dataField(archive, "nonce");
  const auto* bundle = textField(archive, "bundleIdentifier");
  const auto* generation = textField(archive, "targetGenerationIdentifier");
  const auto* path = textField(archive, "applicationPath");
  const auto* expected = dataField(archive, "expectedFinderInfo");
  const auto* desired = dataField(archive, "desiredFinderInfo");
  if (!nonce || !bundle || !generation || !path || !expected || !desired) return std::nullopt;
  const auto* device = integerField(archive, "deviceID");
  const auto* inode = integerField(archive, "inode");
  const auto* seconds = integerField(archive, "birthTimeSeconds");
  const auto* nanoseconds = integerField(archive, "birthTimeNanoseconds");
  if (!device || !inode || !seconds || !nanoseconds) return std::nullopt;
  // Every pointer used here was tested for null above, so these checks must stay after those
  // tests. The four integers have no range rule: a birth time of -5 seconds passes, and so does a
  // negative inode, which becomes a large unsigned number.
  if (nonce->size() != 32 || !isValidBundleIdentifier(*bundle) || !isLowercaseHexDigest(*generation) ||
      !isValidApplicationBundlePath(*path) || expected->size() != 32 || desired->size() != 32) {
    return std::nullopt;
  }
  Ticket t;
  t.operationKind = *kind;
  t.nonce = *nonce;
  t.bundleIdentifier = *bundle;
  t.targetGenerationIdentifier = *generation;
  t.applicationPath = *path;
  // Casting back restores the writer's bits, so -81985529216486896 becomes 0xfedcba9876543210
  // again.
  t.deviceID = static_cast<std::uint64_t>(*device);
  t.inode = static_cast<std::uint64_t>(*inode);
  t.birthTimeSeconds = *seconds;
  t.birthTimeNanoseconds = *nanoseconds;
  t.expectedFinderInfo = *expected;
  t.desiredFinderInfo = *desired;
  return t;
}

// Turns a reading result into text that can be compared: "refused", or the ticket's wire bytes.
// Results of both readers go through the same earlier writer, so a difference in any of the eleven
// fields shows up and can't be hidden by a matching change in the current encode().
std::string shown(const std::optional<Ticket>& ticket) {
  if (!ticket) return "refused";
  const platform::Bytes bytes = xpc::encodeCbor(xpc::Value(earlierEncode(*ticket)));
  return std::string(bytes.begin(), bytes.end());
}

// The archived values of every class a field can be given in place of its own.
std::vector<xpc::Value> otherValues() {
  // Some of these nine values suit certain fields: "mask" is a valid operationKind, 32 bytes are a
  // valid nonce and -1 is a valid inode. The near archives therefore include accepted ones too,
  // and the readers are compared on more than refusals.
  return {xpc::Value(xpc::Nil{}),         xpc::Value(xpc::Null{}),       xpc::Value(true),
          xpc::Value(std::int64_t{-1}),   xpc::Value(2.5),               xpc::Value(std::string("mask")),
          xpc::Value(platform::Bytes(32, 3)), xpc::Value(xpc::Array{}), xpc::Value(xpc::Dictionary{})};
}

// Every archive near the ticket's: each field taken away, given each other value, written a second time (after the
// others, with another value), every pair of fields taken away at once, another class name, and no secure coding.
std::vector<xpc::Object> nearArchives(const xpc::Object& archive) {
  // The untouched archive goes first, so the plain reading is compared as well. With n fields the
  // list holds 19n single-field changes, n(n-1)/2 pairs and 4 others; a ticket's 11 fields give
  // 209 + 55 + 4 = 268 archives.
  std::vector<xpc::Object> out{archive};
  for (std::size_t i = 0; i < archive.fields.size(); ++i) {
    xpc::Object removed = archive;
    removed.fields.erase(removed.fields.begin() + static_cast<std::ptrdiff_t>(i));
    out.push_back(removed);
    for (const xpc::Value& value : otherValues()) {
      xpc::Object replaced = archive;
      // Only the value changes; the key keeps its place, so the reader finds the field and has to
      // judge its class or content.
      replaced.fields[i].second = value;
      out.push_back(std::move(replaced));
      xpc::Object twice = archive;
      // The key now stands twice, with the original value first. The readers have to agree on
      // which of the two counts, whichever that is.
      twice.fields.emplace_back(archive.fields[i].first, value);
      out.push_back(std::move(twice));
    }
    for (std::size_t k = i + 1; k < archive.fields.size(); ++k) {
      xpc::Object both = archive;
      // Both keys stay present but hold a Null and an empty array, neither of which is text, data
      // or an integer. Starting k at i + 1 visits each pair once.
      both.fields[i].second = xpc::Value(xpc::Null{});
      both.fields[k].second = xpc::Value(xpc::Array{});
      out.push_back(std::move(both));
    }
  }
  xpc::Object renamed = archive;
  renamed.className = "QuilletHelperTransactionInventoryItem";
  out.push_back(renamed);
  xpc::Object insecure = archive;
  insecure.requiresSecureCoding = false;
  out.push_back(insecure);
  // A default-made object has no fields at all, so it covers an archive from which nothing can be
  // read.
  out.push_back(xpc::Object{});
  return out;
}

// Every value here meets the rules in earlierDecode, so a change made to one field later is the
// only reason for a refusal. The deviceID lies above the signed range on purpose of the cast, and
// the negative seconds show that the sign is kept.
Ticket validTicket() {
  Ticket t;
  t.operationKind = "mask";
  t.nonce = platform::Bytes(32, 7);
  t.bundleIdentifier = "com.example.Editor";
  t.targetGenerationIdentifier = std::string(64, 'c');
  t.applicationPath = "/Applications/Editor.app";
  t.deviceID = 0xfedcba9876543210ULL;
  t.inode = 42;
  t.birthTimeSeconds = -5;
  t.birthTimeNanoseconds = 999999999;
  t.expectedFinderInfo = platform::Bytes(32, 0);
  t.desiredFinderInfo = platform::Bytes(32, 1);
  return t;
}

TEST(HelperWireRecordsFieldList, TicketsArchiveAndReadAsTheEarlierWriterAndReaderDid) {
  std::vector<Ticket> tickets = {validTicket()};
  // The last two kinds are archived like the others but refused on reading, so the comparison
  // covers tickets whose own archive is already unacceptable.
  for (const char* kind : {"abort", "restore", "Mask", ""}) {
    Ticket t = validTicket();
    t.operationKind = kind;
    tickets.push_back(t);
  }
  quillet::testing::FieldValues values(0x7469636bULL);
  for (int i = 0; i < 30; ++i) {
    Ticket t = validTicket();
    // Each of these fields changes only by chance, so a generated ticket can keep valid parts
    // beside broken ones and reach the later checks instead of always failing at the first.
    if (values.chance()) t.nonce = values.bytes();
    if (values.chance()) t.bundleIdentifier = values.text();
    // Sixty-four capital letters have the right length and are still refused, which tries the
    // letter-case rule apart from the length rule.
    if (values.chance()) t.targetGenerationIdentifier = values.chance() ? std::string(64, 'C') : values.text();
    if (values.chance()) t.applicationPath = values.chance() ? "/Applications/" + values.text() + ".app" : values.text();
    t.deviceID = values.integer<std::uint64_t>();
    t.inode = values.integer<std::uint64_t>();
    t.birthTimeSeconds = values.integer<std::int64_t>();
    t.birthTimeNanoseconds = values.integer<std::int64_t>();
    if (values.chance()) t.expectedFinderInfo = values.bytes();
    // The length stays at 32 and only the repeated byte varies, so this field never causes the
    // refusal, while expectedFinderInfo above takes whatever bytes() gives.
    if (values.chance()) t.desiredFinderInfo = platform::Bytes(32, static_cast<std::uint8_t>(values.below(256)));
    tickets.push_back(t);
  }
  std::size_t compared = 0;
  for (const Ticket& ticket : tickets) {
    const xpc::Object archive = ticket.encode();
    EXPECT_EQ(archive, earlierEncode(ticket));
    EXPECT_EQ(xpc::encodeCbor(xpc::Value(archive)), xpc::encodeCbor(xpc::Value(earlierEncode(ticket))));
    for (const xpc::Object& near : nearArchives(archive)) {
      EXPECT_EQ(shown(Ticket::decode(near)), shown(earlierDecode(near)));
      ++compared;
    }
  }
  // Guards against a loop that quietly compares little or nothing. The 5 fixed and 30 generated
  // tickets with 268 archives each make 9380 comparisons, so adding or dropping a field or a value
  // in otherValues() moves this number.
  EXPECT_GT(compared, 8000u);
  std::cout << "mutation tickets: " << tickets.size() << " archived, " << compared << " archives compared\n";
}

// ---- the inventory item's earlier writer and reader, as they were ----

using Item = QuilletHelperTransactionInventoryItem;
using State = QuilletIconCacheTransactionState;

// An absent optional leaves its key out altogether; nothing is written in its place. An archive
// therefore has from three fields, as for a legacy item, up to six for one with a finder pair.
xpc::Object earlierEncodeItem(const Item& item) {
  xpc::Object o;
  o.className = kInventoryItemClassName;
  o.requiresSecureCoding = true;
  o.fields.emplace_back("operationIdentifier", xpc::Value(item.operationIdentifier()));
  o.fields.emplace_back("state", xpc::Value(std::string(rawText(item.state()))));
  if (item.targetGenerationIdentifier()) {
    o.fields.emplace_back("targetGenerationIdentifier", xpc::Value(*item.targetGenerationIdentifier()));
  }
  o.fields.emplace_back("cacheEntryCount", xpc::Value(item.cacheEntryCount()));
  if (item.finderLayerApplicationPath()) {
    o.fields.emplace_back("finderLayerApplicationPath", xpc::Value(*item.finderLayerApplicationPath()));
  }
  if (item.finderLayerGenerationIdentifier()) {
    o.fields.emplace_back("finderLayerGenerationIdentifier", xpc::Value(*item.finderLayerGenerationIdentifier()));
  }
  if (item.uninspectableReason()) o.fields.emplace_back("uninspectableReason", xpc::Value(*item.uninspectableReason()));
  return o;
}

// Gives three outcomes through two channels: a missing key returns true and leaves out untouched,
// a text returns true and sets it, and any other class returns false. The caller must pass an
// empty optional, or an old value would pass for one that was read.
bool optionalTextField(const xpc::Object& o, std::string_view key, std::optional<std::string>& out) {
  const auto* v = o.field(key);
  if (!v) return true;
  const auto* text = v->as<std::string>();
  if (!text) return false;
  out = *text;
  return true;
}

std::optional<Item> earlierDecodeItem(const xpc::Object& archive) {
  if (archive.className != kInventoryItemClassName || !archive.requiresSecureCoding) return std::nullopt;
  if (!archive.contains("operationIdentifier") || !archive.contains("state") || !archive.contains("cacheEntryCount")) {
    return std::nullopt;
  }
  const auto* identifier = textField(archive, "operationIdentifier");
  const auto* stateText = textField(archive, "state");
  if (!identifier || !stateText) return std::nullopt;
  // The text has to name a known state exactly; otherwise the reader stops here, before any
  // optional field is looked at.
  auto state = parseTransactionState(*stateText);
  if (!state) return std::nullopt;
  std::optional<std::string> generation, path, finderGeneration, reason;
  if (!optionalTextField(archive, "targetGenerationIdentifier", generation) ||
      !optionalTextField(archive, "finderLayerApplicationPath", path) ||
      !optionalTextField(archive, "finderLayerGenerationIdentifier", finderGeneration) ||
      !optionalTextField(archive, "uninspectableReason", reason)) {
    return std::nullopt;
  }
  const auto* count = integerField(archive, "cacheEntryCount");
  if (!count) return std::nullopt;
  // Only presence, classes and the state's text are checked above. Limits on the count and the
  // rules tying generation, finder pair and reason to the state belong to make, whose empty result
  // becomes this reader's refusal.
  return Item::make(*identifier, *state, std::move(generation), *count, std::move(path), std::move(finderGeneration),
                    std::move(reason));
}

// Works as shown() does for tickets: both readers' results are written by the same earlier writer
// before they are compared.
std::string shownItem(const std::optional<Item>& item) {
  if (!item) return "refused";
  const platform::Bytes bytes = xpc::encodeCbor(xpc::Value(earlierEncodeItem(*item)));
  return std::string(bytes.begin(), bytes.end());
}

TEST(HelperWireRecordsFieldList, InventoryItemsArchiveAndReadAsTheEarlierWriterAndReaderDid) {
  const std::string generation(64, 'c');
  const std::string path = "/Applications/Editor.app";
  // Each entry has to satisfy make, so together they cover every shape of archive: three fields
  // for op.3, six for those with a finder pair, and a reason without a generation for op.8.
  std::vector<std::optional<Item>> made = {
      Item::make("op.1", State::manifested, generation, 3, std::nullopt, std::nullopt, std::nullopt),
      Item::make("op.2", State::manifested, generation, 3, path, generation, std::nullopt),
      Item::make("op.3", State::legacy, std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt),
      Item::make("op.4", State::restored, generation, 0, path, generation, std::nullopt),
      Item::make("op.5", State::none, generation, 0, path, generation, std::nullopt),
      Item::make("op.6", State::obsoleteManifested, generation, 128, std::nullopt, std::nullopt, std::nullopt),
      Item::make("op.7", State::manifestedPreSafetyPolicy, generation, 2, std::nullopt, std::nullopt, std::nullopt),
      Item::make("op.8", State::manifested, std::nullopt, 0, std::nullopt, std::nullopt, "unreadable manifest")};
  std::size_t compared = 0, items = 0;
  for (const std::optional<Item>& item : made) {
    // An item refused by make would be dereferenced just below, so the test has to stop here and
    // not merely record a failure.
    ASSERT_TRUE(item);
    ++items;
    const xpc::Object archive = item->encode();
    EXPECT_EQ(archive, earlierEncodeItem(*item));
    EXPECT_EQ(xpc::encodeCbor(xpc::Value(archive)), xpc::encodeCbor(xpc::Value(earlierEncodeItem(*item))));
    for (const xpc::Object& near : nearArchives(archive)) {
      EXPECT_EQ(shownItem(Item::decode(near)), shownItem(earlierDecodeItem(near)));
      ++compared;
    }
    // The optional fields each added where the item left them out (every item refuses or takes them alike).
    for (const char* key : {"targetGenerationIdentifier", "finderLayerApplicationPath",
                            "finderLayerGenerationIdentifier", "uninspectableReason"}) {
      // A generation, a path and a number go under each key, so a key meets text that may fit,
      // text that may not, and a wrong class. This adds 4 x 3 = 12 archives for each item.
      for (const xpc::Value& value : {xpc::Value(generation), xpc::Value(path), xpc::Value(std::int64_t{1})}) {
        xpc::Object added = archive;
        added.fields.emplace_back(key, value);
        EXPECT_EQ(shownItem(Item::decode(added)), shownItem(earlierDecodeItem(added)));
        ++compared;
      }
    }
  }
  // The near archives of the eight items come to 807 and the added fields to 96, 903 in all, so
  // the bound leaves some room but fails if a whole group of archives disappears.
  EXPECT_GT(compared, 800u);
  std::cout << "inventory items: " << items << " archived, " << compared << " archives compared\n";
}

}  // namespace
}  // namespace quillet::contract
