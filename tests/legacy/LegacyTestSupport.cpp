/*
 * Builds and undoes the on-disk state the legacy clean-up tests work on. The makers write a file
 * or folder with Finder-style extended attributes whose values vary with a seed. Shell tools act
 * as an independent peer for attributes and digests, so what the platform code wrote can be
 * checked by other means. Restoring a transaction parses its manifest, digests the whole directory
 * once into a per-thread map, then puts back attributes, icon files and appearance stores from
 * blobs checked against that map. The fixture ties these to one temporary directory.
 */
#include "LegacyTestSupport.h"

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/xattr.h>
#include <unistd.h>

#include "legacy/ItemFiles.h"
#include "platform/Json.h"
#include "platform/Xattr.h"

namespace quillet::legacy::testing {

namespace fs = std::filesystem;
using platform::Bytes;

// Because byte 0 stays set, clearing the flag in a value built here leaves it non-zero, so
// seamFinderRemoval rewrites the attribute instead of removing it.
Bytes finderInfo(std::uint8_t byte8, std::uint8_t byte9) {
  Bytes info(32, 0);
  info[0] = 'T';  // a file type, so the value is never all zero apart from the flags
  info[8] = byte8;
  info[9] = byte9;
  return info;
}

std::optional<std::string> runCommand(const std::string& command) {
  ::quillet::testsupport::ShellResult result = ::quillet::testsupport::runShell(command);
  // A command that succeeds silently yields an empty string, which callers can tell apart from the
  // nullopt of a failure.
  if (result.status != 0) return std::nullopt;
  return std::move(result.output);
}

namespace {
std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    // High nibble first: 0x5a gives '5' from 5, then 'a' from 10.
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}
}  // namespace

void setfattrHex(const std::string& path, const std::string& macName, const Bytes& value) {
  // The 0x prefix makes setfattr decode the digits to raw bytes, and -h acts on a symlink itself,
  // not its target.
  const std::string command = "setfattr -h -n " + shellQuote("user." + macName) + " -v 0x" + hex(value) + " " +
                              shellQuote(path);
  // A fatal assertion returns from this helper only; the calling test carries on unless it checks
  // for the failure.
  ASSERT_TRUE(runCommand(command).has_value()) << command;
}

std::optional<Bytes> getfattrValue(const std::string& path, const std::string& macName) {
  // With --only-values the output is the raw value without a name or added newline, so it can be
  // copied byte for byte. A missing attribute and any other getfattr failure both end as nullopt.
  const auto raw = runCommand("getfattr -h --only-values -n " + shellQuote("user." + macName) + " " + shellQuote(path) +
                              " 2>/dev/null");
  if (!raw) return std::nullopt;
  return Bytes(raw->begin(), raw->end());
}

std::string sha256sumOf(const fs::path& file) {
  const auto out = runCommand("sha256sum " + shellQuote(file.string()));
  return out ? out->substr(0, 64) : std::string();
}

std::map<std::string, std::string> sha256sumsOf(const fs::path& directory) {
  std::map<std::string, std::string> sums;
  // Changing directory first makes the listed names bare, which is how readBlob looks them up. The
  // glob passes over dot files, and one unreadable entry or a subdirectory fails the command and
  // leaves the map empty.
  const auto out = runCommand("cd " + shellQuote(directory.string()) + " && sha256sum -- *");
  if (!out) return sums;
  std::size_t start = 0;
  while (start < out->size()) {
    std::size_t end = out->find('\n', start);
    if (end == std::string::npos) end = out->size();
    const std::string line = out->substr(start, end - start);
    // A line is 64 hex digits, two separator characters, then the name from offset 66.
    if (line.size() > 66) sums[line.substr(66)] = line.substr(0, 64);
    start = end + 1;
  }
  return sums;
}

std::string makeLegacyFile(const fs::path& path, int seed) {
  std::ofstream(path) << "content " << seed;
  platform::xattr::set(path.string(), kFinderInfoName, finderInfo(kCustomIconBit | 0x01, static_cast<std::uint8_t>(seed)));
  // Length and fill both follow the seed: seed 3 gives 67 bytes of 0x03, so items with different
  // seeds have different forks.
  platform::xattr::set(path.string(), kResourceForkName, Bytes(64 + seed, static_cast<std::uint8_t>(seed)));
  platform::xattr::set(path.string(), "own.note", Bytes{'n', static_cast<std::uint8_t>('0' + seed % 10)});
  return path.string();
}

std::string makeLegacyFolder(const fs::path& path, int seed) {
  fs::create_directories(path);
  platform::xattr::set(path.string(), kFinderInfoName, finderInfo(kCustomIconBit));
  platform::xattr::set(path.string(), "own.tag", Bytes{'t', static_cast<std::uint8_t>(seed)});
  const fs::path carrier = path / kIconCarrierName;
  { std::ofstream created(carrier); }
  platform::xattr::set(carrier.string(), kFinderInfoName, finderInfo(kInvisibleBit));
  // The fork sits on the carrier, not the folder, so seamFinderRemoval on the folder finds no fork
  // there and leaves this file alone.
  platform::xattr::set(carrier.string(), kResourceForkName, Bytes(100 + seed, 0x5a));
  return path.string();
}

bool seamFinderRemoval(const std::string& path) {
  // Reads go straight to the platform layer, while each change and the fsync go through this
  // table, so a replaced call can make the removal fail at a chosen step.
  const EngineCalls& calls = engineCalls();
  // O_NOFOLLOW makes a symlink as the last path component fail here, before anything changes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  std::optional<Bytes> info = platform::xattr::get(fd, kFinderInfoName);
  if (info && info->size() == 32) {
    (*info)[8] &= static_cast<std::uint8_t>(~kCustomIconBit);
    const std::string name = platform::xattr::linuxName(kFinderInfoName);
    // A value left with no bits set is removed, not stored as 32 zero bytes.
    if (*info == Bytes(32, 0)) ok = calls.fremovexattr(fd, name.c_str()) == 0;
    else ok = calls.fsetxattr(fd, name.c_str(), info->data(), info->size()) == 0;
  }
  if (ok && platform::xattr::get(fd, kResourceForkName)) {
    ok = calls.fremovexattr(fd, platform::xattr::linuxName(kResourceForkName).c_str()) == 0;
  }
  // Reached with ok still true only if every earlier change succeeded; the descriptor is closed
  // either way.
  if (ok) ok = calls.fsync(fd) == 0;
  ::close(fd);
  return ok;
}

namespace {
// Must be filled by restoreFromTransaction before readBlob runs; a name not in it reads as an
// empty digest, which fails the comparison.
thread_local std::map<std::string, std::string> currentSums;

Bytes readBlob(const fs::path& transaction, const nlohmann::json& reference) {
  const fs::path file = transaction / reference.at("filename").get<std::string>();
  // Non-fatal checks: a mismatch is recorded, yet the bytes are still returned and restored.
  EXPECT_EQ(currentSums[file.filename().string()], reference.at("sha256").get<std::string>()) << file;
  std::ifstream in(file, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), reference.at("size").get<std::int64_t>()) << file;
  return bytes;
}

void putAttributes(const std::string& path, const nlohmann::json& archived, const fs::path& transaction) {
  std::map<std::string, Bytes> desired;
  // All blobs are read before the first attribute changes, so a malformed reference throws with
  // the item untouched.
  for (const auto& attribute : archived) desired[attribute.at("name")] = readBlob(transaction, attribute.at("blob"));
  for (const std::string& name : platform::xattr::list(path)) {
    // Names in these namespaces are kept even when the archive lacks them, since they belong to
    // the system rather than the item.
    if (name.starts_with("security.") || name.starts_with("system.") || name.starts_with("trusted.")) continue;
    if (!desired.count(name)) platform::xattr::remove(path, name);
  }
  for (const auto& [name, value] : desired) platform::xattr::set(path, name, value);
}
}  // namespace

void restoreFromTransaction(const fs::path& transaction) {
  std::ifstream in(transaction / "manifest.json");
  ASSERT_TRUE(in.good()) << "no manifest in " << transaction;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const nlohmann::json manifest = platform::json::parse(text);
  // One digest pass serves every blob below.
  currentSums = sha256sumsOf(transaction);
  for (const auto& item : manifest.at("items")) {
    const std::string path = item.at("path");
    putAttributes(path, item.at("xattrs"), transaction);
    const fs::path carrier = fs::path(path) / kIconCarrierName;
    if (item.contains("iconFile")) {
      const auto& icon = item.at("iconFile");
      const Bytes data = readBlob(transaction, icon.at("data"));
      { std::ofstream(carrier, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data.data()), data.size()); }
      fs::permissions(carrier, static_cast<fs::perms>(icon.at("identity").at("permissions").get<int>()));
      putAttributes(carrier.string(), icon.at("xattrs"), transaction);
    } else if (fs::is_directory(path)) {
      // No icon file was archived, so one present now was added later; removing an absent file is
      // no error.
      fs::remove(carrier);
    }
  }
  for (const auto& store : manifest.at("appearanceStores")) {
    const fs::path directory = store.at("directoryPath").get<std::string>();
    // Each copy is handled alone: an archived one is rewritten, and one without a key is deleted.
    for (const auto& [key, name] : {std::pair{"primaryData", "appearance-v1.json"}, std::pair{"backupData", "appearance-v1.backup.json"}}) {
      if (store.contains(key)) {
        const Bytes data = readBlob(transaction, store.at(key));
        std::ofstream(directory / name, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data.data()), data.size());
      } else {
        fs::remove(directory / name);
      }
    }
  }
}

void LegacyHomeTest::SetUp() {
  for (const char* name : {"Desktop", "Documents", "Downloads", "Applications"}) fs::create_directories(home() / name);
  // Without user attributes the fixtures cannot be built, so the test is skipped rather than
  // failed.
  if (!platform::xattr::isSupported(dir.str())) GTEST_SKIP() << "no user extended attributes under " << dir.str();
}

std::vector<fs::path> LegacyHomeTest::transactions() const {
  std::vector<fs::path> found;
  // The recovery directory may not exist yet, and iterating a missing one would throw.
  if (!fs::exists(recovery())) return found;
  for (const auto& entry : fs::directory_iterator(recovery())) {
    if (entry.path().filename().string().starts_with("legacy-finder-items-") && entry.is_directory()) found.push_back(entry.path());
  }
  return found;
}

LegacyFinderItemCleanupCoordinator LegacyHomeTest::coordinator(const std::vector<std::string>& paths,
                                                               std::vector<AppearanceStoreConfiguration> stores,
                                                               RemoveDefaultIcon remove, BeforeDefaultIconRemoval before,
                                                               bool evidence) const {
  std::vector<HistoricalOwnershipEvidence> sources;
  // With evidence false the coordinator gets the same paths but an empty source list.
  if (evidence) sources.push_back({"modifiedFolders", paths});
  return LegacyFinderItemCleanupCoordinator(std::set<std::string>(paths.begin(), paths.end()), std::move(sources),
                                            home(), recovery(), ::geteuid(), std::move(stores), std::move(remove),
                                            std::move(before));
}

}  // namespace quillet::legacy::testing
