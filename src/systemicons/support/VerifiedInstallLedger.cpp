/*
 * Stores one line-separated text per bundle identifier in a user-defaults dictionary and reads it
 * back. Recording encodes the entry and writes the whole dictionary back; looking up finds the
 * text and parses it. Both hold the shared lock for the whole access, so ledgers with the same
 * lock cannot overwrite each other's changes. Missing defaults, a failed read and malformed text
 * all look like an absent entry.
 */
#include "systemicons/support/VerifiedInstallLedger.h"

#include <vector>

#include "platform/UserDefaults.h"

namespace quillet::systemicons {

// A null lock is replaced by a new mutex, so lock_ can be dereferenced without a check; such a
// ledger is serialised only with its own copies.
SystemIconVerifiedInstallLedger::SystemIconVerifiedInstallLedger(std::shared_ptr<platform::UserDefaults> defaults,
                                                                 std::string key, std::shared_ptr<std::mutex> lock)
    : defaults_(std::move(defaults)), key_(std::move(key)), lock_(lock ? std::move(lock) : std::make_shared<std::mutex>()) {}

// Nothing is escaped: a field that is empty or holds a line feed yields text that parse refuses.
std::string SystemIconVerifiedInstallLedger::encode(const Entry& entry) {
  return entry.assetFilename + "\n" + entry.targetGenerationIdentifier + "\n" + entry.iconServicesIndexEpoch;
}

// The text after the last line feed counts as a part even when empty: "a\ng1\ne7" gives an entry,
// "a\ng1" has two parts and "a\ng1\n" has an empty third, so both give none.
std::optional<SystemIconVerifiedInstallLedger::Entry> SystemIconVerifiedInstallLedger::parse(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  for (const auto& part : parts) {
    if (part.empty()) return std::nullopt;
  }
  return Entry{parts[0], parts[1], parts[2]};
}

std::optional<SystemIconVerifiedInstallLedger::Entry> SystemIconVerifiedInstallLedger::entry(
    const std::string& bundleIdentifier) const {
  std::lock_guard guard(*lock_);
  if (!defaults_) return std::nullopt;
  try {
    const std::optional<platform::plist::Dictionary> stored = defaults_->dictionary(key_);
    if (!stored) return std::nullopt;
    const auto found = stored->find(bundleIdentifier);
    if (found == stored->end()) return std::nullopt;
    const std::string* text = found->second.as<std::string>();
    if (!text) return std::nullopt;
    return parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void SystemIconVerifiedInstallLedger::record(const std::optional<Entry>& entry,
                                             const std::string& bundleIdentifier) const {
  // Copied first: the entry may live in state that the write below replaces.
  const std::optional<Entry> value = entry;
  const std::string identifier = bundleIdentifier;
  std::lock_guard guard(*lock_);
  if (!defaults_) return;
  try {
    // If this read throws, the write below is skipped and the stored dictionary stays as it was.
    platform::plist::Dictionary stored = defaults_->dictionary(key_).value_or(platform::plist::Dictionary{});
    if (value) {
      stored[identifier] = platform::plist::Value(encode(*value));
    } else {
      stored.erase(identifier);
    }
    defaults_->set(key_, platform::plist::Value(std::move(stored)));
  } catch (const std::exception&) {
    // The ledger never fails: an entry that could not be written is simply not there next time.
  }
}

}  // namespace quillet::systemicons
