/*
 * Clears the custom-icon bit in the FinderInfo of application bundles, with a recovery manifest on
 * disk around each change. Candidate paths come from preference domains and ownership evidence,
 * are filtered and merged, then go one at a time through validation, manifest lookup and the swap.
 * The manifest's state and the FinderInfo found decide together whether a bundle is swapped,
 * merely marked completed or left alone. The prepared manifest must be persisted before the write
 * and the completed one after the synced write, because a later run reads from them how far the
 * earlier one got. Errors raised for a bundle become the status of its entry, so the next bundle
 * still gets its turn.
 */
#include "legacy/LegacyFinderCustomIconMigration.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"
#include "platform/UserDefaults.h"
#include "rules/IconTargetClassifier.h"

namespace quillet::legacy {

using Migration = LegacyFinderCustomIconMigration;

bool hasCustomIconFlag(const std::optional<platform::Bytes>& bytes) {
  return bytes && bytes->size() == kFinderInfoLength && ((*bytes)[8] & 0x04) != 0;
}

// Touches one bit and keeps the other seven of byte 8: 0x24 cleared gives 0x24 & 0xFB = 0x20, and
// setting it again gives 0x24. Data of another length is left as it is, without an error.
void setCustomIconFlag(bool flag, platform::Bytes& bytes) {
  if (bytes.size() != kFinderInfoLength) return;
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0xFB) | (flag ? 0x04 : 0x00));
}

// A missing attribute equals an expected value of 32 zero bytes, so a bundle whose FinderInfo held
// nothing but the flag still matches after masking if the attribute is then gone. The reverse does
// not hold: bytes that were read never match an expected absence, even when all are zero.
bool finderInfoMatches(const std::optional<platform::Bytes>& read, const std::optional<platform::Bytes>& expected) {
  if (!read && !expected) return true;
  if (read && expected) return *read == *expected;
  if (!read && expected && expected->size() == kFinderInfoLength) {
    for (const std::uint8_t byte : *expected) {
      if (byte != 0) return false;
    }
    return true;
  }
  return false;
}

std::string_view rawValue(Migration::EntryStatus status) {
  switch (status) {
    case Migration::EntryStatus::cleaned: return "cleaned";
    case Migration::EntryStatus::completedInterruptedCleanup: return "completedInterruptedCleanup";
    case Migration::EntryStatus::alreadyClean: return "alreadyClean";
    case Migration::EntryStatus::alreadyCompleted: return "alreadyCompleted";
    case Migration::EntryStatus::missing: return "missing";
    case Migration::EntryStatus::rejected: return "rejected";
    case Migration::EntryStatus::changedExternally: return "changedExternally";
    case Migration::EntryStatus::requiresAppManagement: return "requiresAppManagement";
    case Migration::EntryStatus::failed: return "failed";
  }
  // Reached only by a value outside the enumerators, as each of those returns above.
  return "failed";
}

std::size_t countCleanedApplicationEntries(const std::vector<Migration::EntryResult>& entries) {
  std::size_t count = 0;
  for (const auto& entry : entries) {
    // Both statuses mean that this run brought the manifest to completed; alreadyCompleted, the
    // work of an earlier run, is not counted.
    count += entry.status == Migration::EntryStatus::cleaned ||
             entry.status == Migration::EntryStatus::completedInterruptedCleanup;
  }
  return count;
}

std::size_t countRequiresAppManagementEntries(const std::vector<Migration::EntryResult>& entries) {
  std::size_t count = 0;
  for (const auto& entry : entries) count += entry.status == Migration::EntryStatus::requiresAppManagement;
  return count;
}

std::optional<platform::plist::Dictionary> readPersistentDefaultsDomain(const std::string& domain,
                                                                        const std::filesystem::path& preferencesDirectory) {
  try {
    platform::UserDefaults defaults(domain, preferencesDirectory);
    std::error_code error;
    // The link itself is examined, so a dangling link counts as a file. A status that cannot be
    // read gives an unknown type, for which exists is false, and the domain is then absent.
    if (!std::filesystem::exists(std::filesystem::symlink_status(defaults.filePath(), error))) return std::nullopt;
    return defaults.dictionaryRepresentation();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::filesystem::path Migration::defaultRecoveryDirectoryURL(const platform::Paths& paths) {
  return paths.userApplicationSupport() / "Quillet" / "LegacyRecovery";
}

Migration Migration::withStandardOperations(const platform::Paths& paths, std::filesystem::path recoveryDirectory,
                                            std::uint32_t effectiveUserID, PersistentDomainReader reader) {
  Migration migration;
  migration.recoveryDirectoryURL = std::filesystem::path(rules::standardizedPath(recoveryDirectory.string()));
  migration.effectiveUserID = effectiveUserID;
  migration.persistentDomainReader = std::move(reader);
  // Both lambdas hold their own copy of the store, so they stay valid after this function returns
  // and work on the same standardised directory.
  const AtomicRecoveryStore store(migration.recoveryDirectoryURL, effectiveUserID);
  migration.manifestLoader = [store](const std::string& name) { return store.loadManifest(name); };
  migration.manifestPersister = [store](const RecoveryManifest& manifest, const std::string& name) {
    return store.persistManifest(manifest, name);
  };
  migration.finderInfoWriter = [](int fd, platform::ByteView bytes) { writeFinderInfo(fd, bytes); };
  migration.beforeCompareAndSwap = [](const std::string&) {};
  migration.now = [] { return migrationNow(); };
  migration.contentsLinkParents = {paths.applications().string(), paths.systemApplications().string()};
  return migration;
}

// Merges one source's paths into the shared result: ordered keeps the order of first sight and
// sources maps each path to who named it. A path named by A and then by B stays one candidate with
// the sources A, B.
void Migration::addCandidatePaths(const std::vector<std::string>& paths, const std::string& source,
                                  std::map<std::string, std::vector<std::string>>& sources,
                                  std::vector<std::string>& ordered) const {
  for (const std::string& path : paths) {
    if (path.empty() || path.front() != '/' || path.size() > kMaximumCandidatePathBytes ||
        platform::unicode::containsControlCharacter(path)) {
      continue;
    }
    // A path in another form is dropped, not normalised, so one bundle cannot enter the map under
    // two spellings.
    if (!isStandardAbsolutePath(path)) continue;
    // No approval set means no filter, while a set that is present but empty lets nothing through.
    if (approvedApplicationPaths && (approvedApplicationPaths->empty() || approvedApplicationPaths->count(path) == 0)) {
      continue;
    }
    auto it = sources.find(path);
    if (it == sources.end()) {
      // At the limit the loop goes on, because a path that is already listed may still gain a
      // source.
      if (ordered.size() >= kMaximumMigrationCandidates) continue;
      ordered.push_back(path);
      it = sources.emplace(path, std::vector<std::string>{}).first;
    }
    if (std::find(it->second.begin(), it->second.end(), source) == it->second.end()) it->second.push_back(source);
  }
}

std::vector<Migration::Candidate> Migration::collectCandidates() const {
  std::map<std::string, std::vector<std::string>> sources;
  std::vector<std::string> ordered;
  for (const std::string& domain : defaultsDomains) {
    const auto dictionary = persistentDomainReader ? persistentDomainReader(domain) : std::nullopt;
    if (!dictionary) continue;
    const auto it = dictionary->find("modifiedApps");
    if (it == dictionary->end()) continue;
    const auto* array = it->second.as<platform::plist::Array>();
    if (array == nullptr) continue;
    std::vector<std::string> paths;
    for (const auto& element : *array) {
      // Elements that are not strings are skipped one by one; the rest of the array still counts.
      if (const auto* text = element.as<std::string>()) paths.push_back(*text);
    }
    addCandidatePaths(paths, domain, sources, ordered);
  }
  // Evidence can add a candidate only when an approval set exists; without one, the preference
  // domains are the sole source of candidates.
  if (approvedApplicationPaths) {
    for (const auto& evidence : historicalOwnershipEvidence) {
      addCandidatePaths(evidence.applicationPaths, evidence.source, sources, ordered);
    }
  }
  std::vector<Candidate> candidates;
  candidates.reserve(ordered.size());
  // Each ordered path was put into sources when it was added, so this lookup finds an entry and
  // inserts none.
  for (const std::string& path : ordered) candidates.push_back(Candidate{path, sources[path]});
  return candidates;
}

std::vector<Migration::EntryResult> Migration::migrateAll() const {
  std::vector<EntryResult> results;
  for (const Candidate& candidate : collectCandidates()) {
    results.push_back(migrateApplication(candidate.path, candidate.sourceDomains));
  }
  return results;
}

void Migration::validateManifest(const RecoveryManifest& manifest, const ValidatedApplication& application) const {
  const auto invalid = [&] { return MigrationError(MigrationError::Kind::invalidRecoveryManifest, application.applicationURL); };
  if (manifest.schemaVersion != 1 || manifest.applicationPath != application.applicationURL ||
      manifest.bundleIdentifier != application.bundleIdentifier || !(manifest.identity == application.identity) ||
      manifest.originalFinderInfo.size() != kFinderInfoLength || manifest.maskedFinderInfo.size() != kFinderInfoLength) {
    throw invalid();
  }
  // Recomputes the masked value from the original, so a manifest is accepted only if its two
  // values differ in the flag bit alone: 0x24 in byte 8 requires 0x20 and the other 31 bytes
  // equal. The original must also have the flag set.
  platform::Bytes masked = manifest.originalFinderInfo;
  setCustomIconFlag(false, masked);
  if (!hasCustomIconFlag(manifest.originalFinderInfo) || hasCustomIconFlag(manifest.maskedFinderInfo) ||
      masked != manifest.maskedFinderInfo) {
    throw invalid();
  }
}

// Works on a copy and persists it under the same name. If persisting throws after a swap, the flag
// is already clear while the manifest still says prepared; the next run recognises that pair and
// finishes it as completedInterruptedCleanup.
Migration::EntryResult Migration::complete(const RecoveryManifest& manifest, const std::string& fileName,
                                           const std::string& path, EntryStatus status) const {
  RecoveryManifest completed = manifest;
  completed.state = RecoveryState::completed;
  completed.completedAt = now();
  const std::filesystem::path url = manifestPersister(completed, fileName);
  return EntryResult{path, status, url, std::nullopt};
}

Migration::EntryResult Migration::compareAndSwap(const ValidatedApplication& application,
                                                 const RecoveryManifest& manifest,
                                                 const std::filesystem::path& manifestURL,
                                                 const std::string& fileName) const {
  const std::string& path = application.applicationURL;
  // The hook runs before the checks below, so a change made during it is still noticed before the
  // write.
  if (beforeCompareAndSwap) beforeCompareAndSwap(path);
  revalidateApplication(application);
  const auto current = readValidatedFinderInfo(application.applicationDescriptor, path);
  // An exact comparison: the recorded original has the flag set, so an absent attribute can never
  // stand for it. On a mismatch nothing is written and the manifest stays prepared.
  if (!current || *current != manifest.originalFinderInfo) {
    return EntryResult{path, EntryStatus::changedExternally, manifestURL,
                       MigrationError(MigrationError::Kind::changedExternally, path).message()};
  }
  finderInfoWriter(application.applicationDescriptor, platform::ByteView(manifest.maskedFinderInfo));
  // The change must be durable before complete() records it; otherwise a crash could leave a
  // completed manifest beside a flag that is still set.
  if (::fsync(application.applicationDescriptor) != 0) {
    throw MigrationError::filesystem("fsync FinderInfo", path, errno);
  }
  revalidateApplication(application);
  const auto written = readValidatedFinderInfo(application.applicationDescriptor, path);
  // Uses the tolerant comparison because an all-zero masked value may read back as no attribute. A
  // mismatch throws and leaves the manifest prepared.
  if (!finderInfoMatches(written, manifest.maskedFinderInfo)) {
    throw MigrationError(MigrationError::Kind::changedExternally, path);
  }
  return complete(manifest, fileName, path, EntryStatus::cleaned);
}

// Four outcomes follow from the manifest and the FinderInfo: no manifest starts a new swap if the
// flag is set; a completed one ends at once; a prepared one with the masked value is only
// completed; a prepared one with the original value is swapped. Any other value is
// changedExternally.
Migration::EntryResult Migration::migrateApplication(const std::string& path,
                                                     const std::vector<std::string>& sources) const {
  try {
    const std::unique_ptr<ValidatedApplication> application = validateApplication(path);
    // Device and inode are part of the name, so a different bundle later placed at the same path
    // looks for a manifest of its own.
    const std::string fileName =
        recoveryManifestFileName(path, application->identity.device, application->identity.inode);
    const auto loaded = manifestLoader(fileName);
    if (!loaded) {
      if (!hasCustomIconFlag(application->finderInfo)) {
        return EntryResult{path, EntryStatus::alreadyClean, std::nullopt, std::nullopt};
      }
      // The flag test above is false for an absent value, so there is a value to dereference here.
      platform::Bytes masked = *application->finderInfo;
      setCustomIconFlag(false, masked);
      RecoveryManifest manifest;
      manifest.schemaVersion = 1;
      manifest.applicationPath = path;
      manifest.bundleIdentifier = application->bundleIdentifier;
      manifest.sourceDefaultsDomains = sources;
      manifest.identity = application->identity;
      manifest.originalFinderInfo = *application->finderInfo;
      manifest.maskedFinderInfo = masked;
      manifest.createdAt = now();
      manifest.state = RecoveryState::prepared;
      // Must come before the swap: from here on the original bytes are on record, whatever
      // interrupts the write.
      const std::filesystem::path url = manifestPersister(manifest, fileName);
      return compareAndSwap(*application, manifest, url, fileName);
    }
    const auto& [manifest, url] = *loaded;
    validateManifest(manifest, *application);
    // Decided by the manifest alone; the present FinderInfo is not compared.
    if (manifest.state == RecoveryState::completed) {
      return EntryResult{path, EntryStatus::alreadyCompleted, url, std::nullopt};
    }
    // The earlier run wrote the value but did not record it, so only the manifest is brought up to
    // date after another validation.
    if (finderInfoMatches(application->finderInfo, manifest.maskedFinderInfo)) {
      revalidateApplication(*application);
      return complete(manifest, fileName, path, EntryStatus::completedInterruptedCleanup);
    }
    if (application->finderInfo == std::optional<platform::Bytes>(manifest.originalFinderInfo)) {
      return compareAndSwap(*application, manifest, url, fileName);
    }
    return EntryResult{path, EntryStatus::changedExternally, url,
                       MigrationError(MigrationError::Kind::changedExternally, path).message()};
  } catch (const MigrationError& error) {
    using Kind = MigrationError::Kind;
    switch (error.kind()) {
      case Kind::changedExternally:
        return EntryResult{path, EntryStatus::changedExternally, std::nullopt, error.message()};
      case Kind::filesystem:
        // A refused permission gets a status of its own, with advice the user can act on, instead
        // of a plain failure.
        if (error.code() == EPERM || error.code() == EACCES) {
          return EntryResult{path, EntryStatus::requiresAppManagement, std::nullopt, kRequiresAppManagementDetail};
        }
        if (error.code() == ENOENT) return EntryResult{path, EntryStatus::missing, std::nullopt, error.message()};
        return EntryResult{path, EntryStatus::failed, std::nullopt, error.message()};
      default: return EntryResult{path, EntryStatus::rejected, std::nullopt, error.message()};
    }
  } catch (const platform::ErrorException& error) {
    if (platform::isPosixError(error.error(), EPERM) || platform::isPosixError(error.error(), EACCES)) {
      return EntryResult{path, EntryStatus::requiresAppManagement, std::nullopt, kRequiresAppManagementDetail};
    }
    return EntryResult{path, EntryStatus::failed, std::nullopt, error.error().description};
  } catch (const std::exception& error) {
    return EntryResult{path, EntryStatus::failed, std::nullopt, error.what()};
  }
}

}  // namespace quillet::legacy
