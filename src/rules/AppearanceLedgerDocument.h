#pragma once
// The applied ledger of one reconciliation pass as the text it is stored in. Each record is encoded once, when
// it first appears or changes, and kept in the form the document stores (as its text reads back); a checkpoint then joins the texts kept in ledger order instead of encoding, normalising and
// validating the whole document again. The records the pass builds are checked here, one at a time, as the
// whole-document validation would check them.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Bytes.h"
#include "rules/AppearanceReconciliationFunctions.h"
#include "rules/AppearanceSnapshot.h"

namespace quillet::rules {

class AppearanceLedgerDocument final {
 public:
  // Starts from a ledger in its stored form (the published one); ownershipSearchRoots and safariPaths are
  // those of the ledger ownership check applied to records that change.
  AppearanceLedgerDocument(const std::vector<AppliedTargetRecord>& stored, std::vector<std::string> ownershipSearchRoots,
                           std::vector<std::string> safariPaths);

  // Brings the document in line with the ledger: records that are new or differ from the ones last given are
  // checked (ownership) and encoded; records no longer in it are dropped. Throws
  // AppearancePersistenceError.invalidSnapshot for a record the document would refuse.
  void update(const AppearanceLedger& ledger);
  // The same for the given identities alone (the others are known to be unchanged): each is set from the
  // ledger, or dropped when the ledger holds none.
  void update(const AppearanceLedger& ledger, const std::vector<RuleTargetIdentity>& touched);
  // Sets one record (as update does for it) and returns the bytes the ledger's text grows by (negative when it
  // shrinks).
  std::ptrdiff_t put(const AppliedTargetRecord& record);
  // The same with the record's text as encodeAppliedTargetRecord wrote it (taken when the document stores the
  // record as it is given, not encoded again).
  std::ptrdiff_t put(const AppliedTargetRecord& record, std::string encoded);

  std::size_t count() const { return entries_.size(); }
  // Bytes of the ledger array's contents (records and the commas between them).
  std::size_t textSize() const { return textBytes_ + (entries_.empty() ? 0 : entries_.size() - 1); }
  // The ledger in the order it is stored in, as stored.
  std::vector<AppliedTargetRecord> records() const;
  // The whole document's bytes: base (whose own ledger is not written) with this ledger.
  platform::Bytes encodeWith(const AppearanceSnapshot& base) const;

  // The identities whose records were added, replaced or removed since the last call (possibly repeated), so
  // that a published ledger can follow without being copied whole; reset by the call.
  std::vector<RuleTargetIdentity> takeChanges();
  // The identities changed since the last takeChanges (possibly repeated), left in place.
  const std::vector<RuleTargetIdentity>& pendingChanges() const { return changes_; }
  // The stored form of the record of an identity; null when the ledger holds none.
  const AppliedTargetRecord* find(const RuleTargetIdentity& identity) const;
  // The text the document stores for the record of an identity; null when the ledger holds none.
  const std::string* findText(const RuleTargetIdentity& identity) const;
  // The order of the stored ledger: true when a comes before b.
  static bool isOrderedBefore(const AppliedTargetRecord& a, const AppliedTargetRecord& b);
  // The same order on the identities' stable keys.
  static bool isKeyOrderedBefore(std::string_view a, std::string_view b) { return KeyLess()(a, b); }
  // False when the ledger the document started from was not in the document's order.
  bool startedInOrder() const { return inStoredOrder_; }

 private:
  struct Entry {
    AppliedTargetRecord given;   // as the pass last gave it
    AppliedTargetRecord stored;  // as the document stores it
    std::string text;
    std::string orderKey;
  };
  struct KeyLess {
    bool operator()(std::string_view a, std::string_view b) const;
  };
  // encoded: the record's text as given, when the caller has it (else null).
  void set(const AppliedTargetRecord& record, bool fromStore, std::string* encoded = nullptr);
  std::ptrdiff_t putRecord(const AppliedTargetRecord& record, std::string* encoded);
  void erase(const RuleTargetIdentity& identity);

  RuleTargetIdentityMap<Entry> entries_;
  std::map<std::string, const Entry*, KeyLess> order_;
  std::size_t textBytes_ = 0;
  std::vector<std::string> ownershipSearchRoots_;
  std::vector<std::string> safariPaths_;
  std::vector<RuleTargetIdentity> changes_;
  bool inStoredOrder_ = true;
};

// A record of the applied ledger as the document writes it (compact, sorted keys).
std::string encodeAppliedTargetRecord(const AppliedTargetRecord& record);
// A record as it reads back from the text encodeAppliedTargetRecord writes of it (without writing or reading it).
AppliedTargetRecord storedAppliedTargetRecord(AppliedTargetRecord record);

}  // namespace quillet::rules
