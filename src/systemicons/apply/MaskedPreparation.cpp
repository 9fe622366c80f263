// Cache entry preparation while the application's Finder layer is masked: the entries must come from the
// application in its masked state, so the workspace is told first that the bundle changed, the generation is
// proved again, and only then is IconServices entered, between the marker's write and removal.
#include "platform/FileURL.h"
#include "rules/IconTargetClassifier.h"
#include "systemicons/apply/CacheEntryPreparation.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons::SystemIconService {

namespace {

// The application URL standardised as a file path (a text that is not a path or file URL stays as it is).
std::string standardizedApplicationPath(const std::string& applicationURL) {
  const std::optional<std::string> path = platform::filePathFromURLText(applicationURL);
  return path ? rules::standardizedPath(*path) : applicationURL;
}

}  // namespace

void prepareReapplyCacheEntries(const CacheEntryPreparationServices& services, const std::string& applicationURL,
                                const std::string& bundleIdentifier,
                                const std::string& expectedTargetGenerationIdentifier,
                                const std::string& operatingSystemVersion, const platform::Bytes& imageData,
                                const ReapplyCacheEntriesCompletion& completion) {
  const std::string standardized = standardizedApplicationPath(applicationURL);
  std::optional<platform::Error> changed;
  try {
    if (services.workspace) services.workspace->noteFileSystemChangedOnMainActor(standardized);
    if (services.generations->generationIdentifier(applicationURL, bundleIdentifier) !=
        expectedTargetGenerationIdentifier) {
      changed = targetApplicationChangedError(services.applicationName->displayName());
    }
  } catch (...) {
    changed = errorObject(std::current_exception());
  }
  if (changed) {
    completion(*changed);
    return;
  }

  CacheEntriesOrError rendered;
  const std::optional<platform::Error> markerError =
      runInsidePreparationMarker(*services.markerStore, bundleIdentifier, operatingSystemVersion, [&] {
        try {
          rendered = renderApplicationStoreUnits(services, imageData, applicationURL, bundleIdentifier);
        } catch (...) {
          rendered = errorObject(std::current_exception());
        }
      });
  if (markerError) {
    completion(*markerError);
    return;
  }
  completion(std::move(rendered));
}

void prepareReapplyCacheEntries(const std::string& applicationURL, const std::string& bundleIdentifier,
                                const std::string& expectedTargetGenerationIdentifier,
                                const std::string& operatingSystemVersion, const platform::Bytes& imageData,
                                const ReapplyCacheEntriesCompletion& completion) {
  static const CacheEntryPreparationServices services = CacheEntryPreparationServices::live();
  prepareReapplyCacheEntries(services, applicationURL, bundleIdentifier, expectedTargetGenerationIdentifier,
                             operatingSystemVersion, imageData, completion);
}

}  // namespace quillet::systemicons::SystemIconService
