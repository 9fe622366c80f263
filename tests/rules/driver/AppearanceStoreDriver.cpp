// Drives the appearance store from its own process, for the kill-at-every-point test:
//   appearance_store_driver setup  DIR   a fresh folder with one committed override (revision 1)
//   appearance_store_driver commit DIR   two more commits: an override (revision 2), then a ledger (revision 3)
//   appearance_store_driver verify DIR   a new store loads without error a state that is one of the three,
//                                        and a further commit succeeds (nothing left blocks the next run)
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "rules/AppearanceStore.h"

namespace {

using namespace quillet::rules;

class NoScanner final : public IconRuleTargetScanning {
 public:
  RuleScanResult scanTargets(const std::vector<RuleRoot>&, const RuleScanRequirements&) const override { return {}; }
  RuleScanResult resolveInstalledApplications(const std::set<std::string>&) const override { return {}; }
};

ItemIconOverride override(std::uint64_t inode, const char* icon) {
  return ItemIconOverride{RuleTargetIdentity::fileSystem(1, inode, 100, 0, 32768), "/f/" + std::to_string(inode),
                          RuleIconReference::libraryIcon(icon), Date{1000.0 * static_cast<double>(inode)}};
}

AppliedTargetRecord record() {
  AppliedTargetRecord r;
  r.targetIdentity = RuleTargetIdentity::fileSystem(1, 2, 100, 0, 32768);
  r.pathHint = "/f/2";
  r.targetKind.value = RuleTargetKind::File{std::nullopt, "txt"};
  r.source = ResolvedRuleSource{ResolvedRuleSource::ItemOverride{}};
  r.icon = RuleIconReference::libraryIcon("b");
  r.status = AppliedTargetStatus::active();
  r.updatedAt = Date{5};
  return r;
}

AppearanceStore makeStore(const std::filesystem::path& folder) {
  AppearancePersistence::Options options;
  options.searchRoots = std::vector<std::string>{"/Applications"};
  AppearanceStore::Options storeOptions;
  storeOptions.ownershipSearchRoots = options.searchRoots;
  storeOptions.logSubsystem = "orvex.Quillet";
  return AppearanceStore(std::make_shared<AppearancePersistence>(folder, options), std::make_shared<NoScanner>(), nullptr,
                         storeOptions);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

int verify(const std::filesystem::path& folder) {
  ::alarm(20);  // a lock left held would block the load for ever
  AppearanceStore store = makeStore(folder);
  if (store.loadError()) return fail("load failed: " + *store.loadError());
  const AppearanceSnapshot& s = store.snapshot();
  const std::vector<ItemIconOverride> one{override(1, "a")};
  const std::vector<ItemIconOverride> two{override(1, "a"), override(2, "b")};
  const bool valid = (s.revision == 1 && s.itemOverrides == one && s.appliedLedger.empty()) ||
                     (s.revision == 2 && s.itemOverrides == two && s.appliedLedger.empty()) ||
                     (s.revision == 3 && s.itemOverrides == two && s.appliedLedger == std::vector<AppliedTargetRecord>{record()});
  if (!valid) return fail("unexpected state at revision " + std::to_string(s.revision));
  const std::uint64_t loaded = s.revision;
  store.setItemOverride(override(3, "c"));
  if (store.snapshot().revision != loaded + 1) return fail("the next commit did not take");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: appearance_store_driver setup|commit|verify DIR");
  const std::string mode = argv[1];
  const std::filesystem::path folder = argv[2];
  try {
    if (mode == "setup") {
      std::filesystem::remove_all(folder);
      makeStore(folder).setItemOverride(override(1, "a"));
      return 0;
    }
    if (mode == "commit") {
      AppearanceStore store = makeStore(folder);
      store.setItemOverride(override(2, "b"));
      store.replaceAppliedLedger({record()}, std::nullopt);
      return 0;
    }
    if (mode == "verify") return verify(folder);
  } catch (const std::exception& error) {
    return fail(mode + " failed: " + error.what());
  }
  return fail("unknown mode " + mode);
}
