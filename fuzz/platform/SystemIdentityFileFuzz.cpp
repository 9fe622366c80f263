// The OS identity stand-in reads its settings from <system root>/etc/quillet-system-identity, a file of
// key=value lines that the administrator (or anything that can write below the root) makes. Any bytes there
// must give a settings table of trimmed keys and values without line feeds, and the identity built on it must
// answer every question (build text, account and group ids) without crashing.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "platform/SystemIdentity.h"

namespace fs = std::filesystem;
using quillet::platform::ConfiguredSystemIdentity;

namespace {

// A private system root with an etc folder, removed when the process ends.
class SystemRoot final {
 public:
  SystemRoot() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillet-fuzz-identity-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directory(root_ / "etc");
    // The environment wins over the file: the file alone is what this process reads.
    for (const char* variable : {"QUILLET_OS_BUILD", "QUILLET_ICONSERVICES_USER", "QUILLET_ICONSERVICES_UID",
                                 "QUILLET_ADMIN_GROUP", "QUILLET_ADMIN_GID"})
      ::unsetenv(variable);
  }
  ~SystemRoot() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

// Lines end at line feeds; spaces, tabs and carriage returns are trimmed from both ends of a key and a value.
bool trimmed(const std::string& text) {
  if (text.find('\n') != std::string::npos) return false;
  if (text.empty()) return true;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  return !space(text.front()) && !space(text.back());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SystemRoot root;
  if (size > 64 * 1024) return 0;
  {
    std::ofstream file(root.path() / "etc" / "quillet-system-identity", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto identity = ConfiguredSystemIdentity::fromSettings(root.path());
  for (const auto& [key, value] : identity->settings()) {
    if (!trimmed(key) || !trimmed(value) || key.find('=') != std::string::npos) std::abort();
  }
  const auto build = identity->sysctlString("kern.osversion");
  const std::string* text = std::get_if<std::string>(&build);
  if (text == nullptr || text->empty() || text->back() != '\0') std::abort();
  const auto other = identity->sysctlString("kern.hostname");
  if (!std::holds_alternative<int>(other) || std::get<int>(other) != ENOENT) std::abort();
  (void)identity->iconServicesUserID();
  (void)identity->adminGroupID();
  return 0;
}
