// The clean-up's recovery manifest is written and read from one field list per record. This test keeps the
// earlier writer and reader, as they stood with every field listed in the encoder and again in the decoder, and
// shows the lists give the same file bytes, the same values and the same failures (kind, path and wording) over
// the manifests the clean-up's runs write (read from their transaction folders, also while a run is under way),
// the manifests its tests build, and a generated set, each also near its document: one change away, two members
// wrong, every integer in each form of the number table, every key twice. The earlier readers read into Old<T>, a
// type of this file alone, so that the record reader's templates reach them here and nowhere else.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "LegacyTestSupport.h"
#include "legacy/RecoveryStore.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/Xattr.h"
#include "rules/AppearanceSnapshot.h"
#include "rules/RuleCoding.h"
#include "support/FieldListChecks.h"
#include "support/NearDocuments.h"

namespace quillet::legacy::recovery_fields {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rules::coding::CodingPath;
using rules::coding::DecodingError;

// ---- the earlier writer and reader, as they were ----

json earlierJSON(const BlobReference& value) {
  return json{{"filename", value.filename}, {"size", value.size}, {"sha256", value.sha256}};
}

json earlierJSON(const ArchivedXattr& value) { return json{{"name", value.name}, {"blob", earlierJSON(value.blob)}}; }

json archivedXattrsJSON(const std::vector<ArchivedXattr>& xattrs) {
  json list = json::array();
  for (const ArchivedXattr& attribute : xattrs) list.push_back(earlierJSON(attribute));
  return list;
}

json earlierJSON(const ArchivedIconFile& value) {
  return json{{"identity", toJSON(value.identity)}, {"data", earlierJSON(value.data)}, {"xattrs", archivedXattrsJSON(value.xattrs)}};
}

json earlierJSON(const ArchivedItem& value) {
  json object{{"path", value.path},
              {"sourceNames", value.sourceNames},
              {"identity", toJSON(value.identity)},
              {"xattrs", archivedXattrsJSON(value.xattrs)}};
  if (value.iconFile) object["iconFile"] = earlierJSON(*value.iconFile);
  if (value.postimage) object["postimage"] = earlierJSON(*value.postimage);
  return object;
}

json earlierJSON(const ArchivedAppearanceStore& value) {
  json overrides = json::array();
  for (const rules::ItemIconOverride& override : value.expectedOverrides) overrides.push_back(rules::coding::encode(override));
  json object{{"identifier", value.identifier},
              {"directoryPath", value.directoryPath},
              {"expectedSnapshot", rules::appearanceSnapshotJSON(value.expectedSnapshot)},
              {"expectedOverrides", std::move(overrides)}};
  if (value.primaryData) object["primaryData"] = earlierJSON(*value.primaryData);
  if (value.backupData) object["backupData"] = earlierJSON(*value.backupData);
  if (value.retiredSnapshot) object["retiredSnapshot"] = rules::appearanceSnapshotJSON(*value.retiredSnapshot);
  return object;
}

json earlierJSON(const Manifest& value) {
  json items = json::array();
  for (const ArchivedItem& item : value.items) items.push_back(earlierJSON(item));
  json stores = json::array();
  for (const ArchivedAppearanceStore& store : value.appearanceStores) stores.push_back(earlierJSON(store));
  json object{{"format", value.format},
              {"schemaVersion", value.schemaVersion},
              {"transactionID", value.transactionID},
              {"createdAt", rules::coding::encodeDate(value.createdAt)},
              {"state", std::string(rawValue(value.state))},
              {"items", std::move(items)},
              {"appearanceStores", std::move(stores)}};
  if (value.completedAt) object["completedAt"] = rules::coding::encodeDate(*value.completedAt);
  if (value.detail) object["detail"] = *value.detail;
  return object;
}

template <class T>
struct Old {
  T value{};
};

template <class T>
void requiredOld(const json& object, std::string_view key, const CodingPath& path, T& out) {
  Old<T> old;
  rules::coding::required(object, key, path, old);
  out = std::move(old.value);
}
template <class T>
void optionalOld(const json& object, std::string_view key, const CodingPath& path, std::optional<T>& out) {
  std::optional<Old<T>> old;
  rules::coding::optional(object, key, path, old);
  out.reset();
  if (old) out = std::move(old->value);
}
template <class T>
void requiredOldList(const json& object, std::string_view key, const CodingPath& path, std::vector<T>& out) {
  std::vector<Old<T>> old;
  rules::coding::required(object, key, path, old);
  out.clear();
  for (auto& element : old) out.push_back(std::move(element.value));
}

void decode(const json& value, const CodingPath& path, Old<BlobReference>& old) {
  BlobReference& out = old.value;
  rules::coding::expectObject(value, path);
  rules::coding::required(value, "filename", path, out.filename);
  rules::coding::required(value, "size", path, out.size);
  rules::coding::required(value, "sha256", path, out.sha256);
}

void decode(const json& value, const CodingPath& path, Old<ArchivedXattr>& old) {
  ArchivedXattr& out = old.value;
  rules::coding::expectObject(value, path);
  rules::coding::required(value, "name", path, out.name);
  requiredOld(value, "blob", path, out.blob);
}

void decode(const json& value, const CodingPath& path, Old<ArchivedIconFile>& old) {
  ArchivedIconFile& out = old.value;
  rules::coding::expectObject(value, path);
  rules::coding::required(value, "identity", path, out.identity);
  requiredOld(value, "data", path, out.data);
  requiredOldList(value, "xattrs", path, out.xattrs);
}

void decode(const json& value, const CodingPath& path, Old<ArchivedItem>& old) {
  ArchivedItem& out = old.value;
  rules::coding::expectObject(value, path);
  rules::coding::required(value, "path", path, out.path);
  rules::coding::required(value, "sourceNames", path, out.sourceNames);
  rules::coding::required(value, "identity", path, out.identity);
  requiredOldList(value, "xattrs", path, out.xattrs);
  optionalOld(value, "iconFile", path, out.iconFile);
  optionalOld(value, "postimage", path, out.postimage);
}

void decode(const json& value, const CodingPath& path, Old<ArchivedAppearanceStore>& old) {
  ArchivedAppearanceStore& out = old.value;
  rules::coding::expectObject(value, path);
  rules::coding::required(value, "identifier", path, out.identifier);
  rules::coding::required(value, "directoryPath", path, out.directoryPath);
  out.expectedSnapshot =
      rules::decodeParsedAppearanceSnapshot(platform::json::requiredObject(value, "expectedSnapshot", path));
  optionalOld(value, "primaryData", path, out.primaryData);
  optionalOld(value, "backupData", path, out.backupData);
  rules::coding::required(value, "expectedOverrides", path, out.expectedOverrides);
  out.retiredSnapshot.reset();
  if (const json* retired = platform::json::member(value, "retiredSnapshot")) {
    out.retiredSnapshot = rules::decodeParsedAppearanceSnapshot(*retired);
  }
}

Manifest earlierManifestFromJSON(const json& value) {
  const CodingPath path("");
  rules::coding::expectObject(value, path);
  Manifest manifest;
  rules::coding::required(value, "format", path, manifest.format);
  rules::coding::required(value, "schemaVersion", path, manifest.schemaVersion);
  rules::coding::required(value, "transactionID", path, manifest.transactionID);
  rules::coding::required(value, "createdAt", path, manifest.createdAt);
  rules::coding::optional(value, "completedAt", path, manifest.completedAt);
  std::string state;
  rules::coding::required(value, "state", path, state);
  const std::optional<TransactionState> parsed = transactionStateFromRawValue(state);
  if (!parsed) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "state",
                        "Cannot initialize State from invalid String value " + state);
  }
  manifest.state = *parsed;
  rules::coding::optional(value, "detail", path, manifest.detail);
  requiredOldList(value, "items", path, manifest.items);
  requiredOldList(value, "appearanceStores", path, manifest.appearanceStores);
  return manifest;
}

// ---- the comparison ----

// What a reader made of a document: the manifest it read (the file text the earlier writer gives it, and the
// list's writer's text of it in `written`), or its failure.
template <class Read>
std::string outcome(const json& document, Read&& read, std::string* written = nullptr) {
  try {
    const Manifest manifest = read(document);
    if (written) *written = encodeRecoveryJSON(toJSON(manifest));
    return "value " + encodeRecoveryJSON(earlierJSON(manifest));
  } catch (const DecodingError& error) {
    return "failure " + std::to_string(static_cast<int>(error.kind())) + " at " + error.codingPath() + ": " +
           error.what();
  }
}

struct Counts {
  std::size_t compared = 0;
  std::size_t read = 0;      // of them, read as a manifest by both
  std::size_t unparsed = 0;  // of them, refused by the parser before either reader (a key written twice)
};

const std::vector<std::string> kIntegerKeys = {
    "schemaVersion", "size", "device", "inode", "birthTimeSeconds", "birthTimeNanoseconds", "owner", "group",
    "fileType", "permissions", "flags", "createdAt", "completedAt", "revision"};

// Both writers give the same bytes for the manifest and each of its records; every text near its document is read
// alike by both readers, and each manifest read is written alike by both writers. The number table stands in at
// the first `occurrences` places of each integer key; with `topLevel`, only the documents one change away and with
// two members wrong are near (for a manifest that differs from one compared in full only in its top level).
void compare(const Manifest& manifest, Counts& counts, std::size_t occurrences, bool topLevel = false) {
  const std::string text = encodeRecoveryJSON(toJSON(manifest));
  EXPECT_EQ(text, encodeRecoveryJSON(earlierJSON(manifest)));
  EXPECT_EQ(manifestFromJSON(platform::json::parse(text)), manifest);
  for (const ArchivedItem& item : manifest.items) {
    EXPECT_EQ(toJSON(item), earlierJSON(item));
    for (const ArchivedXattr& attribute : item.xattrs) {
      EXPECT_EQ(toJSON(attribute), earlierJSON(attribute));
    }
    if (item.iconFile) {
      EXPECT_EQ(toJSON(*item.iconFile), earlierJSON(*item.iconFile));
    }
  }
  for (const ArchivedAppearanceStore& store : manifest.appearanceStores) {
    EXPECT_EQ(toJSON(store), earlierJSON(store));
  }
  std::vector<std::string> texts;
  if (topLevel) {
    for (const json& near : quillet::testing::oneChangeAway(platform::json::parse(text)))
      texts.push_back(platform::json::encode(near));
    for (const json& near : quillet::testing::twoMembersWrong(platform::json::parse(text)))
      texts.push_back(platform::json::encode(near));
  } else {
    texts = quillet::testing::nearDocumentTexts(platform::json::parse(text), kIntegerKeys, occurrences);
  }
  texts.push_back(text);
  for (const std::string& text : texts) {
    json document;
    try {
      document = platform::json::parse(text);
    } catch (const platform::json::DecodeError&) {
      ++counts.unparsed;
      continue;
    }
    std::string written;
    const std::string was = outcome(document, &earlierManifestFromJSON);
    const std::string is = outcome(document, &manifestFromJSON, &written);
    EXPECT_EQ(was, is) << text;
    if (was != is) return;
    if (was.starts_with("value ")) {
      ++counts.read;
      EXPECT_EQ("value " + written, was) << text;
    }
  }
  counts.compared += texts.size();
}

// The manifest in each of its states, with and without the optional members.
std::vector<Manifest> inEveryState(const Manifest& manifest) {
  std::vector<Manifest> out;
  for (std::size_t state = 0; state <= static_cast<std::size_t>(TransactionState::completed); ++state) {
    Manifest changed = manifest;
    changed.state = static_cast<TransactionState>(state);
    if (state % 2 == 0) {
      changed.completedAt = rules::Date{manifest.createdAt.millisecondsSince1970 + 1500.25};
      changed.detail = "The cleanup target changed after it was inspected: /Users/x/Desktop/\xe2\x80\x9cquoted\xe2\x80\x9d";
    } else {
      changed.completedAt.reset();
      changed.detail.reset();
    }
    out.push_back(std::move(changed));
  }
  return out;
}

rules::ItemIconOverride legacyOverrideFor(const CapturedItem& item) {
  const std::string sha = platform::sha256Hex(std::string_view("x"));
  const auto& id = item.identity;
  return rules::ItemIconOverride{
      rules::RuleTargetIdentity::fileSystem(id.device, id.inode, id.birthTimeSeconds, id.birthTimeNanoseconds, id.fileType),
      item.path, rules::RuleIconReference::managedAsset("legacy-" + sha.substr(0, 20) + ".png", sha), rules::Date{1234.5}};
}

Manifest readManifestFile(const fs::path& file) {
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return manifestFromJSON(platform::json::parse(text));
}

// The runs of the clean-up's tests, each leaving its transaction folder: a file and a folder cleaned with their
// store's override retired (the manifest also read while the run is under way, before each removal), a change
// before the second removal that rolls the first back, a store changed meanwhile, and a transaction prepared for a
// store alone. Every manifest they wrote, as read back from the folders.
class RecoveryStoreFieldListTest : public testing::LegacyHomeTest {
 protected:
  FinderItemSnapshotter snapshotter{static_cast<std::uint32_t>(::geteuid())};
  AppearanceStoreConfiguration store() const {
    rules::AppearancePersistence::Options options;
    options.searchRoots = std::vector<std::string>{};
    return {"orvex.Quillet", dir.path() / "store",
            std::make_shared<rules::AppearancePersistence>(dir.path() / "store", options)};
  }
  void saveOverrides(const std::vector<rules::ItemIconOverride>& overrides) const {
    auto persistence = store().persistence;
    rules::AppearanceSnapshot snapshot = persistence->load();
    snapshot.itemOverrides = overrides;
    persistence->save(snapshot, snapshot.revision);
  }
  // The manifests standing in every transaction folder now.
  void collect(std::vector<Manifest>& out) const {
    for (const fs::path& transaction : transactions()) {
      if (fs::exists(transaction / "manifest.json")) out.push_back(readManifestFile(transaction / "manifest.json"));
    }
  }

  std::vector<Manifest> runManifests() {
    std::vector<Manifest> out;
    const std::string file = testing::makeLegacyFile(desktop() / "f", 1);
    const std::string folder = testing::makeLegacyFolder(desktop() / "D", 2);
    const CapturedItem pre = snapshotter.capture(file);
    saveOverrides({legacyOverrideFor(pre)});
    const auto during = [&](const std::string&) { collect(out); };
    coordinator({file, folder}, {store()}, testing::seamFinderRemoval, during).run();

    const std::string first = testing::makeLegacyFile(desktop() / "1", 3);
    const std::string second = testing::makeLegacyFile(desktop() / "2", 4);
    const auto change = [&](const std::string& path) {
      if (path == second) platform::xattr::set(path, "late", platform::Bytes{1});
    };
    coordinator({first, second}, {}, testing::seamFinderRemoval, change).run();

    const std::string third = testing::makeLegacyFile(desktop() / "3", 5);
    saveOverrides({legacyOverrideFor(snapshotter.capture(third))});
    const auto edit = [&](const std::string&) {
      auto persistence = store().persistence;
      rules::AppearanceSnapshot snapshot = persistence->load();
      snapshot.itemOverrides.push_back(legacyOverrideFor(snapshotter.capture(home().string())));
      snapshot.itemOverrides.back().pathHint = "/elsewhere";
      persistence->save(snapshot, snapshot.revision);
    };
    coordinator({third}, {store()}, testing::seamFinderRemoval, edit).run();
    collect(out);

    const LegacyFinderItemCleanupRecoveryStore recoveryStore(recovery(), static_cast<std::uint32_t>(::geteuid()));
    StoreContext context;
    context.configuration = store();
    context.capture = store().persistence->loadMaintenanceState();
    const PreparedTransaction prepared = recoveryStore.prepareTransaction({}, {context});
    out.push_back(readManifestFile(prepared.directoryURL / "manifest.json"));
    return out;
  }
};

// The manifests the store's and the codec tables' tests build.
std::vector<Manifest> builtManifests() {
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
  item.iconFile = ArchivedIconFile{identity, BlobReference{"b2", 5, std::string(64, 'b')}, {}};
  item.postimage = BlobReference{"b3", 7, std::string(64, 'c')};
  Manifest tables;
  tables.transactionID = "0000000A-0000-0000-0000-000000000000";
  tables.createdAt = rules::Date{1700000000000};
  tables.items = {item};
  Manifest bare;
  bare.transactionID = "5F0C1D2E-3A4B-4C5D-8E9F-A0B1C2D3E4F5";
  return {tables, bare};
}

TEST_F(RecoveryStoreFieldListTest, TheTestsManifestsCodeAsTheEarlierWriterAndReaderDid) {
  if (!platform::xattr::isSupported(dir.str())) GTEST_SKIP() << "no user extended attributes under " << dir.str();
  const std::vector<Manifest> written = runManifests();
  std::set<std::string> states;
  bool retired = false, rolledBackDetail = false;
  for (const Manifest& manifest : written) {
    states.insert(std::string(rawValue(manifest.state)));
    for (const auto& store : manifest.appearanceStores) retired = retired || store.retiredSnapshot.has_value();
    rolledBackDetail = rolledBackDetail || (manifest.state == TransactionState::rolledBack && manifest.detail);
  }
  // The runs wrote what the comparison needs to see: manifests under way and finished, a retired snapshot, a
  // rollback's detail.
  EXPECT_TRUE(states.contains("prepared") || states.contains("filesystemCleared")) << states.size();
  EXPECT_TRUE(states.contains("completed"));
  EXPECT_TRUE(states.contains("rolledBack"));
  EXPECT_TRUE(retired);
  EXPECT_TRUE(rolledBackDetail);
  Counts counts;
  std::size_t manifests = 0;
  // The first manifest of each state, with or without stores, is compared in full; the others, which differ from
  // it in the top level (and in the values, not the shapes, of their records), with their top level changed.
  std::set<std::string> seen, shapes;
  for (const Manifest& manifest : written) {
    if (!seen.insert(platform::json::encode(toJSON(manifest))).second) continue;
    const bool first =
        shapes.insert(std::string(rawValue(manifest.state)) + (manifest.appearanceStores.empty() ? "" : "+stores")).second;
    compare(manifest, counts, 1, !first);
    ++manifests;
  }
  // The built manifests, and them and a run's in every state (a state changes the top level alone).
  std::vector<Manifest> variants = inEveryState(written.front());
  for (const Manifest& built : builtManifests()) {
    compare(built, counts, 3);
    ++manifests;
    for (Manifest& manifest : inEveryState(built)) variants.push_back(std::move(manifest));
  }
  for (const Manifest& manifest : variants) {
    compare(manifest, counts, 0, true);
    ++manifests;
  }
  std::cout << "recovery manifests compared (tests' documents): " << counts.compared << " near " << manifests
            << " manifests, read: " << counts.read
            << ", refused by the parser: " << counts.unparsed << "\n";
  EXPECT_GT(counts.compared, manifests * 200);
  EXPECT_GT(counts.read, counts.compared / 10);
}

struct Values : quillet::testing::FieldValues {
  using FieldValues::FieldValues;
  CapturedIdentity identity() {
    return CapturedIdentity{integer<std::uint64_t>(), integer<std::uint64_t>(), integer<std::int64_t>(),
                            integer<std::int64_t>(),  integer<std::uint32_t>(), integer<std::uint32_t>(),
                            integer<std::uint32_t>(), integer<std::uint16_t>(), integer<std::uint32_t>(),
                            integer<std::int64_t>()};
  }
  BlobReference blob() { return BlobReference{text(), integer<std::int64_t>(), text()}; }
  std::optional<BlobReference> maybeBlob() {
    if (chance()) return std::nullopt;
    return blob();
  }
  std::vector<ArchivedXattr> xattrs() { return some<ArchivedXattr>([&] { return ArchivedXattr{text(), blob()}; }); }
  ArchivedItem item() {
    ArchivedItem v{text(), some<std::string>([&] { return text(); }), identity(), xattrs(), std::nullopt, maybeBlob()};
    if (chance()) v.iconFile = ArchivedIconFile{identity(), blob(), xattrs()};
    return v;
  }
  rules::ItemIconOverride override() {
    CapturedItem item;
    item.path = text();
    item.identity = identity();
    return legacyOverrideFor(item);
  }
  rules::AppearanceSnapshot snapshot() {
    rules::AppearanceSnapshot v;
    v.revision = integer<std::uint64_t>();
    v.itemOverrides = some<rules::ItemIconOverride>([&] { return override(); }, 2);
    return v;
  }
  ArchivedAppearanceStore store() {
    ArchivedAppearanceStore v{text(), text(), snapshot(), maybeBlob(), maybeBlob(),
                              some<rules::ItemIconOverride>([&] { return override(); }, 2), std::nullopt};
    if (chance()) v.retiredSnapshot = snapshot();
    return v;
  }
  Manifest manifest() {
    Manifest v;
    v.format = chance() ? std::string(kManifestFormat) : text();
    v.schemaVersion = integer<std::int64_t>();
    v.transactionID = text();
    v.createdAt = rules::Date{static_cast<double>(integer<std::int32_t>()) * 1000.5};
    if (chance()) v.completedAt = rules::Date{static_cast<double>(integer<std::int64_t>())};
    v.state = static_cast<TransactionState>(below(7));
    if (chance()) v.detail = text();
    v.items = some<ArchivedItem>([&] { return item(); }, 2);
    v.appearanceStores = some<ArchivedAppearanceStore>([&] { return store(); }, 2);
    return v;
  }
};

TEST(RecoveryStoreFieldListGeneratedTest, AGeneratedSetCodesAsTheEarlierWriterAndReaderDid) {
  Values values(0x7ec0ULL);
  Counts counts;
  for (int round = 0; round < 6 && !::testing::Test::HasFailure(); ++round) compare(values.manifest(), counts, 1);
  std::cout << "recovery manifests compared (generated): " << counts.compared << ", read: " << counts.read
            << ", refused by the parser: " << counts.unparsed << "\n";
  EXPECT_GT(counts.compared, 6u * 500u);
  EXPECT_GT(counts.read, counts.compared / 10);
}

// The manifest text encoder keeps each item's and store's text between calls: whatever changed between two
// manifests (an earlier item edited, items added or taken away, a store's snapshot retired, the short members), its
// output is the full encoder's, byte for byte, and a record it cannot encode leaves nothing stale behind.
TEST(RecoveryStoreFieldListGeneratedTest, TheManifestTextEncoderWritesWhatTheFullEncoderWrites) {
  Values values(0x1e9acULL);
  ManifestTextEncoder encoder;
  const auto check = [&](const Manifest& manifest) {
    std::string full;
    try {
      full = encodeRecoveryJSON(toJSON(manifest));
    } catch (const platform::json::EncodeError&) {
      EXPECT_THROW(encoder.encode(manifest), platform::json::EncodeError);
      return;
    }
    EXPECT_EQ(encoder.encode(manifest).str(), full);
  };
  // Texts the splice of the lists could mistake for its own members.
  const std::vector<std::string> unusual = {"\n  \"items\" : []", "\"appearanceStores\" : []", "[]", "  ]\n}",
                                            "a/b\\c", std::string("nul\0inside", 11), "\xe2\x80\xa8 line separator"};
  const std::vector<std::pair<const char*, std::function<void(Manifest&)>>> edits = {
      {"an earlier item replaced",
       [&](Manifest& m) {
         if (!m.items.empty()) m.items[values.below(m.items.size())] = values.item();
       }},
      {"an earlier item's postimage recorded",
       [&](Manifest& m) {
         if (!m.items.empty()) m.items[values.below(m.items.size())].postimage = values.blob();
       }},
      {"an item's path made unusual",
       [&](Manifest& m) {
         if (!m.items.empty()) m.items[values.below(m.items.size())].path = unusual[values.below(unusual.size())];
       }},
      {"an item appended", [&](Manifest& m) { m.items.push_back(values.item()); }},
      {"an item put first", [&](Manifest& m) { m.items.insert(m.items.begin(), values.item()); }},
      {"the last item taken away",
       [&](Manifest& m) {
         if (!m.items.empty()) m.items.pop_back();
       }},
      {"every item taken away", [&](Manifest& m) { m.items.clear(); }},
      {"a store's snapshot retired",
       [&](Manifest& m) {
         if (!m.appearanceStores.empty())
           m.appearanceStores[values.below(m.appearanceStores.size())].retiredSnapshot = values.snapshot();
       }},
      {"a store's snapshot retired with an empty dictionary",
       [&](Manifest& m) {
         if (m.appearanceStores.empty()) return;
         rules::AppearanceSnapshot retired = values.snapshot();
         retired.applicationReapplyRequestGenerations = std::map<std::string, std::uint64_t>{};
         m.appearanceStores[values.below(m.appearanceStores.size())].retiredSnapshot = retired;
       }},
      {"a store appended", [&](Manifest& m) { m.appearanceStores.push_back(values.store()); }},
      {"every store taken away", [&](Manifest& m) { m.appearanceStores.clear(); }},
      {"the short members changed",
       [&](Manifest& m) {
         m.state = static_cast<TransactionState>(values.below(7));
         m.detail = values.chance() ? std::optional<std::string>(unusual[values.below(unusual.size())]) : std::nullopt;
         if (values.chance()) m.completedAt = rules::Date{1700000000123.0};
         else m.completedAt.reset();
       }},
      {"an item that cannot be encoded",
       [&](Manifest& m) {
         if (!m.items.empty()) m.items[values.below(m.items.size())].path = "invalid \xff UTF-8";
       }},
      {"another manifest", [&](Manifest& m) { m = values.manifest(); }},
  };
  std::map<std::string, int> applied;
  for (int run = 0; run < 20; ++run) {
    Manifest manifest = values.manifest();
    check(manifest);
    for (int step = 0; step < 40 && !::testing::Test::HasFailure(); ++step) {
      const auto& [what, edit] = edits[values.below(edits.size())];
      SCOPED_TRACE(what);
      if (manifest.items.size() > 1) ++applied[what];
      edit(manifest);
      check(manifest);
      // A postimage recorded for one item, the encoder told that only that item changed.
      if (!manifest.items.empty()) {
        const std::size_t changed = values.below(manifest.items.size());
        manifest.items[changed].postimage = values.blob();
        std::string full;
        try {
          full = encodeRecoveryJSON(toJSON(manifest));
        } catch (const platform::json::EncodeError&) {
          EXPECT_THROW(encoder.encode(manifest, changed), platform::json::EncodeError);
          continue;
        }
        EXPECT_EQ(encoder.encode(manifest, changed).str(), full) << "item " << changed << " recorded in place";
      }
      // An invalid text stands for one save only: the next manifest is valid again.
      for (ArchivedItem& item : manifest.items)
        if (item.path == "invalid \xff UTF-8") item.path = "valid again";
      check(manifest);
    }
  }
  for (const auto& [what, edit] : edits) EXPECT_GT(applied[what], 5) << what << " seldom met a manifest of two items";
}

// The encoder takes the caller's word that only the named item changed as far as it can check it cheaply: when the
// item at the named index is not the one kept there (the items were put in another order), every item is compared.
TEST(RecoveryStoreFieldListGeneratedTest, TheManifestTextEncoderComparesEveryItemWhenTheNamedOneMoved) {
  Manifest manifest;
  manifest.transactionID = "0F9B8E2C-5D4A-4C3B-9A1E-7F6D5C4B3A29";
  manifest.createdAt = rules::Date{1700000000123.0};
  for (int i = 0; i < 3; ++i) {
    ArchivedItem item;
    item.path = "/Users/someone/Desktop/item-" + std::to_string(i);
    item.sourceNames = {"modifiedFolders"};
    item.xattrs = {ArchivedXattr{"com.apple.FinderInfo",
                                 BlobReference{"item-" + std::to_string(i) + "-target-xattr-0.bin", 32, "ab"}}};
    manifest.items.push_back(item);
  }
  const auto postimage = [](int i) {
    return BlobReference{"item-" + std::to_string(i) + "-postimage.json", 700 + i, "cd"};
  };
  ManifestTextEncoder encoder;
  ASSERT_EQ(encoder.encode(manifest).str(), encodeRecoveryJSON(toJSON(manifest)));
  // Rotated, and the item now at index 1 given a postimage: index 1 is named, but holds another item.
  std::rotate(manifest.items.begin(), manifest.items.begin() + 1, manifest.items.end());
  manifest.items[1].postimage = postimage(1);
  const std::string full = encodeRecoveryJSON(toJSON(manifest));
  EXPECT_EQ(encoder.encode(manifest, 1).str(), full);
  // The named item at its place: the in-place path, still the full encoder's text.
  manifest.items[2].postimage = postimage(2);
  EXPECT_EQ(encoder.encode(manifest, 2).str(), encodeRecoveryJSON(toJSON(manifest)));
}

// An item whose postimage alone changes keeps the text of its other members: the reference recorded, replaced by a
// longer and a shorter one, taken away and recorded again, next to items whose paths and names hold text that
// looks like the members around it, gives the full encoder's text each time; a reference that cannot be encoded
// leaves the kept text as it was.
TEST(RecoveryStoreFieldListGeneratedTest, TheManifestTextEncoderReplacesAPostimageMemberInItsItemsText) {
  Manifest manifest;
  manifest.transactionID = "0F9B8E2C-5D4A-4C3B-9A1E-7F6D5C4B3A29";
  manifest.createdAt = rules::Date{1700000000123.0};
  const std::vector<std::string> paths = {
      "/Users/someone/Desktop/plain",
      "/Users/someone/Desktop/\n      \"postimage\" : {},\n      \"path\" : \"x\"",
      "/Users/someone/Desktop/line\nbreak, \"quoted\" : [1]",
  };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ArchivedItem item;
    item.path = paths[i];
    item.sourceNames = i == 1 ? std::vector<std::string>{} : std::vector<std::string>{"modifiedFolders", "\"postimage\""};
    item.identity.inode = 1000 + i;
    item.xattrs = {ArchivedXattr{"com.apple.FinderInfo",
                                 BlobReference{"item-" + std::to_string(i) + "-target-xattr-0.bin", 32, "ab"}}};
    if (i == 2) {
      ArchivedIconFile icon;
      icon.data = BlobReference{"item-2-icon-data.bin", 0, "ef"};
      icon.xattrs = {ArchivedXattr{"com.apple.ResourceFork", BlobReference{"item-2-icon-xattr-0.bin", 2048, "01"}}};
      item.iconFile = icon;
    }
    manifest.items.push_back(item);
  }
  ManifestTextEncoder encoder;
  ASSERT_EQ(encoder.encode(manifest).str(), encodeRecoveryJSON(toJSON(manifest)));
  const std::vector<std::optional<BlobReference>> references = {
      BlobReference{"item-postimage.json", 700, "cd"},
      BlobReference{"item-postimage-with-a-longer-name.json", 123456789, std::string(64, 'a')},
      BlobReference{"p", 0, ""},
      std::nullopt,
      BlobReference{"item-postimage.json", 701, "ce"},
  };
  for (std::size_t i = 0; i < manifest.items.size(); ++i) {
    for (const std::optional<BlobReference>& reference : references) {
      SCOPED_TRACE("item " + std::to_string(i) + ", " + (reference ? reference->filename : "no postimage"));
      manifest.items[i].postimage = reference;
      ASSERT_EQ(encoder.encode(manifest, i).str(), encodeRecoveryJSON(toJSON(manifest)));
    }
    const std::optional<BlobReference> standing = manifest.items[i].postimage;
    manifest.items[i].postimage = BlobReference{"invalid \xff UTF-8", 1, "00"};
    EXPECT_THROW(encoder.encode(manifest, i), platform::json::EncodeError);
    manifest.items[i].postimage = standing;
    ASSERT_EQ(encoder.encode(manifest, i).str(), encodeRecoveryJSON(toJSON(manifest))) << "after the refusal";
  }
}

// A run's manifests: one postimage recorded after another in item order, then back to an earlier item and on from
// there, the short members changed between them; the kept text, given in two pieces, is the full encoder's text
// every time, however far the place of the change moved and however often the kept text outgrew its room.
TEST(RecoveryStoreFieldListGeneratedTest, TheManifestTextEncoderFollowsARunOfPostimages) {
  Values values(0x7a11ULL);
  Manifest manifest = values.manifest();
  while (manifest.items.size() < 40) manifest.items.push_back(values.item());
  for (ArchivedItem& item : manifest.items) item.postimage.reset();
  ManifestTextEncoder encoder;
  ASSERT_EQ(encoder.encode(manifest).str(), encodeRecoveryJSON(toJSON(manifest)));
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < manifest.items.size(); ++i) order.push_back(i);
  for (std::size_t i = 5; i < 25; ++i) order.push_back(i);
  for (std::size_t i = manifest.items.size(); i-- > 0;) order.push_back(i);
  std::size_t step = 0;
  for (const std::size_t i : order) {
    SCOPED_TRACE("step " + std::to_string(step) + ", item " + std::to_string(i));
    manifest.items[i].postimage = values.blob();
    std::string full;
    try {
      full = encodeRecoveryJSON(toJSON(manifest));
    } catch (const platform::json::EncodeError&) {
      manifest.items[i].postimage = BlobReference{"item-postimage.json", 700, "cd"};
      full = encodeRecoveryJSON(toJSON(manifest));
    }
    const ManifestText text = encoder.encode(manifest, i);
    ASSERT_EQ(text.size(), full.size());
    ASSERT_EQ(std::string(text.head) + std::string(text.tail), full);
    if (++step % 16 == 0) {
      manifest.state = static_cast<TransactionState>(values.below(7));
      ASSERT_EQ(encoder.encode(manifest).str(), encodeRecoveryJSON(toJSON(manifest)));
    }
  }
}

}  // namespace
}  // namespace quillet::legacy::recovery_fields
