/*
 * Pins down which helper wire records are accepted and which are refused, and that accepted ones
 * survive encoding and decoding. Most tests begin with a valid record, encode it, change one thing
 * in the archive or reply and ask the decoder for its verdict; tables pair each change with a name
 * that is printed on failure. Small builders supply the valid starting points, so a refusal means
 * something only as long as those stay valid. Tickets, inventory items, store unit slots and
 * inspection replies are covered in turn, and the slot and UUID builders also serve the reply
 * tests.
 */
#include "contract/HelperWireRecords.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/XpcCbor.h"

namespace quillet::contract {
namespace {

namespace xpc = platform::xpc;
using State = QuilletIconCacheTransactionState;

// Sixty-four lower-case hex digits are the accepted form; the tests below refuse 63 digits and
// capitals.
const std::string kGeneration(64, 'c');
// Just as well formed as the first, so a refusal where the two meet comes from their being
// different and not from their form.
const std::string kOtherGeneration(64, 'd');

// The starting point for every damaged ticket. If one of these values stopped being valid, the
// refusal table would still pass while proving nothing; the round-trip test is what would notice.
QuilletApplicationFinderLayerMutationTicket validTicket() {
  QuilletApplicationFinderLayerMutationTicket t;
  t.operationKind = "mask";
  t.nonce = platform::Bytes(32, 7);
  t.bundleIdentifier = "com.example.Editor";
  t.targetGenerationIdentifier = kGeneration;
  t.applicationPath = "/Applications/Editor.app";
  t.deviceID = 0xfedcba9876543210ULL;  // above the signed range: travels as the same 64 bits
  t.inode = 42;
  t.birthTimeSeconds = -5;
  t.birthTimeNanoseconds = 999999999;
  t.expectedFinderInfo = platform::Bytes(32, 0);
  t.desiredFinderInfo = platform::Bytes(32, 1);
  return t;
}

// Replaces the first field with this key in place, so the order of the archive is kept, and
// appends the field if there is none. The early return matters, because value has been moved from
// and must not be used again.
void setField(xpc::Object& o, const std::string& key, xpc::Value value) {
  for (auto& [k, v] : o.fields) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  o.fields.emplace_back(key, std::move(value));
}

// Takes away every field with this key, so no second copy can stand in for it; a key that isn't
// there changes nothing.
void removeField(xpc::Object& o, const std::string& key) {
  std::erase_if(o.fields, [&](const auto& f) { return f.first == key; });
}

TEST(TransactionState, ParsesOnlyTheExactRawTexts) {
  for (auto s : {State::none, State::restored, State::legacy, State::manifestedPreSafetyPolicy, State::manifested,
                 State::obsoleteManifested}) {
    EXPECT_EQ(parseTransactionState(rawText(s)), s);
  }
  // The loop above would still pass if writer and parser changed a name together, so one name is
  // fixed here as literal text.
  EXPECT_EQ(rawText(State::manifestedPreSafetyPolicy), "manifestedPreSafetyPolicy");
  // Letter case, a trailing space and an empty text are each refused: the parser neither trims nor
  // folds its input.
  EXPECT_FALSE(parseTransactionState("Manifested"));
  EXPECT_FALSE(parseTransactionState("manifested "));
  EXPECT_FALSE(parseTransactionState(""));
}

TEST(MutationTicket, RoundTripsThroughTheWireEncoding) {
  const auto ticket = validTicket();
  // Goes all the way to bytes and back, not only through the object, so the deviceID above the
  // signed range and the negative seconds are tried on the wire as well.
  const auto bytes = xpc::encodeCbor(xpc::Value(ticket.encode()));
  const auto decoded = xpc::decodeCbor(bytes);
  // Both the decoded value and the object within it are dereferenced below, so the test has to
  // stop if either is missing.
  ASSERT_TRUE(decoded && decoded->asObject());
  EXPECT_EQ(QuilletApplicationFinderLayerMutationTicket::decode(*decoded->asObject()), ticket);
  for (const char* kind : {"abort", "restore"}) {
    auto other = ticket;
    other.operationKind = kind;
    EXPECT_TRUE(QuilletApplicationFinderLayerMutationTicket::decode(other.encode())) << kind;
  }
}

TEST(MutationTicket, RefusesEveryBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(xpc::Object&)> damage;
  };
  // Each entry breaks one rule. Lengths are tried right beside the limit, 31 and 33 bytes around
  // 32 and 63 digits against 64, and the text nonce has 32 characters so that only its class can
  // be at fault.
  const Case cases[] = {
      {"archived without secure coding", [](xpc::Object& o) { o.requiresSecureCoding = false; }},
      {"another class name", [](xpc::Object& o) { o.className = "QuilletHelperTransactionInventoryItem"; }},
      {"no birthTimeNanoseconds", [](xpc::Object& o) { removeField(o, "birthTimeNanoseconds"); }},
      {"no deviceID", [](xpc::Object& o) { removeField(o, "deviceID"); }},
      {"no nonce", [](xpc::Object& o) { removeField(o, "nonce"); }},
      {"capital kind", [](xpc::Object& o) { setField(o, "operationKind", "Mask"); }},
      {"unknown kind", [](xpc::Object& o) { setField(o, "operationKind", "unmask"); }},
      {"nonce of 31 bytes", [](xpc::Object& o) { setField(o, "nonce", platform::Bytes(31, 1)); }},
      {"nonce of 33 bytes", [](xpc::Object& o) { setField(o, "nonce", platform::Bytes(33, 1)); }},
      {"nonce as text", [](xpc::Object& o) { setField(o, "nonce", std::string(32, 'n')); }},
      {"bad bundle identifier", [](xpc::Object& o) { setField(o, "bundleIdentifier", "Editor"); }},
      {"upper-case generation", [](xpc::Object& o) { setField(o, "targetGenerationIdentifier", std::string(64, 'C')); }},
      {"short generation", [](xpc::Object& o) { setField(o, "targetGenerationIdentifier", std::string(63, 'c')); }},
      {"relative path", [](xpc::Object& o) { setField(o, "applicationPath", "Applications/Editor.app"); }},
      {"expected info of 31 bytes", [](xpc::Object& o) { setField(o, "expectedFinderInfo", platform::Bytes(31, 0)); }},
      {"desired info of 33 bytes", [](xpc::Object& o) { setField(o, "desiredFinderInfo", platform::Bytes(33, 0)); }},
      {"inode as text", [](xpc::Object& o) { setField(o, "inode", "42"); }},
  };
  for (const auto& c : cases) {
    // A fresh archive for every case keeps one damage from leaking into the next.
    auto archive = validTicket().encode();
    c.damage(archive);
    EXPECT_FALSE(QuilletApplicationFinderLayerMutationTicket::decode(archive)) << c.name;
  }
}

// The members follow the order of make's arguments after the identifier. In the table {} means the
// value is absent, while "" is a value that is present and empty, which make treats differently
// for the reason.
struct ItemCase {
  const char* name;
  State state;
  std::optional<std::string> generation;
  std::int64_t count;
  std::optional<std::string> finderPath;
  std::optional<std::string> finderGeneration;
  std::optional<std::string> reason;
  bool accepted;
};

// The rows with a reason follow rules of their own: the state no longer matters, but the count
// must be 0 and no generation may be given. The reason itself can't be empty, contain a line feed
// or reach 513 bytes.
TEST(InventoryItem, ValidatingInitialiserFollowsTheStateRules) {
  const std::string app = "/Applications/Editor.app";
  // Without a reason the state decides. Manifested needs a generation and takes 128 entries but
  // not 129; a finder path comes only with its generation, which must equal the target one, while
  // obsoleteManifested lets them differ. Restored takes no entries and needs both the target
  // generation and the pair, and none likewise refuses entries or a missing pair. Legacy takes
  // neither a generation nor a pair.
  const ItemCase cases[] = {
      {"manifested, 128 entries", State::manifested, kGeneration, 128, {}, {}, {}, true},
      {"manifested, 129 entries", State::manifested, kGeneration, 129, {}, {}, {}, false},
      {"manifested, -1 entries", State::manifested, kGeneration, -1, {}, {}, {}, false},
      {"manifested without generation", State::manifested, {}, 3, {}, {}, {}, false},
      {"manifested, finder pair of same generation", State::manifested, kGeneration, 3, app, kGeneration, {}, true},
      {"manifested, finder pair of other generation", State::manifested, kGeneration, 3, app, kOtherGeneration, {}, false},
      {"manifested, finder path alone", State::manifested, kGeneration, 3, app, {}, {}, false},
      {"pre-policy, no entries", State::manifestedPreSafetyPolicy, kGeneration, 0, {}, {}, {}, false},
      {"restored finder journal", State::restored, kGeneration, 0, app, kGeneration, {}, true},
      {"restored without target generation", State::restored, {}, 0, app, kGeneration, {}, false},
      {"none with entries", State::none, kGeneration, 1, app, kGeneration, {}, false},
      {"none without finder pair", State::none, kGeneration, 0, {}, {}, {}, false},
      {"legacy", State::legacy, {}, 2, {}, {}, {}, true},
      {"legacy with generation", State::legacy, kGeneration, 2, {}, {}, {}, false},
      {"legacy with finder pair", State::legacy, {}, 2, app, kGeneration, {}, false},
      {"obsolete, finder pair of other generation", State::obsoleteManifested, kGeneration, 2, app, kOtherGeneration,
       {}, true},
      {"obsolete, upper-case generation", State::obsoleteManifested, std::string(64, 'C'), 2, {}, {}, {}, false},
      {"finder pair with bad path", State::manifested, kGeneration, 3, "/Applications/Editor", kGeneration, {}, false},
      {"uninspectable in any state", State::manifested, {}, 0, {}, {}, "The manifest is unreadable.", true},
      {"uninspectable with entries", State::legacy, {}, 1, {}, {}, "The manifest is unreadable.", false},
      {"uninspectable with generation", State::none, kGeneration, 0, {}, {}, "x", false},
      {"empty reason", State::none, {}, 0, {}, {}, "", false},
      {"reason of 513 bytes", State::none, {}, 0, {}, {}, std::string(513, 'r'), false},
      {"reason with a line feed", State::none, {}, 0, {}, {}, "a\nb", false},
  };
  for (const auto& c : cases) {
    auto item = QuilletHelperTransactionInventoryItem::make("com.example.Editor", c.state, c.generation, c.count,
                                                           c.finderPath, c.finderGeneration, c.reason);
    EXPECT_EQ(item.has_value(), c.accepted) << c.name;
    // A refused item has nothing to encode, so only accepted rows go on to the round trip.
    if (item) {
      // What the encoder writes, the decoder gives back unchanged.
      EXPECT_EQ(QuilletHelperTransactionInventoryItem::decode(item->encode()), item) << c.name;
    }
  }
  // A legacy item with entries and nothing else is accepted in the table, so here the identifier
  // without a dot is what gets refused.
  EXPECT_FALSE(QuilletHelperTransactionInventoryItem::make("Editor", State::legacy, {}, 1, {}, {}, {}));
}

TEST(InventoryItem, EncoderLeavesAbsentOptionalsOutAndDecoderChecksClasses) {
  auto item = QuilletHelperTransactionInventoryItem::make("com.example.Editor", State::legacy, {}, 2, {}, {}, {});
  ASSERT_TRUE(item);
  auto archive = item->encode();
  // The keys are gathered in archive order, so the check below fixes their sequence as well as the
  // absence of the four optional ones.
  std::vector<std::string> keys;
  for (const auto& [k, v] : archive.fields) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"operationIdentifier", "state", "cacheEntryCount"}));

  auto insecure = archive;
  insecure.requiresSecureCoding = false;
  EXPECT_FALSE(QuilletHelperTransactionInventoryItem::decode(insecure));
  // An optional field may be missing, but once present it has to be text: the number refuses the
  // whole item and isn't taken as an absent reason.
  auto numberReason = archive;
  setField(numberReason, "uninspectableReason", std::int64_t{3});
  EXPECT_FALSE(QuilletHelperTransactionInventoryItem::decode(numberReason));
  // The count is required even though the optionals may be left out; a missing one isn't read as
  // 0.
  auto noCount = archive;
  removeField(noCount, "cacheEntryCount");
  EXPECT_FALSE(QuilletHelperTransactionInventoryItem::decode(noCount));
  auto badState = archive;
  setField(badState, "state", "Legacy");
  EXPECT_FALSE(QuilletHelperTransactionInventoryItem::decode(badState));
}

// The text has 36 characters, so 37 bytes hold it with its terminator. Digits are upper-case hex,
// as the decoders require: 10 ends in 00000000000A. Zero padding makes text order follow number
// order for the small values used here, which the sorting test relies on.
std::string uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", n, n);
  return text;
}

// Sizes and scale are taken as ready-made values, not numbers, so that a case can put text or a
// Boolean where a number belongs.
xpc::Value slot(const std::string& id, xpc::Value width, xpc::Value height, xpc::Value scale) {
  return xpc::Value(xpc::Dictionary{{xpc::Value("uuid"), xpc::Value(id)},
                                    {xpc::Value("logicalWidth"), std::move(width)},
                                    {xpc::Value("logicalHeight"), std::move(height)},
                                    {xpc::Value("scale"), std::move(scale)}});
}

TEST(StoreUnitSlot, DecodesOnlyIntegralBoundedSlots) {
  struct Case {
    const char* name;
    xpc::Value width, height, scale;
    bool accepted;
  };
  // A size times its scale has to be whole: 100.5 at 2 gives 201 and passes, 100.25 at 2 gives
  // 200.5 and fails. The size has its own limit too: 1024.5 at 2 gives a whole 2049 but is
  // refused, while 1024 at 3 passes. Integers and doubles are both taken, so 2.0 is a good scale,
  // but a Boolean is never read as 1.
  const Case cases[] = {
      {"128 at 2", 128.0, 128.0, std::int64_t{2}, true},
      {"1024 at 3", 1024.0, 1024.0, std::int64_t{3}, true},
      {"integer points", std::int64_t{16}, std::int64_t{16}, std::int64_t{1}, true},
      {"scale as 2.0", 64.0, 64.0, 2.0, true},
      {"scale as Boolean", 64.0, 64.0, true, false},
      {"scale 2.5", 64.0, 64.0, 2.5, false},
      {"scale 4", 64.0, 64.0, std::int64_t{4}, false},
      {"scale 0", 64.0, 64.0, std::int64_t{0}, false},
      {"1024.5 at 2", 1024.5, 64.0, std::int64_t{2}, false},
      {"100.25 at 2", 100.25, 64.0, std::int64_t{2}, false},
      {"100.5 at 2", 100.5, 100.5, std::int64_t{2}, true},
      {"zero width", 0.0, 64.0, std::int64_t{1}, false},
      {"width as text", "64", 64.0, std::int64_t{1}, false},
      {"width as Boolean", true, 64.0, std::int64_t{1}, false},
      {"infinite height", 64.0, std::numeric_limits<double>::infinity(), std::int64_t{1}, false},
  };
  for (const auto& c : cases) {
    auto decoded = decodeStoreUnitSlot(slot(uuid(1), c.width, c.height, c.scale));
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.name;
  }
  // Its sizes are ordinary ones, so the lower-case letter at the end of the UUID is what refuses
  // this slot.
  EXPECT_FALSE(decodeStoreUnitSlot(slot("00000001-0000-4000-8000-00000000000a", 64.0, 64.0, std::int64_t{1})));
  EXPECT_FALSE(decodeStoreUnitSlot(xpc::Value(xpc::Array{})));
}

// Fills in what it is given without checking it against the state; judging the combination is left
// to the reply decoder. With slots on, every UUID gets one slot of 128 by 128 at scale 2, in the
// same order.
QuilletIconCacheTransactionInspection inspection(State state, std::vector<std::string> uuids,
                                                 std::optional<std::string> generation, bool withSlots) {
  QuilletIconCacheTransactionInspection i;
  i.state = state;
  // Copied and not moved, because the loop below still reads uuids.
  i.entryUUIDs = uuids;
  i.targetGenerationIdentifier = std::move(generation);
  if (withSlots) {
    for (const auto& u : uuids) i.storeUnitSlots.push_back({u, 128.0, 128.0, 2});
  }
  return i;
}

TEST(InspectReply, RoundTripsEveryStateAndSortsItsLists) {
  // The UUIDs go in as 3, 1, 2 and must come out as 1, 2, 3, with the slots sorted alongside. Only
  // the result of encoding and decoding together is seen, so the test doesn't tell which side
  // sorts.
  const auto manifested = inspection(State::manifested, {uuid(3), uuid(1), uuid(2)}, kGeneration, true);
  auto decoded = QuilletIconCacheTransactionInspection::decodeReply(encodeInspectionReply(manifested));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->entryUUIDs, (std::vector<std::string>{uuid(1), uuid(2), uuid(3)}));
  // Stops the test before the first slot is indexed in a list that might be empty.
  ASSERT_EQ(decoded->storeUnitSlots.size(), 3u);
  EXPECT_EQ(decoded->storeUnitSlots[0].uuid, uuid(1));
  EXPECT_EQ(decoded->targetGenerationIdentifier, kGeneration);

  // These lists are already in order, which is why the whole record can be compared; an unsorted
  // one would come back different. The states none and restored carry no entries, and
  // obsoleteManifested has entries but no slots.
  for (const auto& ok : {inspection(State::none, {}, {}, false), inspection(State::restored, {}, {}, false),
                         inspection(State::legacy, {uuid(1)}, {}, true),
                         inspection(State::manifestedPreSafetyPolicy, {uuid(1)}, kGeneration, true),
                         inspection(State::obsoleteManifested, {uuid(1), uuid(2)}, kGeneration, false)}) {
    auto back = QuilletIconCacheTransactionInspection::decodeReply(encodeInspectionReply(ok));
    ASSERT_TRUE(back) << rawText(ok.state);
    EXPECT_EQ(*back, ok);
  }
}

TEST(InspectReply, RefusesWhatTheStateTableForbids) {
  // Swaps one value in an otherwise valid reply. The old pair is removed first, so the decoder
  // meets the key once and can't fall back on the earlier value. The reply has to be a dictionary,
  // or std::get throws.
  auto withKey = [](const QuilletIconCacheTransactionInspection& i, const char* key, xpc::Value value) {
    auto reply = encodeInspectionReply(i);
    auto& d = std::get<xpc::Dictionary>(reply.storage);
    std::erase_if(d, [&](const auto& kv) { return kv.first == xpc::Value(key); });
    d.emplace_back(xpc::Value(key), std::move(value));
    return reply;
  };
  // The 65 UUIDs, from 0 to 64, are all different and well formed, so neither the duplicate rule
  // nor the format rule explains the refusal.
  std::vector<xpc::Value> many;
  for (int n = 0; n < 65; ++n) many.emplace_back(uuid(n));
  // Legacy and manifested start with one slot for their single UUID and obsolete with none, so
  // each case below departs from a reply of a kind that the round-trip test accepts.
  const auto legacy = inspection(State::legacy, {uuid(1)}, {}, true);
  const auto obsolete = inspection(State::obsoleteManifested, {uuid(1)}, kGeneration, false);
  const auto manifested = inspection(State::manifested, {uuid(1)}, kGeneration, true);
  struct Case {
    const char* name;
    xpc::Value reply;
    bool accepted;
  };
  // A generation that isn't text counts as absent: the number 5 is accepted for legacy, which must
  // have none, and refused for manifested, which needs one. Slots are judged together, so one bad
  // slot, a second one for the same UUID or one for a UUID not among the entries refuses the whole
  // reply; nothing is dropped to save the rest.
  const Case cases[] = {
      {"legacy with generation text", withKey(legacy, "targetGenerationIdentifier", kGeneration), false},
      {"legacy with generation number", withKey(legacy, "targetGenerationIdentifier", std::int64_t{5}), true},
      {"manifested without generation", withKey(manifested, "targetGenerationIdentifier", std::int64_t{5}), false},
      {"65 entry UUIDs", withKey(legacy, "entryUUIDs", xpc::Value(many)), false},
      {"lower-case UUID", withKey(legacy, "entryUUIDs", xpc::Value(xpc::Array{"0000000a-0000-4000-8000-00000000000a"})),
       false},
      {"duplicate UUID", withKey(legacy, "entryUUIDs", xpc::Value(xpc::Array{uuid(1), uuid(1)})), false},
      {"legacy without entries", withKey(legacy, "entryUUIDs", xpc::Value(xpc::Array{})), false},
      {"none with entries", withKey(inspection(State::none, {}, {}, false), "entryUUIDs",
                                    xpc::Value(xpc::Array{uuid(1)})), false},
      {"obsolete with one slot",
       withKey(obsolete, "storeUnitSlots", xpc::Value(xpc::Array{slot(uuid(1), 8.0, 8.0, std::int64_t{1})})), false},
      {"slot for another UUID",
       withKey(legacy, "storeUnitSlots", xpc::Value(xpc::Array{slot(uuid(2), 8.0, 8.0, std::int64_t{1})})), false},
      {"one invalid slot among valid ones",
       withKey(legacy, "storeUnitSlots",
               xpc::Value(xpc::Array{slot(uuid(1), 8.0, 8.0, std::int64_t{1}), xpc::Value("x")})),
       false},
      {"two slots for one UUID",
       withKey(legacy, "storeUnitSlots",
               xpc::Value(xpc::Array{slot(uuid(1), 8.0, 8.0, std::int64_t{1}), slot(uuid(1), 8.0, 8.0, std::int64_t{1})})),
       false},
      {"unknown state", withKey(legacy, "state", "Legacy"), false},
      {"slots not an array", withKey(legacy, "storeUnitSlots", xpc::Value(xpc::Dictionary{})), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuilletIconCacheTransactionInspection::decodeReply(c.reply).has_value(), c.accepted) << c.name;
  }
  // A reply that isn't a dictionary is refused as an ordinary failure, with an empty result.
  EXPECT_FALSE(QuilletIconCacheTransactionInspection::decodeReply(xpc::Value(xpc::Array{})));
}

}  // namespace
}  // namespace quillet::contract
