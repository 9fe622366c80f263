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
#include "ToolArguments.h"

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
    const std::optional<quillet::tools::LegacyCleanupCommand> command = quillet::tools::parseLegacyCleanupArguments(args);
    if (!command) return usage();
    if (command->seedStore) return seedStore(command->storeDirectory, command->item);
    const std::set<std::string> targets(command->targets.begin(), command->targets.end());
    std::vector<legacy::AppearanceStoreConfiguration> stores;
    for (const auto& store : command->stores) stores.push_back({store.identifier, store.directory, persistenceFor(store.directory)});
    std::vector<legacy::HistoricalOwnershipEvidence> sources;
    if (!command->evidence.empty()) sources.push_back({command->evidence, command->targets});
    const legacy::LegacyFinderItemCleanupCoordinator coordinator(targets, sources, command->home, command->recovery,
                                                                 ::geteuid(), stores,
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
