/*
 * Decides whether the application and its packaged helper are in a state in which the helper may
 * be used: right location, files present, daemon enabled, signatures valid. helperStatus and
 * isHelperEnabled answer with a value, validateInstallation throws the matching failure, and all
 * three reach the signature check through validateCodeSignatures. Two stores of earlier successes
 * spare repeated checks: signingCache_ is asked by file identities alone, the request memo by
 * identities and the current time. The collaborators come from an environment, which live() builds
 * for the shared manager and the constructor completes with plain defaults.
 */
#include "systemicons/helperclient/PrivilegedHelperManager.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "contract/CodeSigningIdentity.h"
#include "contract/ContractSettings.h"
#include "contract/HelperFingerprint.h"
#include "platform/Crypto.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "platform/XpcPeerCheck.h"
#include "systemicons/helperclient/ApplicationFinderLayerMutationExecutor.h"
#include "systemicons/helperclient/ApplicationPathText.h"
#include "systemicons/helperclient/PrivilegedHelperInstallGroupCommit.h"

namespace quillet::systemicons {

namespace fs = std::filesystem;
namespace xpc = platform::xpc;

namespace {

// Kept as lists of components so that helperApplicationPath can compare whole names:
// "ApplicationsOld" is not taken for "Applications".
const std::vector<std::vector<std::string>>& macApplicationFolders() {
  static const std::vector<std::vector<std::string>> folders = {
      {"Applications"},
      {"System", "Applications"},
      {"System", "Library", "CoreServices"},
      {"System", "Cryptexes", "App", "System", "Applications"},
      {"System", "Volumes", "Preboot", "Cryptexes", "App", "System", "Applications"},
  };
  return folders;
}

// The plain forms of the roles an environment leaves out.
class ProcessMonotonicClock final : public HelperClock {
 public:
  double monotonicNow() override { return monotonicSeconds(); }
  double wallNow() override { return monotonicSeconds(); }
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

class ProcessFirstThread final : public MainThreadAccess {
 public:
  // On Linux the thread id of a process's first thread equals the process id.
  bool isMainThread() override { return ::gettid() == ::getpid(); }
  // Runs the body at once on the calling thread, whichever that is; there is no hand-over to the
  // first thread.
  void runOnMainThread(const std::function<void()>& body) override { body(); }
};

class SilentHostSystem final : public HelperHostSystem {
 public:
  std::optional<std::string> bootSession() override { return std::nullopt; }
  void runTool(const std::string&, const std::vector<std::string>&) override {}
};

// Fills only the four roles tested here. A missing serviceManager stays null, which daemonService
// handles, but codeSigning has to be supplied because validateSignaturesOnce dereferences it.
PrivilegedHelperEnvironment withProcessDefaults(PrivilegedHelperEnvironment environment) {
  if (!environment.clock) environment.clock = std::make_shared<ProcessMonotonicClock>();
  if (!environment.mainThread) environment.mainThread = std::make_shared<ProcessFirstThread>();
  if (!environment.hostSystem) environment.hostSystem = std::make_shared<SilentHostSystem>();
  if (!environment.finderLayerEnvironment) {
    environment.finderLayerEnvironment = ApplicationFinderLayerMutationExecutor::defaultEnvironment();
  }
  return environment;
}

}  // namespace

// Puts each item's length, as eight bytes with the highest first, before its text, so the borders
// between items count: {"ab", "c"} and {"a", "bc"} give different messages although the joined
// text is the same. A length of 258 is written as six zero bytes, then 1 and 2.
std::string fingerprintDigest(const std::vector<std::string>& items) {
  platform::Bytes message;
  for (const auto& item : items) {
    const std::uint64_t length = item.size();
    for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<std::uint8_t>(length >> shift));
    message.insert(message.end(), item.begin(), item.end());
  }
  return contract::sha256HexDigest(message);
}

fs::path PrivilegedHelperEnvironment::helperExecutable() const {
  return bundleURL / "Contents" / "Library" / "HelperTools" / "QuilletHelper";
}

fs::path PrivilegedHelperEnvironment::launchDaemonPlist() const {
  return bundleURL / "Contents" / "Library" / "LaunchDaemons" / kHelperLaunchDaemonPlistName;
}

fs::path PrivilegedHelperEnvironment::codeResources() const {
  return bundleURL / "Contents" / "_CodeSignature" / "CodeResources";
}

PrivilegedHelperEnvironment PrivilegedHelperEnvironment::live() {
  PrivilegedHelperEnvironment environment;
  const auto paths = platform::Paths::fromEnvironment();
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  environment.applicationExecutable = executable;
  const auto info = platform::MainBundle::info();
  // Without a bundle path the bundle is taken to be three levels above the executable:
  // /Applications/Quillet.app/Contents/MacOS/Quillet gives /Applications/Quillet.app.
  environment.bundleURL = info.bundlePath ? *info.bundlePath : executable.parent_path().parent_path().parent_path();
  environment.installLocation = applicationInstallLocation();
  environment.supportedApplicationFolders = macApplicationFolders();
  for (const char* folder : {"/Applications", "/System/Applications", "/System/Library/CoreServices",
                             "/System/Cryptexes/App/System/Applications",
                             "/System/Volumes/Preboot/Cryptexes/App/System/Applications"}) {
    const auto mapped = pathComponents(standardizedPath(paths.resolve(folder)));
    // A folder that maps to itself is already in the list from macApplicationFolders, so only a
    // differing form is added.
    if (mapped != pathComponents(folder)) environment.supportedApplicationFolders.push_back(mapped);
  }
  environment.codeSigning = std::make_shared<const platform::codesign::CodeSigning>(
      platform::codesign::Settings::fromEnvironment(paths));
  environment.defaults =
      std::make_shared<platform::UserDefaults>(platform::MainBundle::identifierOrFallback(), paths.userPreferences());
  // Has to follow the assignments of bundleURL and codeSigning: both are passed here, and
  // helperExecutable() is derived from bundleURL.
  environment.serviceManager = serviceManagementHelperServices(paths, environment.bundleURL, environment.codeSigning,
                                                               environment.helperExecutable());
  environment.clock = liveHelperClock();
  environment.mainThread = liveMainThreadAccess();
  environment.hostSystem = liveHelperHostSystem();
  environment.finderLayerEnvironment = ApplicationFinderLayerMutationExecutor::defaultEnvironment();
  const std::string subsystem = platform::MainBundle::identifierOrFallback();
  environment.iconsLog = platform::Logger(subsystem, "icons");
  environment.timingLog = platform::Logger(subsystem, "timing");
  return environment;
}

PrivilegedHelperManager& PrivilegedHelperManager::shared() {
  static const std::shared_ptr<PrivilegedHelperManager> manager = make(PrivilegedHelperEnvironment::live());
  return *manager;
}

std::shared_ptr<PrivilegedHelperManager> PrivilegedHelperManager::make(PrivilegedHelperEnvironment environment) {
  return std::shared_ptr<PrivilegedHelperManager>(new PrivilegedHelperManager(std::move(environment)));
}

// The memo's clock is read from environment_ after the defaults are filled in, so environment_ has
// to be declared before helperDerivedMemo_ in the class; members are initialised in declaration
// order.
PrivilegedHelperManager::PrivilegedHelperManager(PrivilegedHelperEnvironment environment)
    : environment_(withProcessDefaults(std::move(environment))),
      installGroupCommit_(std::make_unique<PrivilegedHelperInstallGroupCommit>()),
      helperDerivedMemo_([clock = environment_.clock] { return clock->monotonicNow(); }) {}

// Defined here because the unique_ptr needs the complete PrivilegedHelperInstallGroupCommit type
// to delete it.
PrivilegedHelperManager::~PrivilegedHelperManager() = default;

// ---- Installation check ----

bool PrivilegedHelperManager::isApplicationAtInstallLocation(const fs::path& bundleURL, const fs::path& installURL) {
  if (!bundleURL.is_absolute() || !installURL.is_absolute()) return false;
  if (standardizedPath(bundleURL) != standardizedPath(installURL)) return false;
  std::error_code error;
  // The text of the path matched, but a link could still lead elsewhere. If
  // /Applications/Quillet.app links to /Volumes/Work/Quillet.app, the resolved path differs and
  // the answer is false.
  const fs::path resolved = fs::weakly_canonical(bundleURL, error);
  if (error) return false;
  return standardizedPath(resolved) == standardizedPath(installURL);
}

bool PrivilegedHelperManager::isApplicationAtInstallLocation() const {
  return isApplicationAtInstallLocation(environment_.bundleURL, environment_.installLocation);
}

bool PrivilegedHelperManager::packagedHelperIsPresent() const {
  const fs::path helper = environment_.helperExecutable();
  struct stat info {};
  // stat follows links, so a link to an executable regular file passes while a directory does not.
  // For the plist below, existence is enough.
  if (::stat(helper.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(helper.c_str(), X_OK) != 0) {
    return false;
  }
  std::error_code error;
  return fs::exists(environment_.launchDaemonPlist(), error);
}

std::shared_ptr<HelperDaemonService> PrivilegedHelperManager::daemonService() const {
  return environment_.serviceManager ? environment_.serviceManager->daemonService() : nullptr;
}

int PrivilegedHelperManager::serviceStatus() const {
  const auto service = daemonService();
  return service ? service->status() : daemon_status::notFound;
}

// Location and files are checked before the service is asked, so a misplaced copy reads as
// notFound whatever the daemon's state. An enabled daemon whose signatures fail also reads as
// notFound, and a status not listed here as notRegistered.
SetupGuideHelperStatus PrivilegedHelperManager::helperStatus() {
  if (!isApplicationAtInstallLocation() || !packagedHelperIsPresent()) return SetupGuideHelperStatus::notFound;
  switch (serviceStatus()) {
    case daemon_status::enabled:
      return isHelperEnabled() ? SetupGuideHelperStatus::enabled : SetupGuideHelperStatus::notFound;
    case daemon_status::requiresApproval:
      return SetupGuideHelperStatus::requiresApproval;
    case daemon_status::notFound:
      return SetupGuideHelperStatus::notFound;
    default:
      return SetupGuideHelperStatus::notRegistered;
  }
}

std::optional<PrivilegedServiceSigningCache::Key> PrivilegedHelperManager::signingCacheKey() const {
  return fileIdentities({environment_.applicationExecutable, environment_.helperExecutable()});
}

// Covers CodeResources besides the two files of signingCacheKey, so the memo's key also depends on
// the bundle's signature resources.
std::optional<PrivilegedRequestSigningMemo::Key> PrivilegedHelperManager::requestSigningMemoKey() const {
  return fileIdentities(
      {environment_.applicationExecutable, environment_.codeResources(), environment_.helperExecutable()});
}

std::optional<PrivilegedHelperDerivedMemo::Key> PrivilegedHelperManager::derivedMemoKey() const {
  return fileIdentities({environment_.helperExecutable(), environment_.launchDaemonPlist()});
}

bool PrivilegedHelperManager::isHelperEnabled() {
  if (!isApplicationAtInstallLocation()) return false;
  if (serviceStatus() != daemon_status::enabled) return false;
  if (!packagedHelperIsPresent()) return false;
  // Taken before the validation, so if a file is replaced meanwhile, the success is stored under
  // the old identities and not credited to the new file. Without a key nothing is cached and the
  // signatures are validated on every call.
  const auto key = signingCacheKey();
  if (key && signingCache_.matches(key)) return true;
  try {
    validateCodeSignatures();
  } catch (const platform::ErrorException&) {
    // A failure is not stored, so the next call validates again.
    return false;
  }
  if (key) signingCache_.store(key);
  return true;
}

void PrivilegedHelperManager::validateInstallation() {
  // The order decides which failure the user sees: a misplaced copy without a helper is told to
  // move, not to reinstall.
  if (!isApplicationAtInstallLocation()) throwPrivilegedHelperFailure(PrivilegedHelperFailure::notInApplicationsFolder());
  if (!packagedHelperIsPresent()) throwPrivilegedHelperFailure(PrivilegedHelperFailure::helperMissing());
  validateCodeSignatures();
}

void PrivilegedHelperManager::validateSignaturesOnce() {
  contract::validateApplicationAndHelperIdentities(*environment_.codeSigning, environment_.bundleURL,
                                                   environment_.helperExecutable());
}

void PrivilegedHelperManager::validateCodeSignatures() {
  const auto key = requestSigningMemoKey();
  if (key && privilegedRequestSigningMemo_.isFresh(key, environment_.clock->monotonicNow())) return;
  // Throws on both paths, so nothing after a call to it runs. The cast picks out the
  // missing-certificate case, which has its own sentence; any other exception becomes
  // invalidCodeSignature with its text as detail.
  auto mapAndThrow = [](const std::exception& failure) {
    if (const auto* signing = dynamic_cast<const contract::KavroPrivilegedServiceSigningError*>(&failure)) {
      if (signing->kind() == contract::KavroPrivilegedServiceSigningError::Case::certificateRequired) {
        throwPrivilegedHelperFailure(PrivilegedHelperFailure::teamSigningRequired());
      }
    }
    throwPrivilegedHelperFailure(PrivilegedHelperFailure::invalidCodeSignature(failure.what()));
  };
  try {
    validateSignaturesOnce();
  } catch (const contract::KavroPrivilegedServiceSigningError& failure) {
    // A signing error is a verdict on the signature, so it is reported without the retry that
    // other exceptions get.
    mapAndThrow(failure);
  } catch (const std::exception& failure) {
    // The main thread gets the failure at once, because the retry would block it for the 0.15
    // seconds of sleep and a second validation.
    if (environment_.mainThread->isMainThread()) mapAndThrow(failure);
    environment_.iconsLog.error("Validating Quillet's code signature failed, retrying once: {}",
                                {platform::pub(std::string(failure.what()))});
    environment_.clock->sleep(0.15);
    try {
      validateSignaturesOnce();
    } catch (const std::exception& second) {
      mapAndThrow(second);
    }
  }
  // Reached only after a success. The time is read again here, so the validation and a possible
  // retry do not use up the memo's fresh period.
  if (key) privilegedRequestSigningMemo_.store(key, environment_.clock->monotonicNow());
}

// Returns the resolved path of an application the helper may be asked about, or an empty string
// for any refusal. /Applications/Tools/Foo.app passes; /Applications/.old/Foo.app fails on the
// hidden folder, and /Applications/Foo.app/Contents/Bar.app because it lies inside another
// application.
std::string PrivilegedHelperManager::helperApplicationPath(const std::optional<fs::path>& applicationURL) const {
  if (!applicationURL || applicationURL->empty()) return "";
  const std::string p = resolvedStandardizedPath(*applicationURL);
  const auto components = pathComponents(p);
  if (components.empty() || !endsWithAppExtension(components.back())) return "";
  const std::vector<std::string>* folder = nullptr;
  for (const auto& candidate : environment_.supportedApplicationFolders) {
    // The strict comparison of sizes demands at least one component below the folder, so the
    // folder itself does not match, and it keeps std::equal within the components.
    if (candidate.size() < components.size() && std::equal(candidate.begin(), candidate.end(), components.begin())) {
      folder = &candidate;
      break;
    }
  }
  if (!folder) return "";
  for (std::size_t i = folder->size(); i < components.size(); ++i) {
    if (components[i].starts_with(".")) return "";
    // The last component is exempt, since it has to carry the extension; the same extension any
    // earlier means a nested application.
    if (i + 1 < components.size() && endsWithAppExtension(components[i])) return "";
  }
  return p;
}

}  // namespace quillet::systemicons
