#pragma once
// The recovery transaction of the legacy Finder item clean-up: one private directory
// "legacy-finder-items-<lower-case UUID>" (0700) below the recovery directory, holding "manifest.json" and one
// blob file (0600) per piece of state the clean-up may destroy. Every file is written atomically through the
// durable file primitives and checked (regular, owned by the user, mode 0600) right after; the manifest is
// replaced whole after each state change and is always written after the blobs it names. Transactions are
// written only: the system never acts on one read back nor removes one (a write of the manifest reads what stands
// at its name only to keep it aside when it is not this transaction's earlier manifest).
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "legacy/CapturedItem.h"
#include "library/DurableFiles.h"
#include "platform/Bytes.h"
#include "platform/Error.h"
#include "rules/AppearancePersistence.h"
#include "rulemodel/RuleModel.h"

namespace quillet::legacy {

inline constexpr const char* kManifestFormat = "orvex.Quillet.legacy-finder-item-cleanup";
inline constexpr std::int64_t kManifestSchemaVersion = 1;
inline constexpr const char* kRecoveryErrorDomain = "orvex.Quillet.LegacyFinderItemCleanupRecovery";
inline constexpr const char* kInvalidTransactionDescription = "The legacy Finder item recovery transaction is invalid.";
inline constexpr const char* kTransactionDirectoryPrefix = "legacy-finder-items-";
// The largest manifest written or read back.
inline constexpr std::int64_t kMaximumManifestBytes = 64 * 1024 * 1024;

// The invalid-transaction error for a path (domain above, code 1, the path under NSFilePath).
platform::Error invalidTransactionError(const std::string& path);
[[noreturn]] void throwInvalidTransaction(const std::string& path);

// One appearance store the clean-up inspects and may change.
struct AppearanceStoreConfiguration {
  std::string identifier;
  std::filesystem::path directoryURL;
  std::shared_ptr<rules::AppearancePersistence> persistence;
};

// One appearance store as read before anything changes.
struct StoreContext {
  AppearanceStoreConfiguration configuration;
  rules::AppearanceMaintenanceState capture;
  std::map<std::string, rules::ItemIconOverride> matchingOverridesByPath;
};

struct CandidateContext {
  std::string path;
  std::vector<std::string> sourceNames;
  CapturedItem preimage;
  std::map<std::string, rules::ItemIconOverride> overridesByStore;
};

struct CleanedItem {
  CandidateContext candidate;
  CapturedItem postimage;
};

struct BlobReference {
  std::string filename;
  std::int64_t size = 0;
  std::string sha256;
  bool operator==(const BlobReference&) const = default;
};

struct ArchivedXattr {
  std::string name;
  BlobReference blob;
  bool operator==(const ArchivedXattr&) const = default;
};

struct ArchivedIconFile {
  CapturedIdentity identity;
  BlobReference data;
  std::vector<ArchivedXattr> xattrs;
  bool operator==(const ArchivedIconFile&) const = default;
};

struct ArchivedItem {
  std::string path;
  std::vector<std::string> sourceNames;
  CapturedIdentity identity;
  std::vector<ArchivedXattr> xattrs;
  std::optional<ArchivedIconFile> iconFile;
  std::optional<BlobReference> postimage;
  bool operator==(const ArchivedItem&) const = default;
};

struct ArchivedAppearanceStore {
  std::string identifier;
  std::string directoryPath;
  rules::AppearanceSnapshot expectedSnapshot;
  std::optional<BlobReference> primaryData;
  std::optional<BlobReference> backupData;
  std::vector<rules::ItemIconOverride> expectedOverrides;
  std::optional<rules::AppearanceSnapshot> retiredSnapshot;
  bool operator==(const ArchivedAppearanceStore&) const = default;
};

enum class TransactionState {
  prepared,
  filesystemCleared,
  appearanceRetired,
  rollbackPending,
  rolledBack,
  manualRecoveryRequired,
  completed,
};
std::string_view rawValue(TransactionState state);
std::optional<TransactionState> transactionStateFromRawValue(std::string_view text);

struct Manifest {
  std::string format = kManifestFormat;
  std::int64_t schemaVersion = kManifestSchemaVersion;
  std::string transactionID;  // upper-case UUID text
  rules::Date createdAt;
  std::optional<rules::Date> completedAt;
  TransactionState state = TransactionState::prepared;
  std::optional<std::string> detail;
  std::vector<ArchivedItem> items;
  std::vector<ArchivedAppearanceStore> appearanceStores;
  bool operator==(const Manifest&) const = default;
};

struct PreparedTransaction {
  std::filesystem::path directoryURL;
  Manifest manifest;
};

nlohmann::json toJSON(const BlobReference& value);
nlohmann::json toJSON(const ArchivedXattr& value);
nlohmann::json toJSON(const ArchivedIconFile& value);
nlohmann::json toJSON(const ArchivedItem& value);
nlohmann::json toJSON(const ArchivedAppearanceStore& value);
nlohmann::json toJSON(const Manifest& value);
// The records read back from their JSON form: every key required but those of optional fields (absent or
// null), unknown keys ignored, a state that is not one of the seven raw values refused. Throws
// rules::coding::DecodingError. Checks nothing else.
Manifest manifestFromJSON(const nlohmann::json& value);

// The transaction files' text: sorted keys, pretty-printed.
std::string encodeRecoveryJSON(const nlohmann::json& value);
// A postimage's file text, encodeRecoveryJSON(toJSON(postimage)) written straight from its field list (no document
// value is built).
std::string encodePostimageText(const CapturedItem& postimage);

// A manifest's text in two pieces, the head and then the tail (views of the encoder's kept text, valid until its
// next call).
struct ManifestText {
  std::string_view head;
  std::string_view tail;
  std::size_t size() const { return head.size() + tail.size(); }
  std::string str() const;
  // The pieces as the byte views a file is written from.
  std::array<platform::ByteView, 2> pieces() const { return {platform::byteView(head), platform::byteView(tail)}; }
};

// The manifest's text as encodeRecoveryJSON(toJSON(manifest)) gives it, kept from the last call with the text of
// each item and appearance store: only the records that differ from the ones then given are encoded again, and
// their text is put in place of theirs in the kept text. The kept text has a gap at the place of the last change,
// and is given as the pieces before and after it: a manifest rewritten after each cleaned item, in item order,
// costs the encoding of that item and the move of the item before it, not the encoding, the move or the copy of
// every item.
class ManifestTextEncoder {
 public:
  // The text, valid until the next call. With `onlyItem`, the caller vouches that of the manifest's items only the
  // one at that index may differ from the items of the last call: the others are not compared. The vouching is
  // checked as far as it is cheap: as many items as then, and the item at the index the one kept there (the same
  // path); else every item is compared.
  ManifestText encode(const Manifest& manifest, std::optional<std::size_t> onlyItem = std::nullopt);

 private:
  template <class Record>
  struct Encoded {
    Record record;
    std::string text;  // the record's pretty text, indented as an element of a member of the manifest
  };
  // Encodes the record into `entry` unless the entry holds it already; false when it did. A record that cannot be
  // encoded leaves the entry as it was.
  template <class Record>
  static bool update(const Record& record, Encoded<Record>& entry);
  template <class Record>
  static void refresh(const std::vector<Record>& records, std::vector<Encoded<Record>>& kept);
  template <class Record>
  static std::size_t arraySize(const std::vector<Encoded<Record>>& kept);
  template <class Record>
  static void appendArray(std::string& out, const std::vector<Encoded<Record>>& kept);
  // Joins the kept shell and the kept texts into buffer_, the gap at its end.
  void assemble();
  // The gap moved to `at` (a place in the text), then the `before` bytes after it replaced by `text`.
  void moveGapTo(std::size_t at);
  void replaceAt(std::size_t at, std::size_t before, std::string_view text);
  ManifestText text() const;
  std::vector<Encoded<ArchivedItem>> items_;
  std::vector<Encoded<ArchivedAppearanceStore>> stores_;
  // The last text: buffer_ less its gap of gapBytes_ bytes at gapAt_. The shell it was joined from (the manifest
  // with empty lists), as a record and as text, and where the shell's empty lists stand; where the first item's
  // text starts in the text; `assembled_` false when the text is not the join of the kept texts (nothing kept yet,
  // or a call failed).
  std::string buffer_;
  std::size_t gapAt_ = 0;
  std::size_t gapBytes_ = 0;
  Manifest shellRecord_;
  std::string shell_;
  std::size_t shellStoresAt_ = 0;
  std::size_t shellItemsAt_ = 0;
  std::size_t firstItemAt_ = 0;
  bool assembled_ = false;
};

class LegacyFinderItemCleanupRecoveryStore final {
 public:
  LegacyFinderItemCleanupRecoveryStore(std::filesystem::path rootDirectoryURL, std::uint32_t effectiveUserID)
      : rootDirectoryURL_(std::move(rootDirectoryURL)), effectiveUserID_(effectiveUserID) {}

  const std::filesystem::path& rootDirectoryURL() const { return rootDirectoryURL_; }
  std::uint32_t effectiveUserID() const { return effectiveUserID_; }
  static constexpr const char* manifestFilename = "manifest.json";
  static constexpr const char* lockFilename = "legacy-finder-items.lock";

  // Writes the bytes atomically as name in the transaction directory, checks the file, returns its reference.
  BlobReference writeBlob(platform::ByteView bytes, const std::string& name,
                          const std::filesystem::path& transactionDirectory) const;
  // The blobs of candidate n: its attributes, then its carriage file's bytes and attributes.
  ArchivedItem archiveItem(const CandidateContext& candidate, std::int64_t index,
                           const std::filesystem::path& transactionDirectory) const;
  // A directory owned by the user with permission bits exactly 0700 (else the invalid-transaction error).
  void verifyTransactionDirectory(const std::filesystem::path& directory) const;
  // A regular file owned by the user with permission bits exactly 0600 (else the invalid-transaction error).
  void verifyPrivateFile(const std::filesystem::path& file) const;

  PreparedTransaction prepareTransaction(const std::vector<CandidateContext>& candidates,
                                         const std::vector<StoreContext>& stores) const;
  // Refuses a manifest of another format or schema version, and one over kMaximumManifestBytes (EFBIG, nothing
  // written). Keeps whatever stands at "manifest.json" and is not this transaction's earlier manifest aside (the
  // stores' shared keep-aside, "manifest.json.<why>-<UTC time>"), then writes "manifest.json" atomically and checks it.
  void persistManifest(const Manifest& manifest, const std::filesystem::path& transactionDirectory) const;
  // The same, the caller vouching that of the items only the one at `changedItem` may differ from the manifest
  // this store wrote last (ManifestTextEncoder::encode).
  void persistManifest(const Manifest& manifest, const std::filesystem::path& transactionDirectory,
                       std::optional<std::size_t> changedItem) const;
  // Writes "item-<i>-postimage.json" for the first item of the cleaned path, links it and persists the
  // manifest (updated in place). The manifest is the one this store persisted last, as it was then (one changed
  // since is persisted with persistManifest first): its other items are not compared with what was written.
  void recordPostimage(const CleanedItem& item, Manifest& manifest,
                       const std::filesystem::path& transactionDirectory) const;
  // The same into the transaction directory the caller opened (openPrivateDirectory) and keeps open for a run
  // of items.
  void recordPostimage(const CleanedItem& item, Manifest& manifest, const std::filesystem::path& transactionDirectory,
                       int directoryFd) const;
  // The same for the item at `itemIndex`, where the caller vouches that the manifest's items have distinct paths
  // (as the items of a run's candidates do): the item there is the first of its path and is not searched for.
  // The vouching is checked as far as it is cheap: an index past the items, or an item of another path there, is
  // searched for as above.
  void recordPostimage(const CleanedItem& item, Manifest& manifest, const std::filesystem::path& transactionDirectory,
                       int directoryFd, std::size_t itemIndex) const;

 private:
  // writeBlob, archiveItem and persistManifest into the transaction directory opened once by the caller (through
  // openPrivateDirectory) for the several files it writes in a row.
  BlobReference writeBlob(platform::ByteView bytes, const std::string& name,
                          const std::filesystem::path& transactionDirectory, int directoryFd) const;
  ArchivedItem archiveItem(const CandidateContext& candidate, std::int64_t index,
                           const std::filesystem::path& transactionDirectory, int directoryFd) const;
  void persistManifest(const Manifest& manifest, const std::filesystem::path& transactionDirectory,
                       std::optional<std::size_t> changedItem, int directoryFd) const;
  // verifyPrivateFile for the file of that name in the transaction directory open as directoryFd.
  void verifyPrivateFile(int directoryFd, const std::filesystem::path& transactionDirectory,
                         const std::string& name) const;
  // The manifest this store wrote last, as it stood once written and checked: while the file at the name shows its
  // stamp (same device, inode, size and times, its modification time one no later write can give it), it is this
  // transaction's earlier manifest and a write that left no temporary, so the next write neither reads it nor
  // lists the directory.
  struct WrittenManifest {
    std::filesystem::path directory;
    std::string transactionID;
    library::WrittenFileStamp stamp;
  };
  struct WrittenManifestRecord {
    std::mutex mutex;
    std::optional<WrittenManifest> last;
    ManifestTextEncoder encoder;
  };
  std::filesystem::path rootDirectoryURL_;
  std::uint32_t effectiveUserID_;
  std::shared_ptr<WrittenManifestRecord> written_ = std::make_shared<WrittenManifestRecord>();
};

}  // namespace quillet::legacy
