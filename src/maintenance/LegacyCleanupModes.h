#pragma once
// The two legacy Finder clean-up modes: "--clean-legacy-finder-icons" (application bundles, through the custom-
// icon migration) and "--clean-legacy-finder-items" (user files and folders, through the item clean-up
// coordinator). Each reads its explicit targets and optional pre-prune evidence plists, runs its engine once,
// prunes the settled paths from the defaults, prints one JSON report and a line feed on standard output, keeps a
// private copy of the report in the legacy recovery directory, logs one summary line, and returns its exit
// status (0, 64, 65, 74 or 75). Standard error carries only the refusals of a run that changed nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "legacy/LegacyFinderCustomIconMigration.h"
#include "legacy/LegacyFinderItemCleanupCoordinator.h"
#include "platform/Bytes.h"
#include "platform/Paths.h"

namespace quillet::platform {
class UserDefaults;
}

namespace quillet::maintenance {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitDataError = 65;
inline constexpr int kExitIOError = 74;
inline constexpr int kExitTemporaryFailure = 75;
inline constexpr int kExitConfigurationError = 78;

inline constexpr const char* kLegacyCleanupReportName = "legacy-finder-cleanup-last.json";
inline constexpr const char* kLegacyItemCleanupReportName = "legacy-finder-item-cleanup-last.json";
inline constexpr std::size_t kMaximumEvidenceBytes = 1024 * 1024;
inline constexpr std::size_t kMaximumEvidencePaths = 4096;

// What a mode reads from and writes to the process. live() binds the process's own.
struct ModeEnvironment {
  std::vector<std::string> arguments;  // executable path first
  platform::Paths paths{"/", "/"};
  std::filesystem::path home;
  std::uint32_t effectiveUserID = 0;
  std::string standardDefaultsDomain;  // the application's own defaults domain
  // False when the bytes could not all be written.
  std::function<bool(std::string_view)> writeStandardOutput;
  std::function<void(std::string_view)> writeStandardError;
  std::function<void(const std::string&)> log;
  legacy::RemoveDefaultIcon removeDefaultIcon;
  // Set when the user Library or the home directory cannot be known; a run with targets then refuses with it.
  std::optional<std::string> locationError;

  // Process arguments as given, Paths and home from the environment, standard streams, the system log.
  static ModeEnvironment live(std::vector<std::string> arguments);
};

// An evidence failure: its message is the error's description, code the POSIX error number.
class EvidenceError : public std::runtime_error {
 public:
  EvidenceError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

struct QuilletLegacyFinderEvidenceLoader {
  struct PathEvidence {
    std::string source;  // "backup:" + file name
    std::vector<std::string> paths;
    bool operator==(const PathEvidence&) const = default;
  };
  // <user Library>/Application Support/Quillet/LegacyRecovery, the folder the pre-prune plists lie in.
  static std::filesystem::path defaultRecoveryDirectory(const platform::Paths& paths);
  // Throws EvidenceError with the messages of the loader.
  static PathEvidence loadPathEvidence(const std::string& evidencePath, const std::filesystem::path& recoveryDirectory,
                                       std::uint32_t effectiveUserID, const std::string& key);
  static std::vector<PathEvidence> loadEvidence(const std::vector<std::string>& evidencePaths,
                                                const std::filesystem::path& recoveryDirectory,
                                                std::uint32_t effectiveUserID, const std::string& key);
  // Exactly size bytes from the descriptor (EINTR retried); throws "could not be read".
  static platform::Bytes readEvidencePlist(int fd, std::size_t size);
};

// Stores the report bytes as name in <user Application Support>/Quillet/LegacyRecovery: created 0600 from the
// start, atomically, in the user's own real directory (made 0700 when created). Throws std::system_error
// (EPERM "The legacy recovery directory is not owned by the current user.") or the platform's errors.
std::filesystem::path persistLegacyCleanupReport(platform::ByteView report, const std::string& name,
                                                 const platform::Paths& paths, std::uint32_t effectiveUserID);

// The application clean-up's report, pretty-printed with sorted keys and "\/".
std::string legacyFinderCleanupReportData(const std::vector<legacy::LegacyFinderCustomIconMigration::EntryResult>& entries);
std::string legacyFinderItemCleanupReportData(const std::vector<legacy::EntryResult>& entries,
                                              const std::optional<std::string>& recoveryDirectoryPath);
void pruneLegacyModifiedAppsDefaults(const std::vector<legacy::LegacyFinderCustomIconMigration::EntryResult>& entries,
                                     platform::UserDefaults& defaults);
void pruneLegacyModifiedFoldersDefaults(const std::vector<legacy::EntryResult>& entries,
                                        const std::vector<platform::UserDefaults*>& defaults);

// The migration as the mode builds it, for the targets and the loaded evidence.
legacy::LegacyFinderCustomIconMigration makeLegacyFinderCleanupMigration(
    const ModeEnvironment& environment, const std::set<std::string>& targets,
    std::vector<legacy::LegacyFinderCustomIconMigration::HistoricalOwnershipEvidence> evidence);

// The runs; each returns the process's exit status.
int runLegacyFinderCleanupMode(const ModeEnvironment& environment);
int runLegacyFinderItemCleanupMode(const ModeEnvironment& environment);

}  // namespace quillet::maintenance
