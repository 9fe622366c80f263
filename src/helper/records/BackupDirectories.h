#pragma once
// The daemon's backup namespaces below the application-support directory: "Quillet" (current) and "Kavro"
// (legacy), each holding "IconCacheBackups/<bundle identifier>" transaction directories, every level owned by
// uid 0 with mode 0700. A transaction is read from either namespace (never both) and written only in the
// current one, after a legacy directory of the same name has been moved over.
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "helper/records/RecordContext.h"
#include "helper/records/UniqueFd.h"

namespace quillet::helper {

inline constexpr const char* kCurrentNamespace = "Quillet";
inline constexpr const char* kLegacyNamespace = "Kavro";
inline constexpr const char* kBackupRootName = "IconCacheBackups";
inline constexpr const char* kRetiredArchiveRootName = "RetiredLegacyIconCacheBackups";

struct TransactionDirectoryLocation {
  std::string namespaceName;  // "Quillet" or "Kavro"
  UniqueFd backupRoot;        // <namespace>/IconCacheBackups
  UniqueFd transactionDirectory;
};

// Opens (and with create, makes with mode 0700) name below parent; it must be a directory of the owner and is
// set to mode 0700. Absent only without create when the name does not exist. Codes 44 to 49.
std::optional<UniqueFd> openSecuredBackupDirectory(std::string_view name, int parentFd, bool create, uid_t owner);
// Opens name below parent without changing anything; it must be a directory of the owner with exactly these
// permission bits. Absent when the name does not exist. Codes 44, 46, 47, 48. `status`, when given, receives the
// status of the open directory that passed the check (its fstat).
std::optional<UniqueFd> openExistingBackupDirectory(std::string_view name, int parentFd, uid_t owner, mode_t mode,
                                                    struct stat* status = nullptr);

// Read side: the transaction directory of the bundle identifier in "Quillet" or "Kavro". Code 98 when both
// namespaces hold it.
std::optional<TransactionDirectoryLocation> openTransactionBackupDirectory(const IconCacheRecordContext& context,
                                                                          std::string_view bundleIdentifier);
// Write side: the transaction directory in "Quillet", created with create, after moving a legacy one over.
UniqueFd openOrCreateTransactionDirectory(const IconCacheRecordContext& context, std::string_view bundleIdentifier,
                                          bool create);
// Moves Kavro/IconCacheBackups/<id> to the current backup root unless the current one exists. Codes 83, 84.
void migrateLegacyTransactionDirectory(std::string_view bundleIdentifier, int applicationSupportFd,
                                       int currentBackupRootFd);

}  // namespace quillet::helper
