// A user defaults domain file (<Preferences>/<domain>.plist) can be written by anything of the same user. Any
// bytes there must read either as a dictionary of typed values or as an empty, damaged domain; the typed getters
// must agree with the values read; and the next change must keep every value read (or set the damaged file
// aside) and write a file that reads back as exactly the values read plus the change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"

namespace fs = std::filesystem;
namespace plist = quillet::platform::plist;
using quillet::platform::UserDefaults;

namespace {

constexpr const char* kDomain = "fuzz.domain";
constexpr const char* kChangedKey = "fuzz.changedKey";

// A private Preferences folder, emptied before every input and removed when the process ends.
class Preferences final {
 public:
  Preferences() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillet-fuzz-defaults-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
  }
  ~Preferences() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  const fs::path& reset() const {
    for (const auto& entry : fs::directory_iterator(folder_)) fs::remove_all(entry.path());
    return folder_;
  }

 private:
  fs::path folder_;
};

void checkGetters(const UserDefaults& defaults, const plist::Dictionary& values) {
  for (const auto& [key, value] : values) {
    if (defaults.object(key) != value) std::abort();
    if (defaults.boolean(key).has_value() != (value.as<bool>() != nullptr)) std::abort();
    if (defaults.string(key).has_value() != (value.as<std::string>() != nullptr)) std::abort();
    if (defaults.data(key).has_value() != (value.as<quillet::platform::Bytes>() != nullptr)) std::abort();
    if (defaults.array(key).has_value() != (value.as<plist::Array>() != nullptr)) std::abort();
    if (defaults.dictionary(key).has_value() != (value.as<plist::Dictionary>() != nullptr)) std::abort();
    (void)defaults.integer(key);
    (void)defaults.real(key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Preferences preferences;
  if (size > 1024 * 1024) return 0;
  const fs::path& folder = preferences.reset();
  {
    std::ofstream file(folder / (std::string(kDomain) + ".plist"), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  UserDefaults defaults(kDomain, folder);
  const bool readable = defaults.synchronize();
  const plist::Dictionary values = defaults.dictionaryRepresentation();
  if (!readable && !values.empty()) std::abort();
  checkGetters(defaults, values);

  defaults.set(kChangedKey, plist::Value(std::string("changed")));
  plist::Dictionary expected = readable ? values : plist::Dictionary{};
  expected[kChangedKey] = plist::Value(std::string("changed"));
  if (defaults.dictionaryRepresentation() != expected) std::abort();

  UserDefaults again(kDomain, folder);
  if (!again.synchronize() || again.dictionaryRepresentation() != expected) std::abort();
  checkGetters(again, expected);
  // A damaged file is kept aside under a second name before anything replaces it.
  bool keptAside = false;
  for (const auto& entry : fs::directory_iterator(folder))
    keptAside |= entry.path().filename().string().starts_with(std::string(kDomain) + ".plist.unreadable-");
  if (keptAside == readable) std::abort();
  return 0;
}
