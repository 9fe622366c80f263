/*
 * Declares a store, the applier it shares, and two free functions whose signatures fit the
 * applier's apply and recovery closures. An applier starts with default values, has its public
 * fields assigned, and then reaches the store through a shared pointer. The store's pointers are
 * const but the applier behind them is not, so a later change to its fields is seen by every
 * holder.
 */
#pragma once
// Stands in for the appearance store and reconciliation subsystem: the applier that the composition root builds
// field by field with its closures, the two application-icon operations behind them, and the store (which
// loads nothing here).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/stand_ins/Common.h"

namespace quillet::library {
// A forward declaration is enough because the type appears only inside shared_ptr; code that uses
// its members needs the full definition.
class IconStorage;
}
namespace quillet::rules {
class AppearancePersistence;
class LocalIconTargetScanner;
}  // namespace quillet::rules

namespace quillet::app::stand_ins {

using ApplicationIconApply =
    std::function<void(const std::filesystem::path& imageURL, const std::filesystem::path& applicationURL,
                       bool flag, const std::string& bundleIdentifier, RefreshDisposition, ErrorCompletion)>;
using ApplicationIconRestore = std::function<void(const std::filesystem::path& applicationURL,
                                                  const std::string& bundleIdentifier, bool flag,
                                                  RefreshDisposition, ErrorCompletion)>;
using ApplicationIconLegacyRecovery =
    std::function<void(const std::filesystem::path& applicationURL, const std::string& bundleIdentifier,
                       const std::vector<std::filesystem::path>& candidateImageURLs, ErrorCompletion)>;

// Fits ApplicationIconApply, so it can be assigned to applicationIconApply without a wrapper. The
// outcome arrives only through completion.
void applyApplicationIconWithIconManager(const std::filesystem::path& imageURL,
                                         const std::filesystem::path& applicationURL, bool flag,
                                         const std::string& bundleIdentifier, RefreshDisposition refresh,
                                         ErrorCompletion completion);
// Fits ApplicationIconLegacyRecovery, which has no flag and no refresh disposition.
void recoverLegacyApplicationIcon(const std::filesystem::path& applicationURL, const std::string& bundleIdentifier,
                                  const std::vector<std::filesystem::path>& candidateImageURLs,
                                  ErrorCompletion completion);

class AppearanceIconApplier final {
 public:
  AppearanceIconApplier();

  std::shared_ptr<library::IconStorage> iconStorage;
  std::filesystem::path appearanceDirectory;
  int reconciliationBatchDepth = 0;
  std::map<std::string, bool> changedItemsByPath;
  // Null until assigned, so test it before use.
  std::shared_ptr<finder::SystemIconRefreshBatch> systemRefreshBatch;
  bool allowsPrivilegedHelperRegistration = false;
  // This closure and the others here start empty, and calling an empty std::function throws
  // std::bad_function_call: assign them before the applier is used.
  ApplicationIconApply applicationIconApply;
  ApplicationIconRestore applicationIconRestore;
  ApplicationIconLegacyRecovery applicationIconLegacyRecovery;
  std::function<bool()> isPrivilegedHelperEnabled;
  // An absent result differs from an empty string; check it before reading the value.
  std::function<std::optional<std::string>()> indexEpoch;
  std::set<std::string> applicationsAhead;
  bool isApplyAheadEnabled = true;
};

// The const members rule out assignment to an existing store; a copy shares the same three
// objects.
class AppearanceStore final {
 public:
  AppearanceStore(std::shared_ptr<rules::AppearancePersistence> persistence,
                  std::shared_ptr<rules::LocalIconTargetScanner> scanner,
                  std::shared_ptr<AppearanceIconApplier> applier);

  const std::shared_ptr<rules::AppearancePersistence> persistence;
  const std::shared_ptr<rules::LocalIconTargetScanner> scanner;
  const std::shared_ptr<AppearanceIconApplier> applier;
};

}  // namespace quillet::app::stand_ins
