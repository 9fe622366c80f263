/*
 * Runs two command-line cleanup modes, one for applications and one for other Finder items. Each
 * takes explicit targets from the arguments, loads ownership evidence from backup plists and
 * passes both to an engine that returns one status per entry. Those statuses then decide which
 * paths are pruned from the preferences, what the JSON report says and which exit status is
 * returned. Usage, location and evidence refusals come before the engine starts, and pruning has
 * to follow it because it depends on the results. ModeEnvironment carries the paths, user ID and
 * output functions through the whole run.
 */
#include "maintenance/LegacyCleanupModes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "library/DurableFiles.h"
#include "maintenance/MaintenanceArguments.h"
#include "platform/DurableDirectories.h"
#include "platform/Json.h"
#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"
#include "rules/IconTargetClassifier.h"

namespace quillet::maintenance {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Migration = legacy::LegacyFinderCustomIconMigration;

namespace {

constexpr const char* kWrongPath = "The evidence path is not a Quillet pre-prune plist.";
constexpr const char* kMissing = "The evidence plist is missing.";
constexpr const char* kUnsafe = "The evidence plist has unsafe ownership, permissions, or size.";
constexpr const char* kNotOpened = "The evidence plist could not be opened.";
constexpr const char* kChanged = "The evidence plist changed while it was opened.";
constexpr const char* kNotRead = "The evidence plist could not be read.";
constexpr const char* kMalformed = "The evidence plist is malformed.";

// Continues after short writes: if 4 of 10 bytes go out, the next call starts at offset 4 with 6
// left. A return of zero counts as failure, which keeps the loop from spinning without progress.
// Empty text succeeds without a system call.
bool writeAll(int fd, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    written += static_cast<std::size_t>(count);
  }
  return true;
}

// Log records of the engines go to the system log too, so that standard error keeps only the refusals.
class SyslogSink final : public platform::LogSink {
 public:
  void write(const platform::LogRecord& record) override {
    // The formatted line is passed to syslog as an argument of "%s", never as the format itself,
    // so percent signs in a record are printed as they are.
    const std::string line = platform::StderrLogSink::formatLine(record);
    ::syslog(LOG_NOTICE, "%s", line.c_str());
  }
};

std::string errorDescription(const std::exception& error) {
  // Platform exceptions carry a structured error whose description is preferred here; other
  // exceptions fall back to what().
  if (const auto* platformError = dynamic_cast<const platform::ErrorException*>(&error)) {
    return platformError->error().description;
  }
  return error.what();
}

}  // namespace

// Besides filling the environment this changes process-wide state: it opens the system log and
// replaces the Logger sink. Call it before engine code whose log records should reach the system
// log.
ModeEnvironment ModeEnvironment::live(std::vector<std::string> arguments) {
  ModeEnvironment environment;
  environment.arguments = std::move(arguments);
  try {
    environment.paths = platform::Paths::fromEnvironment();
    environment.home = platform::Paths::home();
  } catch (const platform::LocationUnavailable& error) {
    // Kept as a value instead of being thrown on, so that each mode can check its arguments first
    // and then refuse with its own message and exit status. While it is set, paths and home may be
    // unfilled and must not be used.
    environment.locationError = error.what();
  }
  environment.effectiveUserID = ::geteuid();
  environment.standardDefaultsDomain = platform::MainBundle::identifierOrFallback();
  environment.writeStandardOutput = [](std::string_view text) { return writeAll(STDOUT_FILENO, text); };
  environment.writeStandardError = [](std::string_view text) { (void)writeAll(STDERR_FILENO, text); };
  ::openlog("Quillet", LOG_PID, LOG_USER);
  platform::Logger::setSink(std::make_shared<SyslogSink>());
  environment.log = [](const std::string& line) { ::syslog(LOG_NOTICE, "%s", line.c_str()); };
  environment.removeDefaultIcon = legacy::removeDefaultIconWithWorkspace;
  return environment;
}

// ---- evidence ---------------------------------------------------------------------------------------------------

fs::path QuilletLegacyFinderEvidenceLoader::defaultRecoveryDirectory(const platform::Paths& paths) {
  // The same folder that persistLegacyCleanupReport writes to. Evidence has to lie directly in it,
  // so a change here must be made there as well.
  return paths.userApplicationSupport() / "Quillet" / "LegacyRecovery";
}

// Returns exactly size bytes or throws. The caller must have bounded size already, because the
// whole buffer is allocated up front.
platform::Bytes QuilletLegacyFinderEvidenceLoader::readEvidencePlist(int fd, std::size_t size) {
  platform::Bytes bytes(size);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t count = ::read(fd, bytes.data() + filled, size - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw EvidenceError(kNotRead, errno);
    // End of file before size bytes means the file shrank after it was measured; a partial plist
    // is refused instead of being parsed.
    if (count == 0) throw EvidenceError(kNotRead, errno);
    filled += static_cast<std::size_t>(count);
  }
  return bytes;
}

// Narrows down in steps: the form of the path, then the node found under that name, then the
// opened descriptor, then the content. Each later step relies on the earlier ones, and a refusal
// at any of them is an EvidenceError.
QuilletLegacyFinderEvidenceLoader::PathEvidence QuilletLegacyFinderEvidenceLoader::loadPathEvidence(
    const std::string& evidencePath, const fs::path& recoveryDirectory, std::uint32_t effectiveUserID,
    const std::string& key) {
  const std::string standard = rules::standardizedPath(evidencePath);
  const std::string directory = rules::standardizedPath(recoveryDirectory.string());
  // The path must be absolute and already in standard form; one that standardizedPath would change
  // is refused, not rewritten. The empty test comes first because front() is undefined on an empty
  // string.
  if (evidencePath.empty() || evidencePath.front() != '/' || standard != evidencePath) {
    throw EvidenceError(kWrongPath, EINVAL);
  }
  // A slash is certain to be found, since the path starts with one. For "/r/x.plist" it is at 2,
  // giving parent "/r" and name "x.plist". At index 0 the substring would be empty, hence the
  // explicit "/".
  const auto slash = standard.rfind('/');
  const std::string parent = slash == 0 ? "/" : standard.substr(0, slash);
  const std::string name = standard.substr(slash + 1);
  // Only direct children of the recovery directory qualify; a file in a subfolder has a different
  // parent and is refused.
  if (parent != directory) throw EvidenceError(kWrongPath, EINVAL);
  if (name.find("-before-legacy-defaults-prune-") == std::string::npos) throw EvidenceError(kWrongPath, EINVAL);
  // The extension is what follows the last dot, compared with case: "a.plist.bak" yields "bak" and
  // is refused, as is "a.PLIST".
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "plist") throw EvidenceError(kWrongPath, EINVAL);

  struct stat status {};
  legacy::NodeIdentity before;
  // lstat describes a symbolic link itself and not its target, so a link fails the regular-file
  // test below. The identity taken next is what the opened file is later compared with.
  if (::lstat(standard.c_str(), &status) != 0) throw EvidenceError(kMissing, errno);
  if (legacy::nodeIdentityAtPath(standard, before) != 0) throw EvidenceError(kMissing, errno);
  // The permission bits must be exactly 0600: 0640 is refused, and so is the stricter 0400. An
  // empty file is refused too, while one of exactly kMaximumEvidenceBytes passes.
  if (!S_ISREG(status.st_mode) || status.st_uid != effectiveUserID || (status.st_mode & 0777) != 0600 ||
      status.st_size < 1 || static_cast<std::uint64_t>(status.st_size) > kMaximumEvidenceBytes) {
    throw EvidenceError(kUnsafe, EINVAL);
  }
  int fd;
  do {
    // The name may have changed hands since lstat. O_NOFOLLOW refuses a link put in its place, and
    // O_NONBLOCK keeps the open from hanging if it has become a FIFO.
    fd = ::open(standard.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw EvidenceError(kNotOpened, errno);
  legacy::OwnedDescriptor file(fd);
  legacy::NodeIdentity opened;
  struct stat openedStatus {};
  // Ties the descriptor to the node examined above. Birth time is compared as well because an
  // inode number can be reused: a file deleted and recreated may match in device and inode but not
  // in creation time.
  if (legacy::nodeIdentityOfDescriptor(fd, opened) != 0 || ::fstat(fd, &openedStatus) != 0 ||
      opened.device != before.device || opened.inode != before.inode ||
      opened.birthTimeSeconds != before.birthTimeSeconds || opened.birthTimeNanoseconds != before.birthTimeNanoseconds) {
    throw EvidenceError(kChanged, EINVAL);
  }
  // The limit holds for what is read, not only for what lstat saw.
  if (!S_ISREG(openedStatus.st_mode) || openedStatus.st_size < 1 ||
      static_cast<std::uint64_t>(openedStatus.st_size) > kMaximumEvidenceBytes) {
    throw EvidenceError(kUnsafe, EINVAL);
  }
  // Sized from the descriptor's own status, not from the earlier lstat, so a file that grew or
  // shrank in between is read at its length when opened.
  const platform::Bytes bytes = readEvidencePlist(fd, static_cast<std::size_t>(openedStatus.st_size));
  platform::plist::Value root;
  try {
    root = platform::plist::parse(platform::ByteView(bytes), kMaximumEvidenceBytes);
  } catch (const std::exception&) {
    throw EvidenceError(kMalformed, EINVAL);
  }
  // One message serves a root that is not a dictionary, an absent key, a value that is not an
  // array, too many entries and an entry that is not a string.
  const std::string invalidList = "The evidence plist has an invalid " + key + " value.";
  const auto* dictionary = root.as<platform::plist::Dictionary>();
  if (dictionary == nullptr) throw EvidenceError(invalidList, EINVAL);
  const auto it = dictionary->find(key);
  if (it == dictionary->end()) throw EvidenceError(invalidList, EINVAL);
  const auto* array = it->second.as<platform::plist::Array>();
  // An empty array is accepted and yields evidence with no paths; an array of exactly
  // kMaximumEvidencePaths entries still passes.
  if (array == nullptr || array->size() > kMaximumEvidencePaths) throw EvidenceError(invalidList, EINVAL);
  PathEvidence evidence;
  // The label holds the bare file name without its directory, and travels with the paths into the
  // engine's ownership evidence.
  evidence.source = "backup:" + name;
  for (const auto& element : *array) {
    const auto* text = element.as<std::string>();
    // A single entry of another type rejects the whole file, so evidence is never taken in part.
    if (text == nullptr) throw EvidenceError(invalidList, EINVAL);
    evidence.paths.push_back(*text);
  }
  return evidence;
}

std::vector<QuilletLegacyFinderEvidenceLoader::PathEvidence> QuilletLegacyFinderEvidenceLoader::loadEvidence(
    const std::vector<std::string>& evidencePaths, const fs::path& recoveryDirectory, std::uint32_t effectiveUserID,
    const std::string& key) {
  std::vector<PathEvidence> loaded;
  // All or nothing: the first refused file throws and discards those already loaded. Input order
  // is kept, and no paths at all gives an empty list, so a run without evidence is allowed.
  for (const std::string& path : evidencePaths) {
    loaded.push_back(loadPathEvidence(path, recoveryDirectory, effectiveUserID, key));
  }
  return loaded;
}

// ---- report copy ------------------------------------------------------------------------------------------------

fs::path persistLegacyCleanupReport(platform::ByteView report, const std::string& name, const platform::Paths& paths,
                                    std::uint32_t effectiveUserID) {
  const fs::path support = paths.userApplicationSupport();
  // Each folder made here is synced in its parent, so that the report synced into it survives a power cut.
  platform::createDirectoriesDurably(support, 0777);
  const fs::path directory = support / "Quillet" / "LegacyRecovery";
  // Shared by three cases: the path is not a directory, it belongs to another user, or it was
  // replaced between the lstat and the open.
  const auto notOwned = [] {
    return std::system_error(EPERM, std::generic_category(),
                             "The legacy recovery directory is not owned by the current user.");
  };
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0) {
    // Only a missing folder leads to creation; any other lstat error is passed on. After creation
    // the status is read again, because the owner test and the comparison with the opened folder
    // both need it.
    if (errno != ENOENT) throw std::system_error(errno, std::generic_category());
    // Created private, with its missing "Quillet" parent.
    platform::createDirectoriesDurably(directory, 0700);
    if (::lstat(directory.c_str(), &status) != 0) throw std::system_error(errno, std::generic_category());
  }
  // Because the status comes from lstat, a symbolic link is refused here even when it points to a
  // directory of this user.
  if (!S_ISDIR(status.st_mode) || status.st_uid != effectiveUserID) throw notOwned();
  int fd;
  do {
    fd = ::open(directory.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // These errors mean the name stopped being a real directory after the check above, so they are
    // reported like a failed ownership check and not as a plain I/O error.
    if (errno == ELOOP || errno == ENOTDIR) throw notOwned();
    throw std::system_error(errno, std::generic_category(), directory.string());
  }
  legacy::OwnedDescriptor owned(fd);
  struct stat opened {};
  // Confirms that the opened folder is the one examined by name. From here on the report is
  // written and checked relative to fd, so renaming the folder cannot redirect it.
  if (::fstat(fd, &opened) != 0 || opened.st_dev != status.st_dev || opened.st_ino != status.st_ino ||
      opened.st_uid != effectiveUserID) {
    throw notOwned();
  }
  // The temporary file is made with mode 0600, so the report is never readable by others, not even briefly.
  library::writeFileAtomically(report, name, fd);
  struct stat written {};
  if (::fstatat(fd, name.c_str(), &written, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::system_error(errno, std::generic_category(), (directory / name).string());
  }
  // The mask 07777 includes the set-ID and sticky bits, so the mode must be 0600 with none of them
  // set. The chmod runs only when it differs, for example at 0644.
  if ((written.st_mode & 07777) != 0600 && ::fchmodat(fd, name.c_str(), 0600, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), (directory / name).string());
  }
  return directory / name;
}

// ---- reports ----------------------------------------------------------------------------------------------------

namespace {
std::string encodeReport(const json& report) {
  platform::json::EncodeOptions options;
  options.prettyPrinted = true;
  return platform::json::encode(report, options);
}
}  // namespace

std::string legacyFinderCleanupReportData(const std::vector<Migration::EntryResult>& entries) {
  json list = json::array();
  bool retryable = false;
  for (const auto& entry : entries) {
    json object{{"applicationPath", entry.applicationPath}, {"status", std::string(legacy::rawValue(entry.status))}};
    // Optional values are added only when present, so a reader of the report finds the key absent
    // instead of null.
    if (entry.recoveryManifestURL) object["recoveryManifestPath"] = entry.recoveryManifestURL->string();
    if (entry.detail) object["detail"] = *entry.detail;
    list.push_back(std::move(object));
    // The same two statuses decide the exit status in runLegacyFinderCleanupMode. Keep both places
    // in step, or the report and the exit status will disagree.
    retryable = retryable || entry.status == Migration::EntryStatus::requiresAppManagement ||
                entry.status == Migration::EntryStatus::failed;
  }
  return encodeReport(json{{"format", "orvex.Quillet.legacy-finder-cleanup-report"},
                           {"cleanedCount", legacy::countCleanedApplicationEntries(entries)},
                           {"requiresAppManagementCount", legacy::countRequiresAppManagementEntries(entries)},
                           {"hasRetryableFailures", retryable},
                           {"entries", std::move(list)}});
}

namespace {
// Decides three things at once: which paths are pruned, whether the report has failures and
// whether the item mode exits with success. A missing item counts as settled because nothing is
// left to clean there.
bool isSettledItem(legacy::EntryStatus status) {
  return status == legacy::EntryStatus::cleaned || status == legacy::EntryStatus::alreadyClean ||
         status == legacy::EntryStatus::missing;
}
}  // namespace

std::string legacyFinderItemCleanupReportData(const std::vector<legacy::EntryResult>& entries,
                                              const std::optional<std::string>& recoveryDirectoryPath) {
  json list = json::array();
  bool failures = false;
  for (const auto& entry : entries) {
    list.push_back(legacy::toJSON(entry));
    // Whatever is not settled counts as a failure, so a status added to the enum later is a
    // failure until isSettledItem lists it.
    failures = failures || !isSettledItem(entry.status);
  }
  json report{{"format", "orvex.Quillet.legacy-finder-item-cleanup-report"},
              {"cleanedCount", legacy::countCleanedItemEntries(entries)},
              {"alreadyCleanCount", legacy::countAlreadyCleanItemEntries(entries)},
              {"missingCount", legacy::countMissingItemEntries(entries)},
              {"hasFailures", failures},
              {"entries", std::move(list)}};
  if (recoveryDirectoryPath) report["recoveryDirectoryPath"] = *recoveryDirectoryPath;
  return encodeReport(report);
}

// ---- defaults ---------------------------------------------------------------------------------------------------

namespace {
// An absent key and an array holding a value that is not a string both read as an empty list,
// which pruneKey then treats like a stored empty array.
std::vector<std::string> stringList(const platform::UserDefaults& defaults, const std::string& key) {
  const auto array = defaults.array(key);
  std::vector<std::string> list;
  if (!array) return list;
  for (const auto& element : *array) {
    const auto* text = element.as<std::string>();
    if (text == nullptr) return {};
    list.push_back(*text);
  }
  return list;
}

void pruneKey(platform::UserDefaults& defaults, const std::string& key, const std::set<std::string>& settled) {
  std::vector<std::string> remaining = stringList(defaults, key);
  // Paths are compared as exact strings, so a stored spelling that differs from the entry's path
  // stays. With "/A" and "/B" stored and "/A" settled, "/B" is written back; with both settled the
  // key is removed.
  std::erase_if(remaining, [&](const std::string& path) { return settled.count(path) != 0; });
  if (remaining.empty()) {
    defaults.remove(key);
  } else {
    platform::plist::Array array(remaining.begin(), remaining.end());
    defaults.set(key, std::move(array));
  }
}
}  // namespace

void pruneLegacyModifiedAppsDefaults(const std::vector<Migration::EntryResult>& entries, platform::UserDefaults& defaults) {
  std::set<std::string> settled;
  for (const auto& entry : entries) {
    // Statuses that are not listed, among them failed and requiresAppManagement, leave the path in
    // the defaults so that it is still recorded for a later run.
    switch (entry.status) {
      case Migration::EntryStatus::cleaned:
      case Migration::EntryStatus::completedInterruptedCleanup:
      case Migration::EntryStatus::alreadyClean:
      case Migration::EntryStatus::alreadyCompleted: settled.insert(entry.applicationPath); break;
      default: break;
    }
  }
  // With nothing settled the defaults stay untouched. Without this return pruneKey would still
  // write the key back, or remove it when its list reads as empty.
  if (settled.empty()) return;
  pruneKey(defaults, "modifiedApps", settled);
}

void pruneLegacyModifiedFoldersDefaults(const std::vector<legacy::EntryResult>& entries,
                                        const std::vector<platform::UserDefaults*>& defaults) {
  std::set<std::string> settled;
  for (const auto& entry : entries) {
    if (isSettledItem(entry.status)) settled.insert(entry.path);
  }
  if (settled.empty()) return;
  // Each suite is pruned with the same set and synchronized before the next one is touched. The
  // pointers are used without a check, so callers must pass non-null ones.
  for (platform::UserDefaults* suite : defaults) {
    pruneKey(*suite, "modifiedFolders", settled);
    suite->synchronize();
  }
}

// ---- runs -------------------------------------------------------------------------------------------------------

namespace {
// The end of both modes, after pruning: encode, print with a line feed, store the copy, log the summary.
int finishWithReport(const ModeEnvironment& environment, const std::function<std::string()>& encode,
                     const char* reportName, const std::string& mode, int status,
                     const std::function<std::string(const fs::path&)>& summary) {
  // The caller's status is returned only if the report was both encoded and stored; a failure of
  // either is logged and turns the result into kExitIOError, even after a successful cleanup.
  const std::string persistFailure = "Quillet could not persist the " + mode + " report: ";
  std::string report;
  try {
    // Encoding is passed in as a function so that whatever it throws is caught here and does not
    // escape the mode.
    report = encode();
  } catch (const std::exception& error) {
    environment.log(persistFailure + errorDescription(error));
    return kExitIOError;
  }
  // A closed or full standard output is logged but does not end the run, since the stored copy can
  // still be made. The line feed goes to standard output only; the stored file has none.
  if (!environment.writeStandardOutput(report + "\n")) {
    environment.log("Quillet could not write the " + mode + " report to standard output: " +
                    std::string(std::strerror(errno)));
  }
  fs::path stored;
  try {
    stored = persistLegacyCleanupReport(platform::byteView(report), reportName, environment.paths,
                                        environment.effectiveUserID);
  } catch (const std::exception& error) {
    environment.log(persistFailure + errorDescription(error));
    return kExitIOError;
  }
  // The summary is built last because it names the path of the stored report, which is not known
  // earlier.
  environment.log(summary(stored));
  return status;
}
}  // namespace

Migration makeLegacyFinderCleanupMigration(const ModeEnvironment& environment, const std::set<std::string>& targets,
                                           std::vector<Migration::HistoricalOwnershipEvidence> evidence) {
  // A local copy that the lambda below captures by value: the lambda goes into the returned
  // migration and would otherwise refer to something that ends with this function.
  const fs::path preferences = environment.paths.userPreferences();
  Migration migration = Migration::withStandardOperations(
      environment.paths, Migration::defaultRecoveryDirectoryURL(environment.paths), environment.effectiveUserID,
      [preferences](const std::string& domain) { return legacy::readPersistentDefaultsDomain(domain, preferences); });
  // The roots are put in standard form, as the target paths are, so that the two can be compared
  // as text. The user's own folder is set both as one of the roots and separately.
  const std::string userApplications = rules::standardizedPath((environment.home / "Applications").string());
  migration.applicationsRoots = {rules::standardizedPath(environment.paths.applications().string()), userApplications};
  migration.userApplicationsRootURL = userApplications;
  migration.defaultsDomains = {"orvex.Kavro", "orvex.Kavro.Local", "orvex.Quillet.Local"};
  // The paths named on the command line are handed over as the approved set.
  migration.approvedApplicationPaths = targets;
  migration.historicalOwnershipEvidence = std::move(evidence);
  return migration;
}

int runLegacyFinderCleanupMode(const ModeEnvironment& environment) {
  const std::set<std::string> targets =
      standardFormPathSet(maintenanceArgumentValues(environment.arguments, "--legacy-finder-cleanup-target"));
  // No target means a refusal, not a cleanup of everything found. This is tested before the
  // location error, so a call without targets gets the usage status even when the folders are
  // unavailable.
  if (targets.empty()) {
    environment.writeStandardError(
        "Quillet legacy Finder cleanup requires at least one explicit --legacy-finder-cleanup-target.\n");
    return kExitUsage;
  }
  if (environment.locationError) {
    environment.writeStandardError("Quillet cannot run the legacy Finder cleanup: " + *environment.locationError + "\n");
    return kExitConfigurationError;
  }
  std::vector<Migration::HistoricalOwnershipEvidence> evidence;
  // Only evidence refusals are turned into an exit status here; other exceptions leave the
  // function. One bad file stops the run before any application is handled.
  try {
    const auto loaded = QuilletLegacyFinderEvidenceLoader::loadEvidence(
        standardFormPathList(maintenanceArgumentValues(environment.arguments, "--legacy-finder-cleanup-evidence-plist")),
        QuilletLegacyFinderEvidenceLoader::defaultRecoveryDirectory(environment.paths), environment.effectiveUserID,
        "modifiedApps");
    for (const auto& file : loaded) evidence.push_back({file.source, file.paths});
  } catch (const EvidenceError& error) {
    environment.writeStandardError(std::string("Quillet rejected the legacy Finder cleanup evidence: ") + error.what() +
                                   "\n");
    return kExitDataError;
  }
  const auto entries = makeLegacyFinderCleanupMigration(environment, targets, std::move(evidence)).migrateAll();

  // The cleanup has already happened, so a failure to prune is only logged; the report is still
  // produced and the exit status still follows the entries.
  try {
    platform::UserDefaults defaults(environment.standardDefaultsDomain, environment.paths.userPreferences());
    pruneLegacyModifiedAppsDefaults(entries, defaults);
  } catch (const std::exception& error) {
    environment.log("Quillet could not prune the legacy Finder cleanup defaults: " + errorDescription(error));
  }
  // An empty result has no retryable entry and therefore counts as success. One failed entry among
  // many cleaned ones is enough for kExitTemporaryFailure.
  const bool retryable = std::any_of(entries.begin(), entries.end(), [](const auto& entry) {
    return entry.status == Migration::EntryStatus::requiresAppManagement || entry.status == Migration::EntryStatus::failed;
  });
  const int status = retryable ? kExitTemporaryFailure : kExitSuccess;
  return finishWithReport(
      environment, [&] { return legacyFinderCleanupReportData(entries); }, kLegacyCleanupReportName,
      "legacy Finder cleanup", status, [&](const fs::path& stored) {
        return "Quillet legacy Finder cleanup finished: " +
               std::to_string(legacy::countCleanedApplicationEntries(entries)) + " cleaned, " +
               std::to_string(legacy::countRequiresAppManagementEntries(entries)) +
               " require App Management; report: " + stored.string();
      });
}

// Takes the same course as the application mode, with its own arguments, the "modifiedFolders" key
// and a coordinator in place of the migration.
int runLegacyFinderItemCleanupMode(const ModeEnvironment& environment) {
  const std::set<std::string> targets =
      standardFormPathSet(maintenanceArgumentValues(environment.arguments, "--legacy-finder-item-cleanup-target"));
  if (targets.empty()) {
    environment.writeStandardError(
        "Quillet legacy Finder item cleanup requires at least one explicit --legacy-finder-item-cleanup-target.\n");
    return kExitUsage;
  }
  if (environment.locationError) {
    environment.writeStandardError("Quillet cannot run the legacy Finder item cleanup: " + *environment.locationError +
                                   "\n");
    return kExitConfigurationError;
  }
  std::vector<legacy::HistoricalOwnershipEvidence> evidence;
  try {
    const auto loaded = QuilletLegacyFinderEvidenceLoader::loadEvidence(
        standardFormPathList(
            maintenanceArgumentValues(environment.arguments, "--legacy-finder-item-cleanup-evidence-plist")),
        QuilletLegacyFinderEvidenceLoader::defaultRecoveryDirectory(environment.paths), environment.effectiveUserID,
        "modifiedFolders");
    for (const auto& file : loaded) evidence.push_back({file.source, file.paths});
  } catch (const EvidenceError& error) {
    environment.writeStandardError(std::string("Quillet rejected the legacy Finder item cleanup evidence: ") +
                                   error.what() + "\n");
    return kExitDataError;
  }
  // The icon removal function comes from the environment, so a caller can supply its own in place
  // of the workspace one that live() installs. The closing lambda discards the text it is given.
  const legacy::LegacyFinderItemCleanupCoordinator coordinator(
      targets, std::move(evidence), environment.home,
      legacy::LegacyFinderItemCleanupCoordinator::defaultRecoveryDirectoryURL(environment.paths),
      environment.effectiveUserID, std::nullopt, environment.removeDefaultIcon, [](const std::string&) {});
  const legacy::CleanupRunResult result = coordinator.run();

  try {
    // Both suites are opened before either is pruned, so if opening the second throws, the first
    // is left as it was. Unlike the application mode, the domains are fixed here and do not come
    // from standardDefaultsDomain.
    platform::UserDefaults quillet("orvex.Quillet", environment.paths.userPreferences());
    platform::UserDefaults local("orvex.Quillet.Local", environment.paths.userPreferences());
    pruneLegacyModifiedFoldersDefaults(result.entries, {&quillet, &local});
  } catch (const std::exception& error) {
    environment.log("Quillet could not prune the legacy Finder item cleanup defaults: " + errorDescription(error));
  }
  // Uses the same test as hasFailures in the report, so the two agree for the same entries.
  const bool failures = std::any_of(result.entries.begin(), result.entries.end(),
                                    [](const auto& entry) { return !isSettledItem(entry.status); });
  const int status = failures ? kExitTemporaryFailure : kExitSuccess;
  return finishWithReport(
      environment, [&] { return legacyFinderItemCleanupReportData(result.entries, result.recoveryDirectoryPath); },
      kLegacyItemCleanupReportName, "legacy Finder item cleanup", status, [&](const fs::path& stored) {
        // The log line counts cleaned, already clean and missing items. Entries with another
        // status show up only in the report and through the exit status.
        return "Quillet legacy Finder item cleanup finished: " +
               std::to_string(legacy::countCleanedItemEntries(result.entries)) + " cleaned, " +
               std::to_string(legacy::countAlreadyCleanItemEntries(result.entries)) + " already clean, " +
               std::to_string(legacy::countMissingItemEntries(result.entries)) + " missing; report: " + stored.string();
      });
}

}  // namespace quillet::maintenance
