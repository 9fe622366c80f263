/*
 * Reaches the IconServices bridge through replaceable roles and puts guards around the calls.
 * Guarded work passes through performWithCrashMarker, which records a marker before the work and
 * removes it afterwards, so a marker still present tells a later run that the work did not finish.
 * The store-unit wrappers turn a missing bridge answer into an exception and hold a legacy answer
 * against the slots that were asked for. Creating the bridge queue installs the proof budget and
 * progress handler, so work that relies on them has to go through bridgeQueue. The marker store,
 * ledger and queues are created on first use and shared by the whole process.
 */
#include "systemicons/support/GuardedBridgeCalls.h"

#include <locale.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <future>
#include <set>

#include <QImage>

#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "platform/SystemIdentity.h"
#include "platform/UserDefaults.h"
#include "systemicons/support/LegacyRestoreImage.h"
#include "systemicons/support/ProofProgress.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons {

namespace {

using Bridge = iconservices::KavroIconServicesBridge;

// Runs the body on the main thread and waits for it (inline when already there).
QImage onMainThread(const std::function<QImage()>& body) {
  auto& main = platform::MainExecutor::shared();
  // Posting from the main thread and then waiting would block the very thread that has to run the
  // body, hence the inline call.
  if (main.isMainThread()) return body();
  std::promise<QImage> promise;
  auto future = promise.get_future();
  // Capturing by reference holds because future.get() keeps this frame alive until the value is
  // set. The main thread must be free to run posted work, or the wait does not end.
  main.post([&] { promise.set_value(body()); });
  return future.get();
}

}  // namespace

namespace {

// Keeps no state: each override forwards to a static function of the bridge. Separate instances
// therefore reach the same bridge, and a budget set through one is not tied to that instance.
class LiveIconServicesBridge final : public IconServicesBridge {
 public:
  std::optional<iconservices::StoreUnitRequest> replacementStoreUnits(const iconservices::BridgeImage* image,
                                                                      const std::optional<iconservices::BridgeURL>& url,
                                                                      const std::optional<std::string>& bundle,
                                                                      platform::Error* error) override {
    return Bridge::replacementStoreUnitsForImage(image, url, bundle, error);
  }
  std::optional<iconservices::StoreUnitRequest> legacyRestoreAuthorization(const iconservices::BridgeImage* image,
                                                                           const std::string& bundle,
                                                                           const nlohmann::json& storeUnitSlots,
                                                                           platform::Error* error) override {
    return Bridge::replacementStoreUnitsForLegacyRestoreAuthorizationForImage(image, bundle, storeUnitSlots, error);
  }
  bool prewarmOwnershipProof() override { return Bridge::prewarmOwnershipProof(); }
  void setOwnershipProofTimeBudget(double seconds) override { Bridge::setOwnershipProofTimeBudget(seconds); }
  void setOwnershipProofProgressHandler(iconservices::OwnershipProofProgressHandler handler) override {
    Bridge::setOwnershipProofProgressHandler(std::move(handler));
  }
};

// Holds only a reference, so the progress object must outlive this adapter and also any handler
// that shares ownership of the adapter.
class ModelOwnershipProofProgress final : public OwnershipProofProgressReport {
 public:
  explicit ModelOwnershipProofProgress(SystemIconOwnershipProofProgress& progress) : progress_(progress) {}
  void report(const std::string& stage, std::uint64_t completed, std::uint64_t total) override {
    // The unsigned counts are handed on as signed ones; values up to 2^63 - 1 pass unchanged.
    progress_.postUpdate(stage, static_cast<std::int64_t>(completed), static_cast<std::int64_t>(total));
  }
  void scheduleClear() override { progress_.scheduleClear(); }

 private:
  SystemIconOwnershipProofProgress& progress_;
};

class LiveLegacyImageNormalizer final : public LegacyImageNormalizer {
 public:
  QImage normalizeLegacyRecoveryImage(const QImage& image) override {
    return SystemIconService::rasterizeLegacyRestoreImage(image);
  }
};

}  // namespace

std::shared_ptr<IconServicesBridge> liveIconServicesBridge() { return std::make_shared<LiveIconServicesBridge>(); }
std::shared_ptr<OwnershipProofProgressReport> ownershipProofProgressOf(SystemIconOwnershipProofProgress& progress) {
  return std::make_shared<ModelOwnershipProofProgress>(progress);
}
std::shared_ptr<LegacyImageNormalizer> liveLegacyImageNormalizer() {
  return std::make_shared<LiveLegacyImageNormalizer>();
}

// Fills all three roles, so the null checks in the functions below matter only for a BridgeCalls
// put together in another way.
BridgeCalls BridgeCalls::live() {
  BridgeCalls calls;
  calls.bridge = liveIconServicesBridge();
  calls.progress = ownershipProofProgressOf(SystemIconOwnershipProofProgress::shared());
  calls.legacyImages = liveLegacyImageNormalizer();
  return calls;
}

namespace SystemIconService {

// Each part falls back by itself: release "0" when uname fails, the default build when the setting
// is not text or is empty. Markers are compared with this whole text, so changing its format makes
// readable markers recorded earlier count as belonging to another version.
std::string operatingSystemVersionString() {
  std::string release = "0";
  struct utsname name {};
  if (::uname(&name) == 0) release = name.release;
  std::string build;
  const auto identity = platform::ConfiguredSystemIdentity::fromSettings(platform::Paths::systemRootFromEnvironment());
  const auto value = identity->sysctlString("kern.osversion");
  // Cuts at the first zero byte; without one, find gives npos and substr keeps the whole text.
  // "A1\0" becomes "A1", and a lone zero byte becomes empty, so the fallback below applies.
  if (const auto* text = std::get_if<std::string>(&value)) build = text->substr(0, text->find('\0'));
  if (build.empty()) build = platform::defaultOperatingSystemBuild();
  return "Version " + release + " (Build " + build + ")";
}

// The store is built once, even when several threads ask at the same moment, and is never deleted,
// so the returned reference stays valid until the process ends.
const SystemIconReapplyMarkerStore& sharedReapplyMarkerStore() {
  static const SystemIconReapplyMarkerStore* store = [] {
    std::optional<std::filesystem::path> applicationSupport;
    std::shared_ptr<platform::UserDefaults> defaults;
    // The application support path is assigned before the defaults are opened, so it is kept if
    // only the defaults throw. Either way the store is still built with whatever was obtained.
    try {
      const platform::Paths paths = platform::Paths::fromEnvironment();
      applicationSupport = paths.userApplicationSupport();
      defaults = std::make_shared<platform::UserDefaults>(platform::MainBundle::identifierOrFallback(),
                                                          paths.userPreferences());
    } catch (const std::exception&) {
      // No user Library: the home directory's Library, and no legacy defaults.
    }
    return new SystemIconReapplyMarkerStore(
        SystemIconReapplyMarkerStore::defaultDirectoryURL(platform::MainBundle::identifier(), applicationSupport),
        defaults, SystemIconReapplyMarkerStore::kSystemIconLegacyKeyPrefix,
        SystemIconReapplyMarkerStore::kSystemIconMaximumMarkerBytes);
  }();
  return *store;
}

// Built once and never deleted, like the marker store. When the paths or defaults throw, the
// ledger gets a null defaults pointer instead of the exception reaching the caller.
const SystemIconVerifiedInstallLedger& sharedVerifiedInstallLedger() {
  static const SystemIconVerifiedInstallLedger* ledger = [] {
    std::shared_ptr<platform::UserDefaults> defaults;
    try {
      defaults = std::make_shared<platform::UserDefaults>(platform::MainBundle::identifierOrFallback(),
                                                          platform::Paths::fromEnvironment().userPreferences());
    } catch (const std::exception&) {
      // No user Library: the ledger holds nothing.
    }
    return new SystemIconVerifiedInstallLedger(defaults, SystemIconVerifiedInstallLedger::kDefaultKey);
  }();
  return *ledger;
}

void performWithCrashMarker(const SystemIconReapplyMarkerStore& store, const std::string& currentVersion,
                            const std::string& key, const std::optional<std::string>& relatedKey,
                            const std::function<void()>& operation) {
  // Both keys are checked before anything is written, so a skipped call leaves the store as it
  // was.
  std::vector<std::string> keys{key};
  if (relatedKey) keys.push_back(*relatedKey);
  for (const auto& each : keys) {
    const std::optional<std::string> marked = store.markedOperatingSystemVersion(each);
    // A marker from another version does not block: with current version "B", a marker "A" lets
    // the work run and "B" stops it. An unreadable marker blocks under every version, since it
    // cannot be shown to be from another one.
    if (marked && (*marked == currentVersion || *marked == SystemIconReapplyMarkerStore::kUnreadableMarkerPlaceholder)) {
      return;
    }
  }
  // The attempt must be stored before the operation starts, because a process that dies inside it
  // can record nothing afterwards. If storing fails, the operation is skipped, as an interruption
  // would leave no trace.
  try {
    store.recordInterruptedAttempt(key, currentVersion);
  } catch (...) {
    return;
  }
  if (operation) operation();
  // Reached only after the operation returns normally; one that throws or ends the process leaves
  // its marker in place.
  try {
    store.removeMarker(key);
  } catch (...) {
    // The guard never reports; a marker left behind counts one attempt.
  }
}

void performWithCrashMarker(const std::string& key, const std::optional<std::string>& relatedKey,
                            const std::function<void()>& operation) {
  performWithCrashMarker(sharedReapplyMarkerStore(), operatingSystemVersionString(), key, relatedKey, operation);
}

void prewarmOwnershipProofWithCrashMarker(const SystemIconReapplyMarkerStore& store, const std::string& currentVersion,
                                          const BridgeCalls& bridge, const std::string& key,
                                          const std::optional<std::string>& relatedKey, bool& result) {
  // The result is assigned only inside the guarded operation. When a marker causes a skip it keeps
  // the caller's value, so the caller must initialise it.
  performWithCrashMarker(store, currentVersion, key, relatedKey, [&] {
    result = bridge.bridge ? bridge.bridge->prewarmOwnershipProof() : false;
    // The proof reports its progress while it runs; the check is over now, whatever its answer.
    if (bridge.progress) bridge.progress->scheduleClear();
  });
}

void prewarmOwnershipProofWithCrashMarker(const std::string& key, const std::optional<std::string>& relatedKey,
                                          bool& result) {
  prewarmOwnershipProofWithCrashMarker(sharedReapplyMarkerStore(), operatingSystemVersionString(), BridgeCalls::live(),
                                       key, relatedKey, result);
}

bool reapplyMarkerMatchesSystemVersion(const std::optional<std::string>& markedVersion,
                                       const std::string& currentVersion) {
  // No marker matches no version. The test below is the same one performWithCrashMarker uses to
  // skip work, and the two must stay in step.
  if (!markedVersion) return false;
  return *markedVersion == currentVersion || *markedVersion == SystemIconReapplyMarkerStore::kUnreadableMarkerPlaceholder;
}

bool reapplyMarkerBelongsToOtherSystemVersion(const std::optional<std::string>& markedVersion,
                                              const std::string& currentVersion, bool explicitRequest) {
  // An explicit request overrides even a matching marker. Otherwise marker "A" under version "A"
  // gives false, while marker "A" under "B", or no marker, gives true.
  if (explicitRequest) return true;
  return !reapplyMarkerMatchesSystemVersion(markedVersion, currentVersion);
}

std::optional<double> parseOwnershipProofBudget(const char* text) {
  if (!text || *text == '\0') return std::nullopt;
  // strtod_l skips leading white space by itself, so it has to be refused here: "2.5" parses, "
  // 2.5" does not.
  switch (*text) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return std::nullopt;
    default:
      break;
  }
  // With the process locale, a decimal comma setting would stop "2.5" at the point. The locale
  // object is created once and reused by later calls.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  const double value = ::strtod_l(text, &end, cLocale);
  // The first test catches text without a number, the second anything left over: "abc" and "2.5s"
  // both give none. Overflow is not refused, so "1e999" gives infinity.
  if (end == text || *end != '\0') return std::nullopt;
  return value;
}

void configureOwnershipProofBudget(const BridgeCalls& bridge, const char* environmentValue) {
  const std::optional<double> seconds = parseOwnershipProofBudget(environmentValue);
  // NaN fails the comparison; infinity passes and the bridge ignores it.
  if (!bridge.bridge) return;
  // "30" sets 30 seconds; "0.5", "abc" and "nan" leave the bridge's budget untouched, and the
  // handler is still installed below.
  if (seconds && *seconds >= 1) bridge.bridge->setOwnershipProofTimeBudget(*seconds);
  iconservices::OwnershipProofProgressHandler handler;
  if (bridge.progress) {
    // The handler shares ownership of the progress, which therefore lives as long as the bridge
    // keeps the handler, beyond this call and its BridgeCalls.
    handler = [progress = bridge.progress](const std::string& stage, std::uint64_t completed, std::uint64_t total) {
      progress->report(stage, completed, total);
    };
  }
  bridge.bridge->setOwnershipProofProgressHandler(std::move(handler));
}

void configureOwnershipProofBudget() {
  // getenv returns null for an unset variable, which the parser treats as no budget.
  configureOwnershipProofBudget(BridgeCalls::live(), std::getenv(iconservices::kOwnershipProofBudgetEnvironmentVariable));
}

iconservices::StoreUnitRequest replacementStoreUnits(const BridgeCalls& bridge, const iconservices::BridgeImage& image,
                                                     const std::optional<iconservices::BridgeURL>& applicationURL,
                                                     const std::optional<std::string>& bundleIdentifier) {
  platform::Error error;
  std::optional<iconservices::StoreUnitRequest> units =
      bridge.bridge->replacementStoreUnits(&image, applicationURL, bundleIdentifier, &error);
  // Comes before the failure check so that progress shown during the call is cleared on failure
  // too.
  if (bridge.progress) bridge.progress->scheduleClear();
  if (!units) throw platform::ErrorException(error);
  return std::move(*units);
}

// Decodes the image, normalises it if asked, sends the slots to the bridge as JSON and accepts the
// answer only if it covers the same slots. The image and the slot list are checked first, so bad
// input throws before the bridge is called.
iconservices::StoreUnitRequest authorizeLegacyRestoreSlots(
    const BridgeCalls& bridge, platform::ByteView imageBytes, const std::string& bundleIdentifier,
    const std::vector<contract::QuilletIconCacheStoreUnitSlot>& storeUnitSlots, bool normalizeSourceImage) {
  QImage decoded;
  // Empty bytes leave a null QImage, so they take the same validity check as bytes that fail to
  // decode.
  if (!imageBytes.empty()) {
    decoded.loadFromData(reinterpret_cast<const uchar*>(imageBytes.data()), static_cast<int>(imageBytes.size()));
  }
  iconservices::BridgeImage image(decoded);
  if (!image.isValid()) throwError(kInvalidSavedOverrideImageMessage);
  // The rasteriser runs on the main thread while this thread waits, so the caller must not hold
  // anything the main thread needs.
  if (normalizeSourceImage && bridge.legacyImages) {
    const QImage source = image.bitmap;
    image = iconservices::BridgeImage(
        onMainThread([&] { return bridge.legacyImages->normalizeLegacyRecoveryImage(source); }));
  }
  if (storeUnitSlots.empty()) throwError(kNoLegacySlotsMessage);
  nlohmann::json dictionaries = nlohmann::json::array();
  // Collects the requested UUIDs for the comparison at the end. A repeated UUID counts once here,
  // although both its entries go to the bridge.
  std::set<std::string> slotUUIDs;
  for (const auto& slot : storeUnitSlots) {
    dictionaries.push_back(legacySlotDictionary(slot));
    slotUUIDs.insert(slot.uuid);
  }
  platform::Error error;
  std::optional<iconservices::StoreUnitRequest> units =
      bridge.bridge->legacyRestoreAuthorization(&image, bundleIdentifier, dictionaries, &error);
  if (bridge.progress) bridge.progress->scheduleClear();
  if (!units) throw platform::ErrorException(error);
  std::set<std::string> returned;
  for (const auto& [uuid, bytes] : *units) returned.insert(uuid);
  // Sets are compared, so order does not matter, but missing and extra slots both fail: for
  // requested A and B, an answer with only A or with A, B and C is refused.
  if (units->empty() || returned != slotUUIDs) throwError(kLegacySlotsNotReproducedMessage);
  return std::move(*units);
}

// The queue is never deleted, so work still queued while the process exits does not meet a
// destroyed queue.
platform::DispatchQueue& systemIconQueue() {
  static platform::DispatchQueue* queue = new platform::DispatchQueue("orvex.Quillet.system-icons");
  return *queue;
}

platform::DispatchQueue& prewarmQueue() {
  static platform::DispatchQueue* queue = new platform::DispatchQueue("orvex.Quillet.system-icons.prewarm");
  return *queue;
}

platform::DispatchQueue& bridgeQueue() {
  static platform::DispatchQueue* queue = [] {
    // Runs before the queue exists, so no work on it can start ahead of the budget and handler.
    // Threads asking at the same time wait for this initialiser to finish.
    configureOwnershipProofBudget();
    return new platform::DispatchQueue("orvex.Quillet.system-icons.bridge");
  }();
  return *queue;
}

void completeOnServiceQueue(std::optional<platform::Error> result,
                            std::function<void(std::optional<platform::Error>)> completion) {
  // Result and completion are moved into the queued work, so the caller need not keep either
  // alive. An empty completion is accepted and does nothing.
  systemIconQueue().async([result = std::move(result), completion = std::move(completion)] {
    if (completion) completion(result);
  });
}

void prewarmApplication(const std::string& bundleIdentifier, const std::optional<std::string>& applicationPath) {
  std::optional<iconservices::BridgeURL> url;
  if (applicationPath) url = iconservices::BridgeURL::file(*applicationPath);
  // For "com.example.app" the marker is written under "prewarm.com.example.app". A marker under
  // the bare identifier also stops the prewarm, but the prewarm neither writes nor removes that
  // one.
  performWithCrashMarker("prewarm." + bundleIdentifier, bundleIdentifier, [&] {
    iconservices::KavroIconServicesBridge::prewarmApplicationIconFamiliesForBundleIdentifier(bundleIdentifier, url);
  });
}

void schedulePrewarm(const std::string& bundleIdentifier, const std::optional<std::string>& applicationPath) {
  // Captures copies, since the caller's strings may be gone by the time the queue runs the work.
  prewarmQueue().async([bundleIdentifier, applicationPath] { prewarmApplication(bundleIdentifier, applicationPath); });
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
