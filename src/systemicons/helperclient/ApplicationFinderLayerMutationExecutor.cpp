/*
 * Applies a one-bit change to the FinderInfo attribute of an application bundle, as a ticket
 * describes it. execute drives the work: it compares the ticket with the caller's arguments, opens
 * the bundle once, and passes that descriptor to the identity checks, the attribute reads and the
 * write, so they act on one directory even if its path is renamed meanwhile. Nothing is written
 * until ticket, identity, generation and current value have agreed. A check that fails after the
 * write leads to the rollback branch. System call failures go through systemCallError, which
 * separates permission refusals from other codes.
 */
#include "systemicons/helperclient/ApplicationFinderLayerMutationExecutor.h"

#include "systemicons/helperclient/ApplicationIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/FileIdentity.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "platform/Xattr.h"
#include "systemicons/helperclient/ApplicationPathText.h"
#include "platform/UniqueFd.h"

namespace quillet::systemicons {

namespace fs = std::filesystem;
using Ticket = contract::QuilletApplicationFinderLayerMutationTicket;
using Kind = QuilletApplicationFinderLayerMutationKind;
using ExecutionError = ApplicationFinderLayerMutationExecutor::ExecutionError;

namespace {

// The index kFlagsByte relies on this length: validateMutationDirection rejects any other size
// before it reads that byte.
constexpr std::size_t kFinderInfoLength = 32;
constexpr std::size_t kFlagsByte = 8;
// The Finder flags are a big-endian 16-bit field at offset 8, so the flag 0x0400 appears as bit
// 0x04 of the field's first byte.
constexpr std::uint8_t kHasCustomIcon = 0x04;

// Closes the descriptor on every path.
using Descriptor = platform::UniqueFd;

// A signal can interrupt the open, which is then repeated. On any other failure the result is
// negative and errno is still that of openat, so callers must read errno before making another
// call.
int openRetrying(int directory, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(directory, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Device and inode alone are not enough, because an inode number can be reused after a deletion;
// the birth time tells the new directory from the old one.
bool sameObject(const platform::FileIdentity& identity, const Ticket& ticket) {
  return identity.isDirectory() && identity.device == ticket.deviceID && identity.inode == ticket.inode &&
         identity.birthTime.seconds == ticket.birthTimeSeconds &&
         identity.birthTime.nanoseconds == ticket.birthTimeNanoseconds;
}

// Keeps the domain, code and userInfo of a platform error. Any other exception gets code -1, which
// no ExecutionError case uses, with its what() text as the description.
platform::Error asError(const std::exception& failure) {
  if (const auto* error = dynamic_cast<const platform::ErrorException*>(&failure)) return error->error();
  return platform::Error{kExecutionErrorDomain, -1, {{platform::kLocalizedDescriptionKey, failure.what()}},
                         failure.what()};
}

// Having no generation source counts as a changed target, so a mutation cannot go ahead unchecked.
// Exceptions from the generation computation itself pass through unaltered.
void checkGeneration(const fs::path& applicationURL, const std::string& bundleIdentifier,
                     const std::string& targetGenerationIdentifier, const ApplicationFinderLayerMutationEnvironment& env) {
  if (!env.generations) throw ExecutionError::targetChanged();
  if (env.generations->generationIdentifier(applicationURL.string(), bundleIdentifier) !=
      targetGenerationIdentifier) {
    throw ExecutionError::targetChanged();
  }
}

}  // namespace

std::string rawText(Kind kind) {
  switch (kind) {
    case Kind::mask:
      return "mask";
    case Kind::abort:
      return "abort";
    case Kind::restore:
      return "restore";
  }
  return "";
}

// The lambda builds the whole error inside the initialiser list because the base class must be
// constructed before kind_.
ExecutionError::ExecutionError(Case kind, std::string description, nlohmann::json userInfo)
    : platform::ErrorException([&] {
        platform::Error error;
        error.domain = kExecutionErrorDomain;
        // The enum's number becomes the public error code, so compareAndSwapFailed is reported as
        // 5; renumbering the cases changes what callers see.
        error.code = static_cast<std::int64_t>(kind);
        // userInfo has to be moved in before the description key is set, or the assignment would
        // discard that key. The description is copied into it first and moved only afterwards.
        error.userInfo = std::move(userInfo);
        error.userInfo[platform::kLocalizedDescriptionKey] = description;
        error.description = std::move(description);
        return error;
      }()),
      kind_(kind) {}

ExecutionError ExecutionError::invalidTicket(const std::string& detail) {
  return ExecutionError(Case::invalidTicket, "The Helper returned an invalid Finder mutation ticket: " + detail);
}
ExecutionError ExecutionError::posix(const std::string& operation, int code) {
  return ExecutionError(Case::posix, "Could not " + operation + ": " + std::strerror(code));
}
// Only the two descriptions are joined into the new text; the codes and userInfo of both errors
// are not carried along.
ExecutionError ExecutionError::rollbackFailed(const platform::Error& primary, const platform::Error& rollback) {
  return ExecutionError(Case::rollbackFailed,
                        "The Finder metadata update failed and its local rollback could not be confirmed: " +
                            primary.description + "; " + rollback.description);
}
ExecutionError ExecutionError::unsupportedTarget() {
  return ExecutionError(Case::unsupportedTarget, "The Finder mutation target is outside a supported Applications folder.");
}
ExecutionError ExecutionError::targetChanged() {
  return ExecutionError(Case::targetChanged, "The application changed before its Finder icon layer could be updated.");
}
ExecutionError ExecutionError::compareAndSwapFailed() {
  return ExecutionError(Case::compareAndSwapFailed, "The application Finder metadata changed before it could be updated.");
}
ExecutionError ExecutionError::malformedFinderInfo() {
  return ExecutionError(Case::malformedFinderInfo, "The application has malformed Finder metadata.");
}

// The static local is initialised once, on the first call, even with concurrent callers. Later
// changes to the process environment do not alter the roots or the generation source.
std::shared_ptr<const ApplicationFinderLayerMutationEnvironment> ApplicationFinderLayerMutationExecutor::defaultEnvironment() {
  static const std::shared_ptr<const Environment> environment = [] {
    auto built = std::make_shared<Environment>();
    const auto paths = platform::Paths::fromEnvironment();
    static const char* const kRoots[] = {"/Applications", "/System/Applications", "/System/Library/CoreServices",
                                         "/System/Cryptexes/App/System/Applications",
                                         "/System/Volumes/Preboot/Cryptexes/App/System/Applications"};
    for (const char* root : kRoots) built->supportedApplicationRoots.emplace_back(root);
    // Adds the location each root maps to, but only where it differs, so a root that maps to
    // itself is not listed twice.
    for (const char* root : kRoots) {
      const fs::path mapped = paths.resolve(root);
      if (mapped != fs::path(root)) built->supportedApplicationRoots.push_back(mapped);
    }
    // If the home directory cannot be determined, the path stays empty and the environment is
    // still built.
    fs::path home;
    try {
      home = platform::Paths::home();
    } catch (const std::exception&) {
    }
    built->generations = applicationGenerationsOf(paths, home);
    return std::shared_ptr<const Environment>(built);
  }();
  return environment;
}

platform::Error ApplicationFinderLayerMutationExecutor::systemCallError(const std::string& operation, int code) {
  if (code == EPERM || code == EACCES) {
    platform::Error error;
    error.domain = kIconHelperErrorDomain;
    error.code = kAppManagementErrorCode;
    error.description = "Allow " + platform::MainBundle::displayName() +
                        " in System Settings > Privacy & Security > App Management, then retry.";
    error.userInfo[platform::kLocalizedDescriptionKey] = error.description;
    const std::string text = std::strerror(code);
    // The outer code is kAppManagementErrorCode, so the original errno is kept here as the
    // underlying error for diagnosis.
    error.userInfo[platform::kUnderlyingErrorKey] = {{"domain", platform::kPosixErrorDomain},
                                                     {"code", code},
                                                     {"userInfo", {{platform::kLocalizedDescriptionKey, text}}}};
    return error;
  }
  return ExecutionError::posix(operation, code).error();
}

void ApplicationFinderLayerMutationExecutor::validateMutationDirection(const platform::Bytes& expected,
                                                                      const platform::Bytes& desired, Kind kind) {
  if (expected.size() != kFinderInfoLength || desired.size() != kFinderInfoLength) {
    throw ExecutionError::malformedFinderInfo();
  }
  // Equal values pass for every kind, whatever the flag holds; execute later reports such a ticket
  // as no change.
  if (expected == desired) return;
  const bool expectedSet = (expected[kFlagsByte] & kHasCustomIcon) != 0;
  const bool desiredSet = (desired[kFlagsByte] & kHasCustomIcon) != 0;
  // Rebuilds the one permitted result from the expected value and compares all 32 bytes. With 0x44
  // in the flags byte, a mask must give 0x40 (0x44 & ~0x04); from 0x40, a restore must give 0x44.
  // A difference in any other bit or byte is refused.
  platform::Bytes changed = expected;
  if (kind == Kind::mask) {
    if (!expectedSet || desiredSet) throw ExecutionError::invalidTicket("the mask direction is invalid");
    changed[kFlagsByte] = static_cast<std::uint8_t>(changed[kFlagsByte] & ~kHasCustomIcon);
  } else {
    // Abort and restore share this branch: both must turn the flag from clear to set.
    if (expectedSet || !desiredSet) throw ExecutionError::invalidTicket("the restore direction is invalid");
    changed[kFlagsByte] = static_cast<std::uint8_t>(changed[kFlagsByte] | kHasCustomIcon);
  }
  if (changed != desired) throw ExecutionError::invalidTicket("it changes Finder metadata outside kHasCustomIcon");
}

std::optional<std::vector<std::string>> ApplicationFinderLayerMutationExecutor::matchedRootComponents(
    const fs::path& root, const std::vector<std::string>& components) {
  const auto rootComponents = pathComponents(resolvedStandardizedPath(root));
  // The path must go at least one component below the root, so a root never matches itself. This
  // also keeps std::equal from reading past the end of components.
  if (rootComponents.size() >= components.size()) return std::nullopt;
  if (!std::equal(rootComponents.begin(), rootComponents.end(), components.begin())) return std::nullopt;
  return rootComponents;
}

int ApplicationFinderLayerMutationExecutor::openApplicationDirectory(const std::string& path,
                                                                     const std::vector<fs::path>& roots) {
  // An embedded zero byte would cut the name short in c_str(), so the directory opened would
  // differ from the text that was checked.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    throw ExecutionError::unsupportedTarget();
  }
  const auto components = pathComponents(path);
  if (components.empty() || !endsWithAppExtension(components.back())) throw ExecutionError::unsupportedTarget();
  // Roots are matched by comparing components as text, so a ".." could match a root and then lead
  // the walk out of it.
  for (const auto& component : components) {
    if (component.empty() || component == "." || component == "..") throw ExecutionError::unsupportedTarget();
  }
  std::optional<std::vector<std::string>> chosen;
  for (const auto& root : roots) {
    auto matched = matchedRootComponents(root, components);
    // Where roots are nested, the longest match wins, so the next loop inspects only the
    // components below the most specific root.
    if (matched && (!chosen || matched->size() > chosen->size())) chosen = std::move(matched);
  }
  if (!chosen) throw ExecutionError::unsupportedTarget();
  // Refuses a bundle inside another bundle, such as /Applications/A.app/Contents/B.app. The bound
  // i + 1 leaves out the last component, which must itself end in the application extension.
  for (std::size_t i = chosen->size(); i + 1 < components.size(); ++i) {
    if (endsWithAppExtension(components[i])) throw ExecutionError::unsupportedTarget();
  }
  Descriptor current(openRetrying(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (current.get() < 0) throw platform::ErrorException(systemCallError("open the filesystem root", errno));
  // Each component is opened relative to its parent's descriptor with O_NOFOLLOW, so a symbolic
  // link anywhere in the path makes the open fail instead of redirecting the walk.
  for (std::size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    // The last component is opened without O_DIRECTORY, so a regular file named like an
    // application gets as far as fstat and is reported as unsupportedTarget, not as a failed
    // system call.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    const int next = openRetrying(current.get(), components[i].c_str(), flags);
    if (next < 0) throw platform::ErrorException(systemCallError("open the application path", errno));
    current.reset(next);
  }
  struct stat info {};
  if (::fstat(current.get(), &info) != 0 || !S_ISDIR(info.st_mode)) throw ExecutionError::unsupportedTarget();
  // Gives ownership to the caller; without release the wrapper would close the descriptor on
  // return.
  return current.release();
}

void ApplicationFinderLayerMutationExecutor::verifyIdentity(int descriptor, const Ticket& ticket) {
  platform::FileIdentity identity;
  try {
    identity = platform::identityOfDescriptor(descriptor);
  } catch (const platform::ErrorException& failure) {
    // The failure's code is passed on as an errno, so EPERM or EACCES here also turns into the App
    // Management error.
    throw platform::ErrorException(systemCallError("inspect the application", static_cast<int>(failure.error().code)));
  }
  if (!sameObject(identity, ticket)) throw ExecutionError::targetChanged();
}

// The descriptor keeps naming the original directory after a rename, so it cannot show that
// another bundle now stands at the path. Looking up the path and then the descriptor requires both
// to be the ticket's object.
void ApplicationFinderLayerMutationExecutor::revalidatePath(int descriptor, const std::string& path, const Ticket& ticket) {
  platform::FileIdentity identity;
  try {
    identity = platform::identityAtPath(path);
  } catch (const platform::ErrorException& failure) {
    throw platform::ErrorException(
        systemCallError("revalidate the application path", static_cast<int>(failure.error().code)));
  }
  if (!sameObject(identity, ticket)) throw ExecutionError::targetChanged();
  verifyIdentity(descriptor, ticket);
}

std::optional<platform::Bytes> ApplicationFinderLayerMutationExecutor::readApplicationFinderInfo(int descriptor) {
  std::optional<platform::Bytes> value;
  try {
    value = platform::xattr::get(descriptor, platform::xattr::kFinderInfo);
  } catch (const platform::ErrorException& failure) {
    throw platform::ErrorException(
        systemCallError("read the application FinderInfo", static_cast<int>(failure.error().code)));
  }
  // An empty optional is passed on for finderInfoMatches to interpret; only a value that is
  // present with another length is malformed.
  if (value && value->size() != kFinderInfoLength) throw ExecutionError::malformedFinderInfo();
  return value;
}

// A missing attribute equals 32 zero bytes in the reference. If masking clears the only set bit,
// the desired value is all zeros, and a read-back that finds no attribute still matches. The rule
// is one-sided: zeros in actual do not match a missing reference.
bool ApplicationFinderLayerMutationExecutor::finderInfoMatches(const std::optional<platform::Bytes>& actual,
                                                               const std::optional<platform::Bytes>& reference) {
  if (!actual && !reference) return true;
  if (actual && reference) return *actual == *reference;
  if (!actual) {
    return reference->size() == kFinderInfoLength &&
           std::all_of(reference->begin(), reference->end(), [](std::uint8_t b) { return b == 0; });
  }
  return false;
}

void ApplicationFinderLayerMutationExecutor::writeApplicationFinderInfo(const platform::Bytes& value, int descriptor) {
  if (value.size() != kFinderInfoLength) throw ExecutionError::malformedFinderInfo();
  try {
    platform::xattr::set(descriptor, platform::xattr::kFinderInfo, value);
  } catch (const platform::ErrorException& failure) {
    throw platform::ErrorException(
        systemCallError("update the application FinderInfo", static_cast<int>(failure.error().code)));
  }
}

bool ApplicationFinderLayerMutationExecutor::execute(const Ticket& ticket, Kind kind, const fs::path& applicationURL,
                                                     const std::string& bundleIdentifier,
                                                     const std::string& targetGenerationIdentifier,
                                                     const Environment& environment) {
  const std::string kindText = rawText(kind);
  // The list of names is needed besides the equality test: rawText returns an empty string for a
  // value outside the enum, and an empty operationKind would otherwise match it.
  if ((ticket.operationKind != "mask" && ticket.operationKind != "abort" && ticket.operationKind != "restore") ||
      ticket.operationKind != kindText) {
    throw ExecutionError::invalidTicket("the operation does not match the request");
  }
  if (ticket.bundleIdentifier != bundleIdentifier) throw ExecutionError::invalidTicket("the bundle identifier does not match");
  if (ticket.targetGenerationIdentifier != targetGenerationIdentifier) {
    throw ExecutionError::invalidTicket("the generation does not match");
  }
  // The ticket's path is compared as it stands, so it must already be in standardised form.
  if (ticket.applicationPath != standardizedPath(applicationURL)) {
    throw ExecutionError::invalidTicket("the application path does not match");
  }
  if (ticket.nonce.size() != 32) throw ExecutionError::invalidTicket("the nonce is malformed");
  // Checked here first so that a wrong length is reported as an invalid ticket;
  // validateMutationDirection would call it malformed Finder metadata.
  if (ticket.expectedFinderInfo.size() != kFinderInfoLength || ticket.desiredFinderInfo.size() != kFinderInfoLength) {
    throw ExecutionError::invalidTicket("the FinderInfo payload is malformed");
  }
  validateMutationDirection(ticket.expectedFinderInfo, ticket.desiredFinderInfo, kind);

  Descriptor directory(openApplicationDirectory(ticket.applicationPath, environment.supportedApplicationRoots));
  verifyIdentity(directory.get(), ticket);
  checkGeneration(applicationURL, bundleIdentifier, targetGenerationIdentifier, environment);
  revalidatePath(directory.get(), ticket.applicationPath, ticket);

  const auto current = readApplicationFinderInfo(directory.get());
  if (!finderInfoMatches(current, ticket.expectedFinderInfo)) throw ExecutionError::compareAndSwapFailed();
  // The current value has already matched the expected one, so this holds only when the ticket's
  // two values are equal. An attribute that holds the desired value but differs from the expected
  // one has failed the comparison above.
  if (finderInfoMatches(current, ticket.desiredFinderInfo)) return false;
  verifyIdentity(directory.get(), ticket);
  writeApplicationFinderInfo(ticket.desiredFinderInfo, directory.get());

  // The try block starts after the write, so its handler runs only when the desired value has been
  // written and a later step failed.
  try {
    if (::fsync(directory.get()) != 0) {
      throw platform::ErrorException(systemCallError("synchronize the application FinderInfo", errno));
    }
    if (!finderInfoMatches(readApplicationFinderInfo(directory.get()), ticket.desiredFinderInfo)) {
      throw ExecutionError::compareAndSwapFailed();
    }
    // Repeats the earlier checks, because the bundle may have been replaced or updated while the
    // attribute was being written; the change is then undone and the failure reported.
    verifyIdentity(directory.get(), ticket);
    revalidatePath(directory.get(), ticket.applicationPath, ticket);
    checkGeneration(applicationURL, bundleIdentifier, targetGenerationIdentifier, environment);
  } catch (const std::exception& failure) {
    const platform::Error primary = asError(failure);
    try {
      const auto now = readApplicationFinderInfo(directory.get());
      // Restores only if the attribute still holds the value written above. Anything else came
      // from another writer, and putting the old value back would erase that change, so this ends
      // as rollbackFailed.
      if (!finderInfoMatches(now, ticket.desiredFinderInfo)) throw ExecutionError::compareAndSwapFailed();
      // Writes the ticket's expected bytes, not the value read earlier. If the attribute was
      // missing and the expected value is all zeros, 32 zero bytes are written, which
      // finderInfoMatches treats as equal to a missing attribute.
      writeApplicationFinderInfo(ticket.expectedFinderInfo, directory.get());
      if (::fsync(directory.get()) != 0) {
        throw platform::ErrorException(systemCallError("synchronize the application FinderInfo", errno));
      }
      if (!finderInfoMatches(readApplicationFinderInfo(directory.get()), ticket.expectedFinderInfo)) {
        throw ExecutionError::compareAndSwapFailed();
      }
    } catch (const std::exception& rollback) {
      throw ExecutionError::rollbackFailed(primary, asError(rollback));
    }
    // The rollback was confirmed, so the first failure is reported. It is thrown as a plain
    // ErrorException, so callers must recognise it by domain and code, for example 4 for
    // targetChanged, and not by catching ExecutionError.
    throw platform::ErrorException(primary);
  }
  return true;
}

}  // namespace quillet::systemicons
