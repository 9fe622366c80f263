#pragma once
// The verified-install ledger: per application, which saved icon asset was verified as installed for which
// application generation and which IconServices index epoch. Kept in the user defaults under one key as a
// dictionary from bundle identifier to "<asset file>\n<target generation>\n<index epoch>".
//
// A value of another type under one bundle identifier names no entry and is left as it is: it never costs the
// other applications their entries (reading skips it, recording changes only the recorded identifier).
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillet::platform {
class UserDefaults;
}

namespace quillet::systemicons {

class SystemIconVerifiedInstallLedger final {
 public:
  static constexpr const char* kDefaultKey = "systemIconVerifiedInstalls.v1";

  struct Entry {
    std::string assetFilename;
    std::string targetGenerationIdentifier;
    std::string iconServicesIndexEpoch;
    bool operator==(const Entry&) const = default;
  };

  // A value record: copies share the lock.
  SystemIconVerifiedInstallLedger(std::shared_ptr<platform::UserDefaults> defaults, std::string key,
                                  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>());

  // The entry of the bundle identifier, or none; never throws.
  std::optional<Entry> entry(const std::string& bundleIdentifier) const;
  // Stores the entry, or removes the bundle identifier's entry when given none; never throws.
  void record(const std::optional<Entry>& entry, const std::string& bundleIdentifier) const;

  // The stored text of an entry, and its parse (exactly three non-empty line-feed-separated parts).
  static std::string encode(const Entry& entry);
  static std::optional<Entry> parse(const std::string& text);

  const std::string& key() const { return key_; }

 private:
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::string key_;
  std::shared_ptr<std::mutex> lock_;
};

}  // namespace quillet::systemicons
