// The dictionaries that cross the helper connection (the inspect reply and its store-unit slots, the install-batch
// item and the conflicting icon daemons' reply) are written and read from one field list each. This test keeps
// their earlier writers and readers, as they stood with every key listed in the writer and again in the reader
// (the batch item's writer in the client and its reader in the daemon, the daemons' reply's writer in the daemon
// and its reader in the client), and shows the lists give the same dictionaries (and the same wire bytes) and the
// same record or the same refusal over the records of the wire-record tests, a generated set and every dictionary
// near them: each member taken away, of every other class, under a key that is no text, written a second time, two
// members wrong at once, and every number edge in each number member.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contract/HelperFingerprint.h"
#include "contract/HelperWireRecords.h"
#include "platform/XpcCbor.h"
#include "support/FieldListChecks.h"

namespace quillet::contract {
namespace {

namespace xpc = platform::xpc;
using State = QuilletIconCacheTransactionState;
using Inspection = QuilletIconCacheTransactionInspection;
using Slot = QuilletIconCacheStoreUnitSlot;

// ---- the inspect reply's and the slot's earlier writer and reader, as they were ----

xpc::Value earlierEncodeInspectionReply(const Inspection& inspection) {
  // The generation key is written only when the record has one, so a reply has three or four
  // members and an absent generation is a missing key, not a null value. Nothing is checked here:
  // a record with impossible sizes is written as it stands, which lets the tests feed such replies
  // to the readers.
  xpc::Array uuids;
  for (const auto& uuid : inspection.entryUUIDs) uuids.emplace_back(uuid);
  xpc::Array slots;
  for (const auto& slot : inspection.storeUnitSlots) {
    slots.emplace_back(xpc::Dictionary{
        {xpc::Value("uuid"), xpc::Value(slot.uuid)},
        {xpc::Value("logicalWidth"), xpc::Value(slot.logicalWidth)},
        {xpc::Value("logicalHeight"), xpc::Value(slot.logicalHeight)},
        {xpc::Value("scale"), xpc::Value(slot.scale)},
    });
  }
  xpc::Dictionary reply{
      {xpc::Value("state"), xpc::Value(std::string(rawText(inspection.state)))},
      {xpc::Value("entryUUIDs"), xpc::Value(std::move(uuids))},
      {xpc::Value("storeUnitSlots"), xpc::Value(std::move(slots))},
  };
  if (inspection.targetGenerationIdentifier) {
    reply.emplace_back(xpc::Value("targetGenerationIdentifier"), xpc::Value(*inspection.targetGenerationIdentifier));
  }
  return xpc::Value(std::move(reply));
}

// A Boolean matches neither alternative and gives no number. Integers pass through double, so
// large ones may round: 9007199254740993 becomes 9007199254740992.0. Callers that need the exact
// integer must go back to the value itself.
std::optional<double> nonBooleanNumber(const xpc::Value* v) {
  if (!v) return std::nullopt;
  if (const auto* i = v->as<std::int64_t>()) return static_cast<double>(*i);
  if (const auto* d = v->as<double>()) return *d;
  return std::nullopt;
}

std::optional<Slot> earlierDecodeStoreUnitSlot(const xpc::Value& dictionary) {
  if (!dictionary.as<xpc::Dictionary>()) return std::nullopt;
  const auto* uuid = dictionary.get("uuid");
  // The UUID is wrapped in a one-element array so that a slot's UUID meets the same rule as the
  // reply's entry list.
  if (!uuid || !uuid->as<std::string>() || !decodeInspectionEntryUUIDs(xpc::Array{*uuid})) return std::nullopt;
  auto width = nonBooleanNumber(dictionary.get("logicalWidth"));
  auto height = nonBooleanNumber(dictionary.get("logicalHeight"));
  const auto* scaleValue = dictionary.get("scale");
  auto scaleDouble = nonBooleanNumber(scaleValue);
  if (!width || !height || !scaleDouble) return std::nullopt;
  // Width and height must lie above 0 and at most 1024. The finite test comes first because NaN
  // would pass both comparisons.
  for (double d : {*width, *height}) {
    if (!std::isfinite(d) || d <= 0 || d > 1024.0) return std::nullopt;
  }
  // This bound must come before the cast below: converting a double outside the 64-bit range to an
  // integer is undefined, and 1e18 lies well inside that range (about 9.22e18).
  if (!std::isfinite(*scaleDouble) || std::fabs(*scaleDouble) > 1e18) return std::nullopt;
  // An integer scale is taken directly and a real one is truncated, then compared with the
  // original so that fractions fail: 2.5 becomes 2, which differs from 2.5, while 2.0 is accepted
  // as 2.
  const auto scale = scaleValue->as<std::int64_t>() ? *scaleValue->as<std::int64_t>()
                                                    : static_cast<std::int64_t>(*scaleDouble);
  if (static_cast<double>(scale) != *scaleDouble || scale < 1 || scale > 3) return std::nullopt;
  // A size must come to whole pixels. 100.5 points at scale 2 is 201 pixels and passes, at scale 1
  // it is refused; 1024 points at scale 3 gives 3072, exactly the limit.
  for (double d : {*width, *height}) {
    const double pixels = d * static_cast<double>(scale);
    if (std::round(pixels) != pixels || pixels > 3072.0) return std::nullopt;
  }
  return Slot{*uuid->as<std::string>(), *width, *height, scale};
}

// The state is read first because it decides what the other members must hold. A refusal at any
// step gives up the whole reply; no partly filled record is returned.
std::optional<Inspection> earlierDecodeReply(const xpc::Value& reply) {
  if (!reply.as<xpc::Dictionary>()) return std::nullopt;
  const auto* stateValue = reply.get("state");
  if (!stateValue || !stateValue->as<std::string>()) return std::nullopt;
  auto state = parseTransactionState(*stateValue->as<std::string>());
  if (!state) return std::nullopt;
  Inspection out;
  out.state = *state;
  const auto* entries = reply.get("entryUUIDs");
  if (!entries || !entries->as<xpc::Array>()) return std::nullopt;
  // These two states allow no entries, yet the key must still be there with an empty array. The
  // entry list then stays empty, so the count check further down also demands zero slots.
  if (*state == State::none || *state == State::restored) {
    if (!entries->as<xpc::Array>()->empty()) return std::nullopt;
  } else {
    auto uuids = decodeInspectionEntryUUIDs(*entries->as<xpc::Array>());
    if (!uuids) return std::nullopt;
    out.entryUUIDs = std::move(*uuids);
  }
  const auto* generation = reply.get("targetGenerationIdentifier");
  const bool needsGeneration = *state == State::manifestedPreSafetyPolicy || *state == State::manifested ||
                               *state == State::obsoleteManifested;
  // The three manifested states need a generation that is a 64-digit lower-case digest. In the
  // other states a text under this key refuses the reply, but a value of another type, such as
  // null, is passed over as if the key were absent.
  if (needsGeneration) {
    if (!generation || !generation->as<std::string>() || !isLowercaseHexDigest(*generation->as<std::string>())) {
      return std::nullopt;
    }
    out.targetGenerationIdentifier = *generation->as<std::string>();
  } else if (generation && generation->as<std::string>()) {
    return std::nullopt;
  }
  const auto* slots = reply.get("storeUnitSlots");
  if (!slots || !slots->as<xpc::Array>()) return std::nullopt;
  // A slot that can't be read is left out here and caught by the size comparison after the loop:
  // three elements with one bad give two slots, and the reply is refused.
  for (const auto& element : *slots->as<xpc::Array>()) {
    if (auto slot = earlierDecodeStoreUnitSlot(element)) out.storeUnitSlots.push_back(std::move(*slot));
  }
  if (out.storeUnitSlots.size() != slots->as<xpc::Array>()->size()) return std::nullopt;
  // Sorting puts equal UUIDs side by side, so comparing neighbours finds every duplicate. It also
  // makes the order of the slots on the wire irrelevant to the match with the entries below.
  std::sort(out.storeUnitSlots.begin(), out.storeUnitSlots.end(),
            [](const auto& a, const auto& b) { return a.uuid < b.uuid; });
  for (std::size_t i = 1; i < out.storeUnitSlots.size(); ++i) {
    if (out.storeUnitSlots[i].uuid == out.storeUnitSlots[i - 1].uuid) return std::nullopt;
  }
  // An obsolete manifest may list entries but must have no slots. Every other state needs exactly
  // one slot for each entry, compared position by position with the sorted slots, so the decoded
  // entry list has to be in ascending order to match.
  if (*state == State::obsoleteManifested) {
    if (!out.storeUnitSlots.empty()) return std::nullopt;
  } else {
    if (out.storeUnitSlots.size() != out.entryUUIDs.size()) return std::nullopt;
    for (std::size_t i = 0; i < out.entryUUIDs.size(); ++i) {
      if (out.storeUnitSlots[i].uuid != out.entryUUIDs[i]) return std::nullopt;
    }
  }
  return out;
}

// ---- the install-batch item's earlier writer (the client's) and reader (the daemon's), as they were ----

xpc::Value entriesValue(const std::map<std::string, platform::Bytes>& entries) {
  // The map is walked in ascending key order, so the same entries always give the same member
  // order, however they were inserted.
  xpc::Dictionary dictionary;
  for (const auto& [uuid, bytes] : entries) dictionary.emplace_back(xpc::Value(uuid), xpc::Value(bytes));
  return xpc::Value(std::move(dictionary));
}

xpc::Value earlierEncodeBatchItem(const std::map<std::string, platform::Bytes>& entries, const std::string& bundle,
                                  const std::string& target, const std::string& path) {
  return xpc::Value(xpc::Dictionary{{xpc::Value("entries"), entriesValue(entries)},
                                    {xpc::Value("bundleIdentifier"), xpc::Value(bundle)},
                                    {xpc::Value("targetGenerationIdentifier"), xpc::Value(target)},
                                    {xpc::Value("applicationPath"), xpc::Value(path)}});
}

// Returns a pointer into the value itself, valid only while its dictionary isn't resized. The
// first text key that matches wins, so a duplicate appended later is not seen; keys that are no
// text are skipped, and a value that is no dictionary gives null.
xpc::Value* mutableMember(xpc::Value& value, std::string_view key) {
  auto* dictionary = std::get_if<xpc::Dictionary>(&value.storage);
  if (!dictionary) return nullptr;
  for (auto& [k, v] : *dictionary) {
    if (const auto* name = k.as<std::string>(); name && *name == key) return &v;
  }
  return nullptr;
}

// What the daemon took from an element: the entries value it went on to decode and the three texts.
std::optional<QuilletIconCacheInstallBatchItem> earlierReadBatchItem(xpc::Value& element) {
  auto* entries = mutableMember(element, "entries");
  const auto* bundle = element.get("bundleIdentifier");
  const auto* target = element.get("targetGenerationIdentifier");
  const auto* path = element.get("applicationPath");
  // Only the types are checked: an empty text, an empty entries dictionary or an unusual path is
  // accepted here. What the entries hold is copied without being looked at.
  if (!element.as<xpc::Dictionary>() || !entries || !entries->as<xpc::Dictionary>() || !bundle ||
      !bundle->as<std::string>() || !target || !target->as<std::string>() || !path || !path->as<std::string>()) {
    return std::nullopt;
  }
  return QuilletIconCacheInstallBatchItem{*entries->as<xpc::Dictionary>(), *bundle->as<std::string>(),
                                          *target->as<std::string>(), *path->as<std::string>()};
}

// ---- the conflicting daemons' reply: the earlier writer (the daemon's) and reader (the client's) ----

xpc::Value earlierEncodeDaemons(const std::vector<std::string>& active, const std::vector<std::string>& disabled) {
  auto list = [](const std::vector<std::string>& labels) {
    xpc::Array array;
    for (const auto& label : labels) array.push_back(xpc::Value(label));
    return xpc::Value(std::move(array));
  };
  return xpc::Value(xpc::Dictionary{{xpc::Value("active"), list(active)}, {xpc::Value("disabled"), list(disabled)}});
}

// This reader never refuses. A missing dictionary, a missing key or a value that is no array gives
// an empty list, and elements that are no text are dropped while the rest are kept: an array of
// "com.example.Label" and 1 gives one label.
std::vector<std::string> labelsOf(const xpc::Value* dictionary, std::string_view key) {
  std::vector<std::string> labels;
  if (!dictionary) return labels;
  const auto* value = dictionary->get(key);
  const auto* array = value ? value->as<xpc::Array>() : nullptr;
  if (!array) return labels;
  for (const auto& element : *array) {
    if (const auto* text = element.as<std::string>()) labels.push_back(*text);
  }
  return labels;
}

// ---- the dictionaries near a record's ----

std::vector<xpc::Value> otherValues() {
  // Some of these are valid in some places: 2.0 is a legal scale and "manifested" a legal state. A
  // changed dictionary is therefore not always a refusal, which is why the tests compare two
  // readers instead of expecting failure.
  return {xpc::Value(xpc::Nil{}),           xpc::Value(xpc::Null{}),
          xpc::Value(true),                 xpc::Value(std::int64_t{-1}),
          xpc::Value(2.0),                  xpc::Value(std::string("manifested")),
          xpc::Value(platform::Bytes(4, 3)), xpc::Value(xpc::Array{}),
          xpc::Value(xpc::Array{xpc::Value("com.example.Label"), xpc::Value(std::int64_t{1})}),
          xpc::Value(xpc::Dictionary{}),    xpc::Value(xpc::Url{"file:///x"}),
          xpc::Value(xpc::Date{1.0})};
}

// Each member taken away, given each other value, written a second time after the others, under its key made data
// (a key that is no text); every pair of members wrong at once; no member at all; and values that are no dictionary.
std::vector<xpc::Value> nearDictionaries(const xpc::Value& original) {
  // The original must be a dictionary whose keys are all text, since both are read without a
  // check. Each member yields 26 variants (one removal, twelve replacements, twelve duplicates and
  // one data key), so four members give 104, plus 6 pairs, the original and 4 fixed values: 115 in
  // all.
  const auto& dictionary = std::get<xpc::Dictionary>(original.storage);
  std::vector<xpc::Value> out{original};
  for (std::size_t i = 0; i < dictionary.size(); ++i) {
    xpc::Dictionary removed = dictionary;
    removed.erase(removed.begin() + static_cast<std::ptrdiff_t>(i));
    out.emplace_back(std::move(removed));
    for (const xpc::Value& value : otherValues()) {
      xpc::Dictionary replaced = dictionary;
      replaced[i].second = value;
      out.emplace_back(std::move(replaced));
      // The original member keeps its place and the second copy goes to the end, so a reader that
      // takes the last match would differ from one that takes the first.
      xpc::Dictionary twice = dictionary;
      twice.emplace_back(dictionary[i].first, value);
      out.emplace_back(std::move(twice));
    }
    xpc::Dictionary dataKey = dictionary;
    const auto& text = *dictionary[i].first.as<std::string>();
    dataKey[i].first = xpc::Value(platform::Bytes(text.begin(), text.end()));
    out.emplace_back(std::move(dataKey));
    for (std::size_t k = i + 1; k < dictionary.size(); ++k) {
      // With two members wrong, a reader may stop at either one; the outcome must be the same
      // whichever it checks first.
      xpc::Dictionary both = dictionary;
      both[i].second = xpc::Value(xpc::Null{});
      both[k].second = xpc::Value(xpc::Array{});
      out.emplace_back(std::move(both));
    }
  }
  out.emplace_back(xpc::Dictionary{});
  out.emplace_back(xpc::Array{original});
  out.emplace_back(xpc::Nil{});
  out.emplace_back(std::string("reply"));
  return out;
}

// Every number edge a number member can meet: the integer limits and the scale's and the sizes' bounds as integers
// and as reals, the truncation's bound, ±2^53 and its neighbour, -0.0, fractions, the infinities and NaN, and the
// Booleans an NSNumber can also be.
std::vector<xpc::Value> numberEdges() {
  std::vector<xpc::Value> out;
  // 9007199254740993 is 2^53 + 1, the first positive integer a double can't hold, so it shows
  // whether a reader goes through double.
  for (std::int64_t i : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0}, std::int64_t{1},
                         std::int64_t{2}, std::int64_t{3}, std::int64_t{4}, std::int64_t{1024}, std::int64_t{1025},
                         std::int64_t{3072}, std::int64_t{9007199254740993},
                         std::numeric_limits<std::int64_t>::max()}) {
    out.emplace_back(i);
  }
  // 3.0000000000000004 is the next double above 3 and must not be truncated to a valid scale.
  // 9.2233720368547758e18 is 2^63, one past the largest 64-bit integer, and tests that the range
  // is checked before the conversion.
  for (double d : {-0.0, 0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.0000000000000004, 4.0, 100.25, 100.5, 1024.0, 1024.5,
                   1536.0, 1e18, 1.0000000000000002e18, 1e19, -1e19, 9007199254740992.0, -9007199254740992.0,
                   9.2233720368547758e18, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::denorm_min()}) {
    out.emplace_back(d);
  }
  out.emplace_back(true);
  out.emplace_back(false);
  return out;
}

// The number fills both the first and the last group in upper-case hex, so for small non-negative
// numbers the texts sort as the numbers do: 77 gives 0000004D-0000-4000-8000-00000000004D. The
// buffer holds 36 characters and the terminating NUL.
std::string uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", n, n);
  return text;
}

const std::string kGeneration(64, 'a');

// Builds the record without checking it, so state, generation and sizes may contradict each other.
// Each slot takes its UUID from the entry list, in the same order, and all slots share one size
// and scale.
Inspection inspection(State state, std::vector<std::string> uuids, std::optional<std::string> generation,
                      bool withSlots, double points = 128.0, std::int64_t scale = 2) {
  Inspection i;
  i.state = state;
  i.entryUUIDs = uuids;
  i.targetGenerationIdentifier = std::move(generation);
  if (withSlots) {
    for (const auto& u : uuids) i.storeUnitSlots.push_back({u, points, points, scale});
  }
  return i;
}

// Works on its own copy, so the caller's dictionary stays as it was. It replaces a member that
// exists but never adds one: with an unknown key the result equals the input.
xpc::Value withMember(xpc::Value dictionary, const char* key, xpc::Value value) {
  for (auto& [k, v] : std::get<xpc::Dictionary>(dictionary.storage)) {
    if (k == xpc::Value(key)) v = value;
  }
  return dictionary;
}

// The inspect replies near one reply: the reply's own near dictionaries, each near dictionary of its first slot in
// the slot's place, each number edge in each of that slot's numbers (and in two at once), and its entry list
// reordered, shortened, lengthened, with a duplicate, a lower-case UUID and a number.
std::vector<xpc::Value> nearReplies(const xpc::Value& reply) {
  // The reply must come from the writer, because both lists are fetched without a null check.
  std::vector<xpc::Value> out = nearDictionaries(reply);
  const auto* slots = reply.get("storeUnitSlots")->as<xpc::Array>();
  if (!slots->empty()) {
    // Only the first slot is exchanged; the others stay valid, so a refusal can be traced to the
    // changed one.
    auto inSlot = [&](xpc::Value slot) {
      xpc::Array changed = *slots;
      changed.front() = std::move(slot);
      return withMember(reply, "storeUnitSlots", xpc::Value(std::move(changed)));
    };
    for (const xpc::Value& slot : nearDictionaries(slots->front())) out.push_back(inSlot(slot));
    const auto edges = numberEdges();
    for (const char* key : {"logicalWidth", "logicalHeight", "scale"}) {
      for (const xpc::Value& edge : edges) out.push_back(inSlot(withMember(slots->front(), key, edge)));
    }
    // Width and scale are varied together because the pixel rule depends on their product. The 40
    // edges give 40 × 40 = 1600 replies for each record with slots.
    for (const xpc::Value& points : edges) {
      for (const xpc::Value& scale : edges) {
        out.push_back(inSlot(withMember(withMember(slots->front(), "logicalWidth", points), "scale", scale)));
      }
    }
  }
  const auto entries = *reply.get("entryUUIDs")->as<xpc::Array>();
  std::vector<xpc::Array> lists;
  if (!entries.empty()) {
    lists.push_back(xpc::Array(entries.rbegin(), entries.rend()));
    lists.push_back(xpc::Array(entries.begin() + 1, entries.end()));
    xpc::Array duplicate = entries;
    duplicate.push_back(entries.front());
    lists.push_back(duplicate);
  }
  // Number 77 is not used by any record, so it is a well-formed UUID without a slot. The second
  // extra is the same UUID in lower case (4d is 77), and the third is no text at all.
  for (const xpc::Value& extra :
       {xpc::Value(uuid(77)), xpc::Value("0000004d-0000-4000-8000-00000000004d"), xpc::Value(std::int64_t{7})}) {
    xpc::Array longer = entries;
    longer.push_back(extra);
    lists.push_back(longer);
  }
  for (const auto& list : lists) out.push_back(withMember(reply, "entryUUIDs", xpc::Value(list)));
  return out;
}

std::string bytesOf(const xpc::Value& value) {
  const platform::Bytes bytes = xpc::encodeCbor(value);
  return std::string(bytes.begin(), bytes.end());
}

// A record (or the refusal) as text, the comparison's unit: the earlier writer's wire bytes of it.
std::string shown(const std::optional<Inspection>& inspection) {
  // Both readers' results are written by the earlier writer, so a change in the current writer
  // can't hide a difference between them. "refused" can't be mistaken for a record: its first byte
  // is 0x72, which doesn't open a CBOR map.
  return inspection ? bytesOf(earlierEncodeInspectionReply(*inspection)) : "refused";
}

TEST(HelperWireDictionariesFieldList, InspectRepliesAndSlotsWriteAndReadAsTheEarlierWriterAndReaderDid) {
  // The wire-record tests' inspections, then a generated set.
  std::vector<Inspection> inspections = {
      inspection(State::manifested, {uuid(3), uuid(1), uuid(2)}, kGeneration, true),
      inspection(State::none, {}, {}, false),
      inspection(State::restored, {}, {}, false),
      inspection(State::legacy, {uuid(1)}, {}, true),
      inspection(State::manifestedPreSafetyPolicy, {uuid(1)}, kGeneration, true),
      inspection(State::obsoleteManifested, {uuid(1), uuid(2)}, kGeneration, false),
      inspection(State::manifested, {uuid(1)}, kGeneration, true, 1024.0, 3),
      inspection(State::legacy, {uuid(9)}, {}, true, 100.5, 2),
  };
  // The seed is fixed, so a failure comes back on the next run with the same records.
  quillet::testing::FieldValues values(0x696e7370ULL);
  const State states[] = {State::none, State::restored, State::legacy, State::manifestedPreSafetyPolicy,
                          State::manifested, State::obsoleteManifested};
  // 0.0 and 1024.5 lie outside the allowed sizes, and scales are drawn from 0 to 4 although only 1
  // to 3 are legal, so part of the set consists of records that the readers must refuse.
  const double points[] = {0.5, 1.0, 16.0, 100.5, 128.0, 1024.0, 1024.5, 0.0};
  for (int n = 0; n < 40; ++n) {
    std::vector<std::string> uuids;
    // Up to four UUIDs are drawn from only 40 numbers, so unsorted lists and duplicates can occur.
    // The generation below may be absent, valid or in upper case, which the digest check refuses.
    for (std::size_t k = values.below(5); k > 0; --k) uuids.push_back(uuid(static_cast<int>(values.below(40))));
    std::optional<std::string> generation;
    if (values.chance()) generation = values.chance() ? kGeneration : std::string(64, 'A');
    // One draw after the other, so that every compiler generates the same set.
    const State state = states[values.below(6)];
    const bool withSlots = values.chance();
    const double size = points[values.below(8)];
    const auto scale = static_cast<std::int64_t>(values.below(5));
    inspections.push_back(inspection(state, uuids, generation, withSlots, size, scale));
  }
  // The generated and listed records have at most four slots, so 64 entries can't match them one
  // to one. For an obsolete manifest, which has no slots to match, the entry list is judged by its
  // own rules alone.
  std::vector<xpc::Value> many;
  for (int n = 0; n < 64; ++n) many.emplace_back(uuid(n));
  std::size_t compared = 0, accepted = 0;
  for (const Inspection& record : inspections) {
    const xpc::Value reply = encodeInspectionReply(record);
    EXPECT_EQ(reply, earlierEncodeInspectionReply(record));
    EXPECT_EQ(xpc::encodeCbor(reply), xpc::encodeCbor(earlierEncodeInspectionReply(record)));
    std::vector<xpc::Value> near = nearReplies(reply);
    near.push_back(withMember(reply, "entryUUIDs", xpc::Value(many)));
    for (const xpc::Value& changed : near) {
      const auto read = Inspection::decodeReply(changed);
      // An assertion is used here, so the first mismatch ends the test instead of printing
      // thousands of similar failures.
      ASSERT_EQ(shown(read), shown(earlierDecodeReply(changed)));
      ++compared;
      accepted += read.has_value();
    }
    // Slots are also read on their own, because inside a reply a wrongly accepted slot could still
    // end in the same refusal through a later check.
    for (const xpc::Value& slot : *reply.get("storeUnitSlots")->as<xpc::Array>()) {
      for (const xpc::Value& changed : nearDictionaries(slot)) {
        const auto read = decodeStoreUnitSlot(changed);
        EXPECT_EQ(read, earlierDecodeStoreUnitSlot(changed));
        ++compared;
        accepted += read.has_value();
      }
    }
  }
  // These floors keep the test from passing emptily, for instance if the generator shrank or if
  // both readers refused everything and so agreed.
  EXPECT_GT(compared, 20000u);
  EXPECT_GT(accepted, 1000u);
  std::cout << "inspect replies: " << inspections.size() << " written, " << compared << " dictionaries compared, "
            << accepted << " of them accepted\n";
}

TEST(HelperWireDictionariesFieldList, InstallBatchItemsWriteAndReadAsTheClientAndTheDaemonDid) {
  struct Written {
    std::map<std::string, platform::Bytes> entries;
    std::string bundle, target, path;
  };
  // The second item has no entries and an empty path; the readers check types only, so it must be
  // accepted and come back unchanged.
  std::vector<Written> written = {
      {{{uuid(1), platform::Bytes(8, 1)}, {uuid(2), platform::Bytes(3, 2)}},
       "com.example.Editor", kGeneration, "/Applications/Editor.app"},
      {{}, "com.example.Empty", kGeneration, ""},
  };
  quillet::testing::FieldValues values(0x62617463ULL);
  for (int n = 0; n < 20; ++n) {
    Written w;
    for (std::size_t k = values.below(4); k > 0; --k) {
      // Some keys are arbitrary text instead of UUIDs, since reading an item doesn't look into its
      // entries. A repeated key overwrites the earlier bytes, so an item may hold fewer entries
      // than were drawn.
      std::string key = values.chance() ? uuid(static_cast<int>(k)) : values.text();
      w.entries[key] = values.bytes();
    }
    w.bundle = values.text();
    w.target = values.chance() ? kGeneration : values.text();
    w.path = values.chance() ? "/Applications/" + values.text() + ".app" : values.text();
    written.push_back(std::move(w));
  }
  std::size_t compared = 0, accepted = 0;
  for (const Written& w : written) {
    const xpc::Value earlier = earlierEncodeBatchItem(w.entries, w.bundle, w.target, w.path);
    const xpc::Value now =
        QuilletIconCacheInstallBatchItem{std::get<xpc::Dictionary>(entriesValue(w.entries).storage), w.bundle, w.target,
                                         w.path}
            .encode();
    EXPECT_EQ(now, earlier);
    EXPECT_EQ(xpc::encodeCbor(now), xpc::encodeCbor(earlier));
    std::vector<xpc::Value> near = nearDictionaries(now);
    for (const xpc::Value& entries : nearDictionaries(*now.get("entries"))) {
      near.push_back(withMember(now, "entries", entries));
    }
    for (const xpc::Value& changed : near) {
      // The earlier reader takes a reference it could change, so each reader gets a copy of its
      // own and neither can affect what the other sees.
      xpc::Value forEarlier = changed, forNow = changed;
      const auto read = QuilletIconCacheInstallBatchItem::decode(forNow);
      EXPECT_EQ(read, earlierReadBatchItem(forEarlier));
      ++compared;
      accepted += read.has_value();
    }
  }
  EXPECT_GT(compared, 3000u);
  EXPECT_GT(accepted, 500u);
  std::cout << "install-batch items: " << written.size() << " written, " << compared << " dictionaries compared, "
            << accepted << " of them accepted\n";
}

TEST(HelperWireDictionariesFieldList, ConflictingDaemonRepliesWriteAndReadAsTheDaemonAndTheClientDid) {
  using Labels = std::vector<std::string>;
  std::vector<std::pair<Labels, Labels>> written = {
      {{}, {}}, {{"com.example.icond"}, {}}, {{}, {"com.example.icond", "com.example.other"}}};
  quillet::testing::FieldValues values(0x636f6e66ULL);
  for (int n = 0; n < 20; ++n) {
    // Drawn in two statements because the order in which function arguments are evaluated is not
    // fixed; drawing inside the call could swap the lists between compilers.
    auto active = values.some<std::string>([&] { return values.text(); });
    auto disabled = values.some<std::string>([&] { return values.text(); });
    written.emplace_back(std::move(active), std::move(disabled));
  }
  std::size_t compared = 0;
  for (const auto& [active, disabled] : written) {
    const xpc::Value earlier = earlierEncodeDaemons(active, disabled);
    const xpc::Value now = QuilletConflictingIconDaemons{active, disabled}.encode();
    EXPECT_EQ(now, earlier);
    EXPECT_EQ(xpc::encodeCbor(now), xpc::encodeCbor(earlier));
    std::vector<xpc::Value> near = nearDictionaries(now);
    for (const char* key : {"active", "disabled"}) {
      for (const xpc::Value& member : otherValues()) {
        // The odd element goes in front of the labels, so a reader that stopped at the first
        // element it can't use would lose the ones after it. A null before "com.example.icond"
        // must still give that one label.
        xpc::Array mixed = *now.get(key)->as<xpc::Array>();
        mixed.insert(mixed.begin(), member);
        near.push_back(withMember(now, key, xpc::Value(std::move(mixed))));
      }
    }
    for (const xpc::Value& changed : near) {
      const auto read = QuilletConflictingIconDaemons::decodeReply(&changed);
      // There is no accepted count as in the other tests: this reading has no refusal, so the
      // lists themselves are compared, and damaged members show up as empty or shorter ones.
      EXPECT_EQ(read.active, labelsOf(&changed, "active"));
      EXPECT_EQ(read.disabled, labelsOf(&changed, "disabled"));
      ++compared;
    }
  }
  // A null pointer stands for having no reply at all and must give two empty lists.
  const auto none = QuilletConflictingIconDaemons::decodeReply(nullptr);
  EXPECT_EQ(none.active, labelsOf(nullptr, "active"));
  EXPECT_EQ(none.disabled, labelsOf(nullptr, "disabled"));
  EXPECT_GT(compared, 1000u);
  std::cout << "conflicting daemon replies: " << written.size() << " written, " << compared
            << " dictionaries compared\n";
}

}  // namespace
}  // namespace quillet::contract
