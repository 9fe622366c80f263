#include "rules/AppearanceLedgerDocument.h"

#include "platform/Json.h"
#include "rulemodel/AppearanceError.h"
#include "rules/RuleCoding.h"

namespace quillet::rules {

namespace {

constexpr std::string_view kEmptyLedgerMember = "\"appliedLedger\":[]";

}  // namespace

std::string encodeAppliedTargetRecord(const AppliedTargetRecord& record) {
  platform::json::TextWriter out;
  out.reserve(512);  // a record's text is a few hundred bytes: one allocation
  coding::write(out, record);
  return out.take();
}

AppliedTargetRecord storedAppliedTargetRecord(AppliedTargetRecord record) {
  // Every field reads back as it was written (texts byte for byte, integers exactly, a date in the shortest digits
  // that give the same double) except a date of minus zero: its text "-0" reads back as the integer 0.
  if (record.updatedAt.millisecondsSince1970 == 0) record.updatedAt.millisecondsSince1970 = 0;
  return record;
}

bool AppearanceLedgerDocument::KeyLess::operator()(std::string_view a, std::string_view b) const {
  const int order = compareText(a, b);
  return order != 0 ? order < 0 : a < b;
}

AppearanceLedgerDocument::AppearanceLedgerDocument(const std::vector<AppliedTargetRecord>& stored,
                                                   std::vector<std::string> ownershipSearchRoots,
                                                   std::vector<std::string> safariPaths)
    : ownershipSearchRoots_(std::move(ownershipSearchRoots)), safariPaths_(std::move(safariPaths)) {
  entries_.reserve(stored.size());
  for (const AppliedTargetRecord& record : stored) set(record, true);
  changes_.clear();
  // A published ledger in another order than the document's is replaced whole once.
  for (std::size_t i = 1; i < stored.size() && inStoredOrder_; ++i)
    inStoredOrder_ = isOrderedBefore(stored[i - 1], stored[i]);
}

void AppearanceLedgerDocument::erase(const RuleTargetIdentity& identity) {
  auto it = entries_.find(identity);
  if (it == entries_.end()) return;
  order_.erase(it->second.orderKey);
  textBytes_ -= it->second.text.size();
  entries_.erase(it);
  changes_.push_back(identity);
}

void AppearanceLedgerDocument::set(const AppliedTargetRecord& record, bool fromStore, std::string* encoded) {
  Entry entry;
  entry.given = record;
  entry.stored = record;
  bool storedAsGiven = true;
  if (!fromStore) {
    // What a commit would make of it: the ownership check, then the checks of the document's validation.
    std::optional<Date> now;
    storedAsGiven = !AppearanceSnapshot::validateRecordOwnership(entry.stored, ownershipSearchRoots_, safariPaths_, now);
    validateAppliedTargetRecord(entry.stored);
  }
  entry.text = encoded && storedAsGiven ? std::move(*encoded) : encodeAppliedTargetRecord(entry.stored);
  // The stored form: the record as the text reads back, made without reading it.
  if (!fromStore) entry.stored = storedAppliedTargetRecord(std::move(entry.stored));
  changes_.push_back(record.targetIdentity);
  if (auto present = entries_.find(record.targetIdentity); present != entries_.end()) {
    // Replaced where it stands: the identity, and with it the place in the order, stays.
    Entry& kept = present->second;
    textBytes_ = textBytes_ - kept.text.size() + entry.text.size();
    kept.given = std::move(entry.given);
    kept.stored = std::move(entry.stored);
    kept.text = std::move(entry.text);
    return;
  }
  entry.orderKey = record.targetIdentity.stableKey();
  textBytes_ += entry.text.size();
  auto [it, inserted] = entries_.emplace(record.targetIdentity, std::move(entry));
  order_.emplace(it->second.orderKey, &it->second);
}

std::ptrdiff_t AppearanceLedgerDocument::put(const AppliedTargetRecord& record) { return putRecord(record, nullptr); }

std::ptrdiff_t AppearanceLedgerDocument::put(const AppliedTargetRecord& record, std::string encoded) {
  return putRecord(record, &encoded);
}

std::ptrdiff_t AppearanceLedgerDocument::putRecord(const AppliedTargetRecord& record, std::string* encoded) {
  const std::size_t before = textSize();
  auto it = entries_.find(record.targetIdentity);
  if (it == entries_.end() || !(it->second.given == record)) set(record, false, encoded);
  return static_cast<std::ptrdiff_t>(textSize()) - static_cast<std::ptrdiff_t>(before);
}

void AppearanceLedgerDocument::update(const AppearanceLedger& ledger) {
  std::vector<RuleTargetIdentity> gone;
  for (const auto& [identity, entry] : entries_)
    if (!ledger.contains(identity)) gone.push_back(identity);
  for (const RuleTargetIdentity& identity : gone) erase(identity);
  for (const auto& [identity, record] : ledger) {
    auto it = entries_.find(identity);
    if (it == entries_.end() || !(it->second.given == record)) set(record, false);
  }
}

void AppearanceLedgerDocument::update(const AppearanceLedger& ledger, const std::vector<RuleTargetIdentity>& touched) {
  for (const RuleTargetIdentity& identity : touched) {
    auto record = ledger.find(identity);
    if (record == ledger.end()) {
      erase(identity);
      continue;
    }
    auto it = entries_.find(identity);
    if (it == entries_.end() || !(it->second.given == record->second)) set(record->second, false);
  }
}

std::vector<AppliedTargetRecord> AppearanceLedgerDocument::records() const {
  std::vector<AppliedTargetRecord> out;
  out.reserve(order_.size());
  for (const auto& [key, entry] : order_) out.push_back(entry->stored);
  return out;
}

platform::Bytes AppearanceLedgerDocument::encodeWith(const AppearanceSnapshot& base) const {
  const std::string around = encodeAppearanceSnapshot(base);
  // Quotes inside texts are escaped, so the first occurrence is the member itself.
  const std::size_t at = around.find(kEmptyLedgerMember);
  if (at == std::string::npos) throw AppearancePersistenceError::invalidSnapshot();
  const std::size_t split = at + kEmptyLedgerMember.size() - 1;  // before the closing bracket
  platform::Bytes out;
  out.reserve(around.size() + textSize());
  const auto append = [&out](std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
  append(std::string_view(around).substr(0, split));
  bool first = true;
  for (const auto& [key, entry] : order_) {
    if (!first) out.push_back(static_cast<std::uint8_t>(','));
    first = false;
    append(entry->text);
  }
  append(std::string_view(around).substr(split));
  return out;
}

std::vector<RuleTargetIdentity> AppearanceLedgerDocument::takeChanges() {
  std::vector<RuleTargetIdentity> taken = std::move(changes_);
  changes_.clear();
  return taken;
}

const AppliedTargetRecord* AppearanceLedgerDocument::find(const RuleTargetIdentity& identity) const {
  auto it = entries_.find(identity);
  return it == entries_.end() ? nullptr : &it->second.stored;
}

const std::string* AppearanceLedgerDocument::findText(const RuleTargetIdentity& identity) const {
  auto it = entries_.find(identity);
  return it == entries_.end() ? nullptr : &it->second.text;
}

bool AppearanceLedgerDocument::isOrderedBefore(const AppliedTargetRecord& a, const AppliedTargetRecord& b) {
  return KeyLess()(StableKeyText(a.targetIdentity).view(), StableKeyText(b.targetIdentity).view());
}

}  // namespace quillet::rules
