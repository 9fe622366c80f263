// quillet-legacy-cleanup: runs the legacy Finder item clean-up once, as the maintenance mode does, for tests and
// diagnosis.
//
//   quillet-legacy-cleanup run --home <dir> --recovery <dir> [--store <identifier> <dir>]...
//                              [--evidence <source>] --target <path>...
//       cleans the targets (every target is given as evidence of <source> when --evidence is present) with the
//       workspace's custom-icon removal, and prints the entries and the transaction path as JSON.
//   quillet-legacy-cleanup seed-store <dir> <item>
//       records a legacy item override for the item in the appearance store of <dir>.
//
// Exit 0 when every entry is cleaned, alreadyClean or missing, 1 otherwise, 2 for a usage error. The
// workspace's side store comes from the application's settings (QUILLET_USER_LIBRARY).
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "legacy/LegacyFinderItemCleanupCoordinator.h"
#include "platform/Crypto.h"
#include "platform/Json.h"

namespace legacy = quillet::legacy;
namespace rules = quillet::rules;

namespace {

int usage() {
  std::cerr << "usage: quillet-legacy-cleanup run --home <dir> --recovery <dir> [--store <id> <dir>]... "
               "[--evidence <source>] --target <path>...\n"
               "       quillet-legacy-cleanup seed-store <dir> <item>\n";
  return 2;
}

std::shared_ptr<rules::AppearancePersistence> persistenceFor(const std::string& directory) {
  rules::AppearancePersistence::Options options;
  options.searchRoots = std::vector<std::string>{};
  return std::make_shared<rules::AppearancePersistence>(directory, options);
}

int seedStore(const std::string& directory, const std::string& item) {
  const legacy::CapturedItem captured = legacy::FinderItemSnapshotter{static_cast<std::uint32_t>(::geteuid())}.capture(item);
  const auto& id = captured.identity;
  const std::string sha = quillet::platform::sha256Hex(captured.path);
  auto persistence = persistenceFor(directory);
  rules::AppearanceSnapshot snapshot = persistence->load();
  snapshot.itemOverrides.push_back(rules::ItemIconOverride{
      rules::RuleTargetIdentity::fileSystem(id.device, id.inode, id.birthTimeSeconds, id.birthTimeNanoseconds, id.fileType),
      captured.path, rules::RuleIconReference::managedAsset("legacy-" + sha.substr(0, 20) + ".png", sha), rules::Date{1}});
  persistence->save(snapshot, snapshot.revision);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "seed-store") return seedStore(args[1], args[2]);
    if (args.empty() || args[0] != "run") return usage();
    std::string home, recovery, evidence;
    std::set<std::string> targets;
    std::vector<legacy::AppearanceStoreConfiguration> stores;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const auto value = [&]() -> const std::string& {
        if (i + 1 >= args.size()) throw std::invalid_argument(args[i]);
        return args[++i];
      };
      if (args[i] == "--home") home = value();
      else if (args[i] == "--recovery") recovery = value();
      else if (args[i] == "--evidence") evidence = value();
      else if (args[i] == "--target") targets.insert(value());
      else if (args[i] == "--store") {
        const std::string identifier = value();
        const std::string directory = value();
        stores.push_back({identifier, directory, persistenceFor(directory)});
      } else {
        return usage();
      }
    }
    if (home.empty() || recovery.empty() || targets.empty()) return usage();
    std::vector<legacy::HistoricalOwnershipEvidence> sources;
    if (!evidence.empty()) sources.push_back({evidence, std::vector<std::string>(targets.begin(), targets.end())});
    const legacy::LegacyFinderItemCleanupCoordinator coordinator(targets, sources, home, recovery, ::geteuid(), stores,
                                                                 legacy::removeDefaultIconWithWorkspace, {});
    const legacy::CleanupRunResult result = coordinator.run();
    nlohmann::json report{{"entries", nlohmann::json::array()}};
    bool done = true;
    for (const legacy::EntryResult& entry : result.entries) {
      report["entries"].push_back(legacy::toJSON(entry));
      done = done && (entry.status == legacy::EntryStatus::cleaned || entry.status == legacy::EntryStatus::alreadyClean ||
                      entry.status == legacy::EntryStatus::missing);
    }
    if (result.recoveryDirectoryPath) report["recoveryDirectoryPath"] = *result.recoveryDirectoryPath;
    std::cout << quillet::platform::json::encode(report, {.prettyPrinted = true, .escapeSlashes = false}) << "\n";
    return done ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}
