/*
 * Decides from a bundle's path and write permission whether it is protected, and turns down icon
 * changes. Apply and restore read only their completion: it supplies the operation description,
 * unavailableError builds the error from it, and the same completion receives that error before
 * the call returns. The queue is created with the object and handed out by reference, so that
 * reference is valid only while the object lives; no method here puts work on it.
 */
#include "finder/SystemIconServiceStandIn.h"

#include <algorithm>
#include <unistd.h>

#include "rules/IconTargetClassifier.h"

namespace quillet::finder {

SystemIconServiceStandIn::SystemIconServiceStandIn(platform::Paths paths)
    : paths_(std::move(paths)), queue_(std::make_unique<platform::DispatchQueue>("orvex.Quillet.system-icons")) {}

platform::DispatchQueue& SystemIconServiceStandIn::systemIconsQueue() { return *queue_; }

bool SystemIconServiceStandIn::isSavedOverrideActive(const std::string&) { return false; }

bool SystemIconServiceStandIn::isProtectedApplicationBundle(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  // Lower-casing lets "Foo.APP" pass as an application; the unsigned char parameter keeps bytes
  // above 127 from reaching tolower as negative values, which is undefined.
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  if (extension != ".app") return false;
  const std::string standardized = rules::standardizedPath(path);
  // Both sides of each comparison go through standardizedPath, and the fixed locations also
  // through paths_, so they match below a different system root.
  const auto mapped = [&](const char* mac) { return rules::standardizedPath(paths_.resolve(mac).string()); };
  if (standardized == mapped("/Applications/Safari.app")) return true;
  for (const char* prefix : {"/System/Applications", "/System/Library/CoreServices", "/System/Cryptexes",
                             "/System/Volumes/Preboot/Cryptexes"}) {
    // The added "/" limits the match to entries inside the folder: "/System/ApplicationsOld/A.app"
    // does not match "/System/Applications".
    if (standardized.starts_with(mapped(prefix) + "/")) return true;
  }
  // access also fails for a path that does not exist, so a missing bundle outside the listed
  // locations counts as protected.
  return ::access(standardized.c_str(), W_OK) != 0;
}

platform::Error SystemIconServiceStandIn::unavailableError(const std::string& operationDescription) {
  platform::Error error;
  error.domain = kSystemIconsErrorDomain;
  error.code = 1;
  error.description = operationDescription + " did not complete: application icons are not available yet.";
  error.userInfo[platform::kLocalizedDescriptionKey] = error.description;
  return error;
}

void SystemIconServiceStandIn::applyApplicationIcon(const std::string&, bool, std::shared_ptr<SystemIconBoolCompletion> completion,
                                                    const std::string&, const std::optional<platform::Bytes>&,
                                                    const std::optional<std::string>&, const std::string&,
                                                    const SystemIconRefreshDisposition&, bool) {
  completion->complete(SystemIconBoolCompletion::Result(unavailableError(completion->operationDescription())));
}

void SystemIconServiceStandIn::restoreApplicationIcon(bool, std::shared_ptr<SystemIconBoolCompletion> completion,
                                                      const std::string&, const std::string&, bool,
                                                      std::shared_ptr<SystemIconRefreshBatch>) {
  completion->complete(SystemIconBoolCompletion::Result(unavailableError(completion->operationDescription())));
}

}  // namespace quillet::finder
