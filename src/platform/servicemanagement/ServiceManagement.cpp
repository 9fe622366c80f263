/*
 * Keeps launch-daemon registrations as JSON state files below one system root and talks to the
 * service manager that serves them. Registering checks the bundle's property list, publishes a
 * copy of it, then the state file, and asks a running manager to reload. Unregistering marks the
 * state file first, then has the daemon ended, then removes the copy. Whether a manager runs is
 * judged by its lock file, and requests to it are single text lines over a Unix socket. Failures
 * are raised as ErrorException; the tolerant readers turn them into an empty result.
 */
#include "platform/servicemanagement/ServiceManagement.h"

#include <cerrno>
#include <dirent.h>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/CodeSigning.h"
#include "platform/DurableDirectories.h"
#include "platform/FileSystemCalls.h"
#include "platform/Json.h"
#include "platform/JsonFields.h"
#include "platform/JsonRecordReader.h"
#include "platform/KeepAside.h"
#include "platform/StoreLock.h"
#include "platform/PropertyList.h"
#include "platform/XpcConnection.h"
#include "platform/UniqueFd.h"
#include "platform/servicemanagement/Registrations.h"

namespace quillet::platform::servicemanagement {
namespace detail {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Both caps are enforced by readBounded, with different outcomes: a state file over its cap counts
// as no registration, while a property list over its cap makes registering fail.
constexpr std::size_t kStateFileCap = 64 * 1024;
constexpr std::size_t kPlistFileCap = 1024 * 1024;

// The sentence is stored twice, in the user info and as the description. stopServiceManager
// compares that description with a known sentence, so wording is part of the behaviour here.
[[noreturn]] void fail(std::int64_t code, const std::string& description) {
  platform::Error error;
  error.domain = kErrorDomain;
  error.code = code;
  error.userInfo = json::object({{kLocalizedDescriptionKey, description}});
  error.description = description;
  throw ErrorException(std::move(error));
}

// `operation` is a verb phrase that completes the sentence: "open x" becomes "The service manager
// could not open x: ...". The error number is a parameter so that a caller can save errno before
// its cleanup changes it.
[[noreturn]] void failErrno(const std::string& operation, int error) {
  fail(kInternalFailure, "The service manager could not " + operation + ": " + std::strerror(error) + ".");
}

// Accepts a single path component, so that a name joined to a directory cannot leave it: "a.plist"
// passes, while "", "..", and "a/b" do not. An embedded NUL is refused because c_str() would cut
// the name there and address another file.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.size() <= 255;
}

int openDirectory(const fs::path& path) {
  for (;;) {
    // O_NOFOLLOW covers the last component alone: a symbolic link there fails, links earlier in
    // the path are followed. On failure -1 is returned and errno is left for the caller, who must
    // read it before making another call.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Every missing folder of `directory` (0755), each made durable in its parent: a registration written into a
// folder a power cut takes back would be lost with it.
void createDirectoriesOrFail(const fs::path& directory, const std::string& operation) {
  try {
    (void)createDirectoriesDurably(directory, 0755);
  } catch (const ErrorException& error) {
    // The code of the caught error is used as an errno value, so the sentence ends with the
    // system's own reason.
    failErrno(operation, static_cast<int>(error.error().code));
  }
}

// The registration directory, created (root, 0755) when `create` and missing.
Fd openRegistrationDirectory(const Paths& paths, bool create) {
  const fs::path directory = registrationDirectory(paths);
  Fd fd(openDirectory(directory));
  // A missing directory is the one failure that is not raised here: it leads to creation, or to an
  // empty Fd when `create` is false. Any other error, such as a refused permission, throws even
  // for callers that merely look.
  if (fd || !create || errno != ENOENT) {
    if (!fd && errno != ENOENT) failErrno("open its registration directory", errno);
    return fd;
  }
  // Modes given at creation are cut by the umask, so the chmod that follows sets 0755 explicitly.
  // Both steps apply just to a directory found missing; an existing one keeps the mode it has.
  createDirectoriesOrFail(directory, "create its registration directory");
  ::chmod(directory.c_str(), 0755);
  Fd made(openDirectory(directory));
  if (!made) failErrno("open its registration directory", errno);
  return made;
}

// A regular file below `directoryFd`, at most `cap` bytes; std::nullopt when it does not exist.
std::optional<std::string> readBounded(int directoryFd, const std::string& name, std::size_t cap) {
  if (!isPlainName(name)) return std::nullopt;
  int raw;
  do {
    // O_NONBLOCK keeps the open from waiting when a FIFO without a writer stands at the name; the
    // type check below then refuses it. A symbolic link fails with ELOOP and so throws, instead of
    // counting as a missing file.
    raw = ::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return std::nullopt;
    failErrno("open " + name, errno);
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) failErrno("inspect " + name, errno);
  // Type and size are asked of the open descriptor, not of the name, so they describe the very
  // file that is read even if the name is replaced meanwhile.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > cap) {
    fail(kInternalFailure, "The service manager refused " + name + ": it is not a regular file of a supported size.");
  }
  std::string text;
  // One byte more than the reported size makes growth visible. For 100 bytes the buffer holds 101:
  // the first read returns 100, the next one has room for a byte and returns 0 at the end of the
  // file. If a byte was appended, `used` reaches 101 and the file is refused.
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno("read " + name, errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used == text.size()) {
      fail(kInternalFailure, "The service manager refused " + name + ": it grew while it was read.");
    }
  }
  // Drops the spare byte, and more when the file became shorter after its size was taken.
  text.resize(used);
  return text;
}

// A rename or removal is durable once the directory holding the entry is synced; syncing the file
// alone does not cover its name.
void syncDirectory(int directoryFd) {
  if (filecalls::fsync(directoryFd) != 0) failErrno("synchronize its registration directory", errno);
}

// Moves what is no regular file at `name` aside (platform/KeepAside.h); fails naming it when that cannot be done.
void moveAsideUnless(int directoryFd, const std::string& name, bool singleLink) {
  try {
    (void)platform::moveUnusableEntryAside(directoryFd, name, singleLink);
  } catch (const ErrorException& e) {
    fail(kInternalFailure, "The service manager could not move aside what stands at " + name + ": " +
                               e.error().description);
  }
}

std::optional<std::string> unusableEntry(int directoryFd, const std::string& name) {
  struct stat status {};
  // A name that is missing, not plain or cannot be inspected gives no sentence, so a caller can
  // append the result to its text without handling errors. The entry itself is inspected, not the
  // target of a link.
  if (!isPlainName(name) || ::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  const std::string kind = platform::unusableEntryKind(status, false);
  if (kind.empty()) return std::nullopt;
  return platform::unusableEntryDescription(platform::entryPath(directoryFd, name), kind);
}

std::optional<std::string> removeRecord(int directoryFd, const std::string& name) {
  try {
    (void)platform::moveUnusableEntryAside(directoryFd, name, false);
  } catch (const ErrorException& e) {
    // Failures come back as sentences instead of exceptions, so the caller can put its own context
    // in front.
    return e.error().description;
  }
  if (::unlinkat(directoryFd, name.c_str(), 0) != 0) {
    // A missing entry is success. That is also the usual end after something was moved aside
    // above, since the name is free by then.
    if (errno == ENOENT) return std::nullopt;
    return "The service manager could not remove " + name + ": " + std::strerror(errno) + ".";
  }
  if (::fsync(directoryFd) != 0) {
    return "The service manager could not synchronize the folder of " + name + ": " + std::strerror(errno) + ".";
  }
  return std::nullopt;
}

Fd openAppendedLog(int directoryFd, const std::string& name, std::vector<std::string>& notes) {
  // The look at the name and the open are separate steps, so the entry can change in between. Each
  // such change starts a new round, and after eight rounds the log is given up with a note.
  for (int attempt = 0; attempt < 8; ++attempt) {
    try {
      // Logged by the shared stores log: not a note of its own as well.
      (void)platform::moveUnusableEntryAside(directoryFd, name, true);
    } catch (const ErrorException& e) {
      notes.push_back(e.error().description);
      return Fd();
    }
    int raw;
    do {
      // The flags turn an unsuitable entry into an error instead of a wait or a side effect: a
      // link gives ELOOP, a FIFO without a reader ENXIO, a directory EISDIR. O_APPEND puts each
      // write at the current end, also when several processes hold the log open.
      raw = ::openat(directoryFd, name.c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
      // Planted since the look: looked at again.
      if (errno == ELOOP || errno == ENXIO || errno == EISDIR || errno == EWOULDBLOCK) continue;
      notes.push_back("The service manager could not open " + name + ": " + std::strerror(errno) + ".");
      return Fd();
    }
    Fd fd(raw);
    struct stat status {};
    // Checks what was really opened, as the entry may have been swapped after the look. A second
    // link is refused because writes would then appear in a file known by another name too.
    // `continue` closes the descriptor through Fd.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) continue;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // O_NONBLOCK was needed for the open alone. It is cleared because the descriptor can become a
    // daemon's standard error, which should behave as an ordinary blocking one.
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }
  notes.push_back("The service manager did not open " + name + ": what stands at its name kept changing.");
  return Fd();
}

// Publishes `bytes` as `name` below `directoryFd`: an exclusive temporary file, written, synced, renamed over
// the name, then the directory synced.
void publishAtomically(int directoryFd, const std::string& name, std::string_view bytes, mode_t mode) {
  // For "a.plist.state" and process 412 this is ".a.plist.state.tmp-412". It lies in the same
  // directory so that the rename stays within one file system, and registrationFileNames skips it
  // for its leading dot. The process id is all that tells writers apart, so two publications of
  // one name within a process must not overlap.
  const std::string temporary = "." + name + ".tmp-" + std::to_string(::getpid());
  // A regular file here is what a publication of this process id cut short left; anything else is moved aside.
  moveAsideUnless(directoryFd, temporary, false);
  ::unlinkat(directoryFd, temporary.c_str(), 0);
  // The rename below would remove a FIFO, a socket, a device or a link at the name, and cannot replace a directory.
  moveAsideUnless(directoryFd, name, false);
  int raw;
  do {
    // O_EXCL makes the create fail if anything has appeared at the temporary name since it was
    // cleared, so the bytes go into a new file.
    raw = ::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) failErrno("create " + temporary, errno);
  Fd fd(raw);
  auto abandon = [&](const std::string& operation) {
    // errno is saved first because closing and unlinking may overwrite it. The lambda does not
    // return: failErrno throws, so the steps after a call to it are not reached.
    const int error = errno;
    fd.reset();
    ::unlinkat(directoryFd, temporary.c_str(), 0);
    failErrno(operation, error);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is treated as a failure too; otherwise the loop could repeat without
    // progress.
    if (n <= 0) abandon("write " + name);
    done += static_cast<std::size_t>(n);
  }
  // The mode given to openat is cut by the umask: 0644 under a umask of 077 would leave 0600, and
  // callers that are not root could not read the registration.
  if (::fchmod(fd.get(), mode) != 0) abandon("set the permissions of " + name);
  // The content must be on disk before the name points to it. With the rename first, a power cut
  // could leave the final name on an empty or partial file.
  if (filecalls::fsync(fd.get()) != 0) abandon("synchronize " + name);
  fd.reset();
  // The rename replaces the old file in one step, so a reader finds either the whole old text or
  // the whole new one and needs no lock.
  if (filecalls::renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(directoryFd, temporary.c_str(), 0);
    failErrno("publish " + name, error);
  }
  // If this sync fails the call throws although the new file already stands at its name; what is
  // then uncertain is whether the rename survives a power cut.
  syncDirectory(directoryFd);
}


Fd takeManagerLock(const Paths& paths, int directoryFd, std::chrono::milliseconds bound) {
  const std::string lockPath = (registrationDirectory(paths) / kManagerLockName).string();
  // The path names the same entry as the directory descriptor and the lock name do. The caller
  // keeps the returned Fd for as long as it needs the lock.
  return Fd(platform::lockFileWithinBound(kManagerLockName, directoryFd, lockPath, bound));
}

// Registrations are keyed by the property list's name, not by the label: "a.plist" is stored as
// "a.plist.state". registrationFileNames looks for this suffix, so the two must change together.
std::string stateFileName(const std::string& plistName) { return plistName + ".state"; }

std::optional<ServiceStatus> statusFromText(std::string_view text) {
  // The reverse of statusText, found by trying each status. A new enumerator has to be added to
  // this list, or its stored text is rejected and the registration that holds it counts as none.
  for (auto s : {ServiceStatus::notRegistered, ServiceStatus::enabled, ServiceStatus::requiresApproval,
                 ServiceStatus::notFound}) {
    if (statusText(s) == text) return s;
  }
  return std::nullopt;
}

// A registration's status, stored as its text.
struct StatusText {
  static json toJson(ServiceStatus status) { return json(std::string(statusText(status))); }
  static void write(platform::json::TextWriter& out, ServiceStatus status) { out.string(statusText(status)); }
  static void decode(const json& j, const platform::json::CodingPath& path, ServiceStatus& out) {
    std::string text;
    platform::json::decode(j, path, text);
    const auto status = statusFromText(text);
    // An unknown text has to end the decoding here, since the next line dereferences the optional.
    if (!status) platform::json::dataCorrupted(path, "Unknown registration status " + text);
    out = *status;
  }
};

// The state file's fields, listed once for its writer and its reader.
template <platform::json::FieldsOf<Registration> Self, class Field>
void describeFields(Self& registration, Field&& field) {
  // The keys stand in alphabetical order because the state file is promised to have sorted keys; a
  // new field belongs in its alphabetical place. One line here covers both writing and reading.
  field("arguments", registration.arguments);
  field("bundle", registration.bundle);
  field("label", registration.label);
  field("machServices", registration.machServices);
  field("program", registration.program);
  field("status", registration.status, StatusText{});
}

// A state file that cannot be read or understood counts as no registration.
std::optional<Registration> readRegistration(int directoryFd, const std::string& fileName) {
  std::optional<std::string> text;
  try {
    // A missing file, one that is too large or of the wrong type, text that is not JSON and fields
    // that do not fit all end as std::nullopt. Callers cannot tell these apart: unregistering
    // reports "not registered", and registering writes a new file in its place.
    text = readBounded(directoryFd, fileName, kStateFileCap);
  } catch (const ErrorException&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  json document;
  try {
    document = platform::json::parse(*text);
  } catch (const platform::json::DecodeError&) {
    return std::nullopt;
  }
  Registration registration;
  // Fields are decoded under a separate exception type: DecodeError above is for text that does
  // not parse, DecodingError for a parsed document that does not match the record.
  try {
    platform::json::fields::decodeRecord(document, "", registration);
  } catch (const platform::json::DecodingError&) {
    return std::nullopt;
  }
  return registration;
}

std::string encodeRegistration(const Registration& registration) {
  // The document's own compact text (this file has always been written so: a slash is not escaped).
  return platform::json::fields::recordJson(registration).dump() + "\n";
}

fs::path bundlePlistPath(const fs::path& bundle, const std::string& plistName) {
  return bundle / "Contents" / "Library" / "LaunchDaemons" / plistName;
}

// The launch-daemon property list of the bundle, read and checked.
std::pair<std::string, Registration> readBundlePlist(const fs::path& bundle, const std::string& plistName) {
  Fd directory(openDirectory(bundlePlistPath(bundle, plistName).parent_path()));
  // Any failure to open the folder, not just a missing one, is reported as a missing property
  // list.
  if (!directory) fail(kJobPlistNotFound, "The launch daemon property list " + plistName + " is not in the application.");
  const auto bytes = readBounded(directory.get(), plistName, kPlistFileCap);
  if (!bytes) fail(kJobPlistNotFound, "The launch daemon property list " + plistName + " is not in the application.");
  plist::Value value;
  try {
    value = plist::parse(platform::ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  } catch (const plist::ParseError&) {
    fail(kInvalidPlist, "The launch daemon property list " + plistName + " is not a valid property list.");
  }
  Registration registration;
  registration.bundle = bundle.string();
  const auto label = value.string("Label");
  const auto bundleProgram = value.string("BundleProgram");
  const auto program = value.string("Program");
  const auto* services = value.get("MachServices");
  const auto* serviceMap = services ? services->as<plist::Dictionary>() : nullptr;
  // Required are a label that is not empty, at least one of the two program keys, and a
  // MachServices dictionary with at least one entry. Past this check the code dereferences
  // `label`, `program` and `serviceMap` without asking again.
  if (!label || label->empty() || (!bundleProgram && !program) || !serviceMap || serviceMap->empty()) {
    fail(kInvalidPlist, "The launch daemon property list " + plistName +
                            " needs a Label, a BundleProgram or Program, and MachServices.");
  }
  registration.label = *label;
  if (bundleProgram) {
    // BundleProgram wins when both keys are present. An absolute path is refused because joining
    // it with `/` would discard the bundle altogether. The search for ".." is plain text, so a
    // name such as "a..b" is refused as well.
    if (bundleProgram->empty() || bundleProgram->front() == '/' || bundleProgram->find("..") != std::string::npos) {
      fail(kInvalidPlist, "The BundleProgram of " + plistName + " must be a path inside the application.");
    }
    registration.program = (bundle / *bundleProgram).string();
  } else {
    if (program->empty() || program->front() != '/') {
      fail(kInvalidPlist, "The Program of " + plistName + " must be an absolute path.");
    }
    registration.program = *program;
  }
  if (const auto* argumentList = value.get("ProgramArguments")) {
    const auto* items = argumentList->as<plist::Array>();
    if (!items) fail(kInvalidPlist, "The ProgramArguments of " + plistName + " must be a list of texts.");
    // The list [ "tool", "-v" ] yields the arguments [ "-v" ]. The first item is still checked to
    // be a text. registrationRefusal later turns down a registration with arguments, so reading
    // them here is what makes that refusal possible.
    for (std::size_t i = 0; i < items->size(); ++i) {
      const auto* text = (*items)[i].as<std::string>();
      if (!text) fail(kInvalidPlist, "The ProgramArguments of " + plistName + " must be a list of texts.");
      if (i > 0) registration.arguments.push_back(*text);  // the first one names the program
    }
  }
  for (const auto& [service, enabled] : *serviceMap) {
    // The names later become part of socket paths and of request lines to the manager, so each
    // must be a plain name.
    if (!isPlainName(service)) fail(kInvalidPlist, "A Mach service name of " + plistName + " is not valid.");
    registration.machServices.push_back(service);
  }
  // The bytes are returned with the record so that the published copy is exactly what was checked,
  // without a second read of the bundle. The status is still notRegistered; registerService sets
  // it.
  return {*bytes, registration};
}

// ---- Daemons started by the stand-in: "<label>.pid" holds "<pid> <start time>". ----

std::optional<std::uint64_t> processStartTime(pid_t pid) {
  // Together with the pid, the start time identifies one process: a later process that is given
  // the same pid has another start time.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[2048];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  std::string text(buffer, static_cast<std::size_t>(n));
  // The command stands in parentheses and may itself contain spaces and parentheses, so fields can
  // be counted only after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after the command: state is field 3, start time field 22.
  std::size_t position = close + 2;
  // In "412 (a b) S 1 ..." the ')' is at index 8, so the position starts at 10, on the state,
  // which is field 3. Nineteen steps, each past one space, lead to field 22. std::stoull then
  // stops at the space behind the number.
  for (int field = 3; field < 22; ++field) {
    position = text.find(' ', position);
    if (position == std::string::npos) return std::nullopt;
    ++position;
  }
  try {
    return std::stoull(text.substr(position));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A pidfd keeps referring to the same process while it is open, so a signal sent through it cannot
// reach a later process with a reused pid. Both functions return -1 and set errno on failure.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // The deadline is fixed once, so a wait interrupted by signals resumes with the remaining time.
  // The remainder is kept at 0 or above because poll takes a negative timeout as "wait without
  // end". For a pidfd, readable means that the process has ended.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::vector<std::string> registrationFileNames(int directoryFd) {
  std::vector<std::string> names;
  // Opening "." gives the listing a descriptor and read position of its own; closedir closes this
  // one and leaves the caller's alone.
  Fd listing(::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
  if (!dir) failErrno("list its registrations", errno);
  // After fdopendir the stream closes the descriptor. Without the release Fd would close the same
  // number again, perhaps one reused for another file.
  listing.release();  // owned by dir now
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // ".state" has six characters, so a longer name has something in front of it. The leading dot
    // rules out the temporary files and the manager's lock.
    if (name.size() > 6 && name.ends_with(".state") && name.front() != '.') names.push_back(name);
    // Stops at 65 names, one over the limit, which lets a caller notice that there are too many.
    // readdir has no fixed order, so which names are kept in that case is arbitrary; sorting
    // follows afterwards.
    if (names.size() > kMaximumRegistrations) break;
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

fs::path installedApplication(const Paths& paths) { return paths.systemRoot() / "Applications" / "Quillet.app"; }
fs::path installedDaemon(const Paths& paths) {
  return installedApplication(paths) / "Contents" / "Library" / "HelperTools" / "QuilletHelper";
}

std::optional<std::string> registrationRefusal(const Paths& paths, const Registration& registration) {
  // The comparison works on the text of the paths: "." and ".." are folded, links are not
  // resolved, and a trailing slash still makes a difference. The result is a clause that
  // registerService puts behind "is not registered: ".
  if (fs::path(registration.bundle).lexically_normal() != installedApplication(paths).lexically_normal()) {
    return "it names the application " + registration.bundle + ", not this system root's installed " +
           installedApplication(paths).string();
  }
  if (fs::path(registration.program).lexically_normal() != installedDaemon(paths).lexically_normal()) {
    return "its program " + registration.program + " is not the daemon of the installed application, " +
           installedDaemon(paths).string();
  }
  if (!registration.arguments.empty()) return "it passes arguments to the daemon";
  return std::nullopt;
}

namespace {

// The one-letter state of /proc/<pid>/stat ("D" for an uninterruptible sleep), or "gone".
std::string processState(pid_t pid) {
  // Serves the failure sentence of endProcess: state "D" there explains why even SIGKILL had no
  // effect yet. The last ')' is searched for the same reason as in processStartTime.
  Fd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "gone";
  char buffer[1024];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return "gone";
  const std::string text(buffer, static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return "unknown";
  return text.substr(close + 2, 1);
}

}  // namespace

std::optional<std::string> endProcess(int pidfd, pid_t pid, const std::string& label,
                                      std::chrono::milliseconds timeout) {
  // The result of sending is not needed: if the process has already ended, the pidfd is readable
  // and the wait returns at once. In the worst case the call takes twice `timeout`, once for each
  // signal.
  pidfdSendSignal(pidfd, SIGTERM);
  if (waitReadable(pidfd, timeout)) return std::nullopt;
  pidfdSendSignal(pidfd, SIGKILL);
  if (waitReadable(pidfd, timeout)) return std::nullopt;
  // The seconds are cut to four characters: 5000 ms becomes "5.000000" and is shown as "5.00".
  return "The daemon " + label + " (pid " + std::to_string(pid) + ") did not end within " +
         std::to_string(timeout.count() / 1000.0).substr(0, 4) + " s of SIGKILL (process state " + processState(pid) +
         ").";
}

std::optional<std::string> stopRecordedDaemon(int directoryFd, const std::string& label,
                                              std::chrono::milliseconds timeout) {
  const std::string name = label + ".pid";
  // No record can be read from what is no regular file: it is moved aside, never removed.
  try {
    (void)platform::moveUnusableEntryAside(directoryFd, name, false);
  } catch (const ErrorException& e) {
    return "The daemon " + label + " was not looked for: " + e.error().description;
  }
  std::optional<std::string> text;
  try {
    text = readBounded(directoryFd, name, 256);
  } catch (const ErrorException&) {
    text.reset();
  }
  if (text) {
    long long pid = 0;
    unsigned long long start = 0;
    // Both numbers must be present. Pids of 1 and below are ignored, which leaves out init and the
    // values 0 and negative that do not name a single process.
    if (std::sscanf(text->c_str(), "%lld %llu", &pid, &start) == 2 && pid > 1) {
      Fd pidfd(pidfdOpen(static_cast<pid_t>(pid)));
      // The order matters: the pidfd is opened first and pins the process, then the start time is
      // compared. The other way round, the process could end after the comparison and the pidfd
      // open a new one with the same pid. An unreadable start time is an empty optional and
      // matches nothing.
      if (pidfd && processStartTime(static_cast<pid_t>(pid)) == start) {
        // Returning here leaves the record in place, so a later call can still find the daemon
        // that did not end.
        if (auto failure = endProcess(pidfd.get(), static_cast<pid_t>(pid), label, timeout)) return failure;
      }
    }
  }
  // Reached when the daemon has ended, but also for a record that is malformed or names a process
  // no longer there: such a record is removed too.
  if (::unlinkat(directoryFd, name.c_str(), 0) == 0) syncDirectory(directoryFd);
  return std::nullopt;
}

fs::path managerSocketPath(const Paths& paths) {
  return paths.systemRoot() / "private" / "var" / "run" / "servicemanager" / "control";
}
fs::path notifySocketPath(const Paths& paths) {
  return paths.systemRoot() / "private" / "var" / "run" / "servicemanager" / "notify";
}

// stopServiceManager recognises this condition by comparing the whole sentence, so both must go on
// using this function.
std::string managerNotRunningSentence(const Paths& paths) {
  return "The service manager of " + paths.systemRoot().string() +
         " is not running; an administrator starts it with scripts/setup-platform-root.";
}

bool isRoot(uid_t uid) { return uid == 0; }

std::string approvalSentence() {
  return "The Quillet Helper needs an administrator's approval: only root can register and start its launch "
         "daemon. Start Quillet once as root (for example with sudo), or install the systemd units of "
         "packaging/systemd.";
}

}  // namespace detail

using namespace detail;

namespace {

// Whether a service manager holds this system root: its lock is taken. Without a registration directory there
// is none.
bool managerHoldsLock(int directoryFd) {
  // Never a FIFO or a device opened in a way that waits or acts: only a regular file can be the manager's lock.
  Fd lock(::openat(directoryFd, kManagerLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!lock || ::fstat(lock.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  // A shared lock is refused only while someone holds the file exclusively, and two probes at the
  // same moment do not mistake each other for a manager. A lock obtained here ends when `lock` is
  // closed on return. Errors other than EWOULDBLOCK count as "not held".
  if (::flock(lock.get(), LOCK_SH | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

// One request to the service manager of the system root and its one-line answer, within `timeout`. Throws the
// not-running sentence when no manager listens, and the answer "error <code> <description>" as that error.
std::string askManager(const Paths& paths, const std::string& request, std::chrono::milliseconds timeout) {
  const std::string path = managerSocketPath(paths).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit with its terminating NUL, hence `>=`: a path as long as the whole array
  // leaves no room for it.
  if (path.size() >= sizeof address.sun_path) fail(kInternalFailure, "The service manager's socket path is too long.");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // One deadline covers connecting, sending and waiting for the answer, so a slow first step
  // leaves less for the next. `left` does not go below 0, since poll would take a negative value
  // as no limit.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto left = [&] {
    return std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  };
  Fd fd;
  // A manager that has just taken its lock binds its socket a moment later.
  const auto startingDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Each attempt uses a new socket, because the state of a socket after a failed connect is not
    // specified. Assigning to `fd` closes the previous one.
    fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) failErrno("make a socket", errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    const int error = errno;
    if (error == EAGAIN || error == EINPROGRESS) {  // the manager's backlog is full: it is busy
      pollfd p{fd.get(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left())) == 1) break;
      fail(kServiceUnavailable, "The service manager of " + paths.systemRoot().string() + " did not answer in time.");
    }
    if (error == EINTR) continue;
    Fd directory;
    try {
      directory = openRegistrationDirectory(paths, false);
    } catch (const ErrorException&) {
    }
    // No one listens, but a held lock means that a manager is starting, so the connect is repeated
    // every 20 ms for up to five seconds. With the lock free there is nothing to wait for, and the
    // not-running sentence is thrown at once.
    if (directory && managerHoldsLock(directory.get()) && std::chrono::steady_clock::now() < startingDeadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    fail(kServiceUnavailable, managerNotRunningSentence(paths));
  }
  const std::string line = request + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL turns a connection closed by the manager into an error; the default SIGPIPE
    // would end the calling process.
    const ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd.get(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left())) == 1) continue;
    }
    fail(kServiceUnavailable, "The service manager of " + paths.systemRoot().string() + " did not take the request.");
  }
  std::string answer;
  char buffer[1024];
  while (answer.find('\n') == std::string::npos) {
    pollfd p{fd.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      fail(kServiceUnavailable, "The service manager of " + paths.systemRoot().string() + " did not answer within " +
                                    std::to_string(timeout.count() / 1000) + " seconds.");
    }
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The manager closed the connection or the read failed. Without a newline in what has arrived
    // so far, this ends below as an unanswered request.
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    // Bounds the memory spent on a peer that sends without a newline.
    if (answer.size() > 8192) break;
  }
  const auto end = answer.find('\n');
  if (end == std::string::npos) {
    fail(kServiceUnavailable, "The service manager of " + paths.systemRoot().string() + " ended the request unanswered.");
  }
  // Everything from the newline on is dropped, so callers get the bare line.
  answer.resize(end);
  if (answer.starts_with("error ")) {
    std::size_t used = 0;
    std::int64_t code = kInternalFailure;
    try {
      // For "error 5 not found" the number is read from index 6 and `used` is 1, so the
      // description starts at index 8, "not found". A bare "error 5" has nothing there, and the
      // whole line becomes the description.
      code = std::stoll(answer.substr(6), &used);
    } catch (const std::exception&) {
      used = 0;
    }
    fail(code, 6 + used + 1 <= answer.size() ? answer.substr(6 + used + 1) : answer);
  }
  return answer;
}

}  // namespace

std::string_view statusText(ServiceStatus status) {
  // These texts are stored in state files, so changing one makes existing files unreadable. There
  // is no default case, which lets a compiler warn about an enumerator left out; the return at the
  // end covers a value outside the enumeration.
  switch (status) {
    case ServiceStatus::notRegistered:
      return "notRegistered";
    case ServiceStatus::enabled:
      return "enabled";
    case ServiceStatus::requiresApproval:
      return "requiresApproval";
    case ServiceStatus::notFound:
      return "notFound";
  }
  return "notRegistered";
}

fs::path registrationDirectory(const Paths& paths) {
  return paths.systemRoot() / "private" / "var" / "db" / "ServiceManagement";
}

DaemonService::DaemonService(const Paths& paths, fs::path bundle, std::string plistName, DaemonServiceOptions options)
    : paths_(paths), bundle_(std::move(bundle)), plistName_(std::move(plistName)), options_(options) {}

DaemonService DaemonService::daemonServiceWithPlistName(const Paths& paths, fs::path applicationBundle,
                                                        std::string plistName, DaemonServiceOptions options) {
  return DaemonService(paths, std::move(applicationBundle), std::move(plistName), options);
}

ServiceStatus DaemonService::status() const {
  if (!isPlainName(plistName_)) return ServiceStatus::notFound;
  std::error_code ec;
  // symlink_status does not follow a link, which agrees with readBounded: a property list that is
  // a link could not be read for registering either. An error sets `ec` and leaves a type that is
  // not regular, so it ends as notFound.
  if (!fs::is_regular_file(fs::symlink_status(bundlePlistPath(bundle_, plistName_), ec))) {
    return ServiceStatus::notFound;
  }
  std::optional<Registration> registration;
  try {
    Fd directory = openRegistrationDirectory(paths_, false);
    if (directory) registration = readRegistration(directory.get(), stateFileName(plistName_));
  } catch (const ErrorException&) {
    registration.reset();
  }
  // A registration counts just for the bundle path it was made with; one made by a copy of the
  // application elsewhere is ignored.
  if (registration && registration->bundle == bundle_.string()) {
    if (registration->status == ServiceStatus::enabled) return ServiceStatus::enabled;
    if (registration->status == ServiceStatus::requiresApproval) return ServiceStatus::requiresApproval;
  }
  // Also reached with a stored notRegistered, which unregistering leaves behind. Root can register
  // by itself and sees notRegistered; anyone else needs root first and sees requiresApproval.
  return isRoot(options_.callerUid) ? ServiceStatus::notRegistered : ServiceStatus::requiresApproval;
}

std::string DaemonService::statusExplanation() const {
  // What stands at the registration's name and is no regular file is named: registering again moves it aside.
  const auto unusable = [&]() -> std::string {
    // This text is an addition to another sentence, so each failure here yields an empty string
    // instead of replacing the main explanation.
    try {
      Fd directory = openRegistrationDirectory(paths_, false);
      if (!directory || !isPlainName(plistName_)) return "";
      const auto entry = unusableEntry(directory.get(), stateFileName(plistName_));
      return entry ? " Its registration is unusable: " + *entry + "." : "";
    } catch (const ErrorException&) {
      return "";
    }
  };
  switch (status()) {
    case ServiceStatus::enabled:
      return "";
    case ServiceStatus::notFound:
      return "The application bundle has no launch daemon property list " + plistName_ + ".";
    case ServiceStatus::requiresApproval:
      return approvalSentence() + unusable();
    case ServiceStatus::notRegistered:
      return "The Quillet Helper is not registered yet." + unusable();
  }
  return "";
}

void DaemonService::registerService() const {
  if (!isPlainName(plistName_)) fail(kJobPlistNotFound, "The launch daemon property list name is not valid.");
  if (!isRoot(options_.callerUid)) fail(kOperationNotPermitted, approvalSentence());
  // The property list is read and the registration judged before anything is created, so a refused
  // daemon leaves no trace on disk.
  auto [plistBytes, registration] = readBundlePlist(bundle_, plistName_);
  if (const auto refusal = registrationRefusal(paths_, registration)) {
    fail(kInvalidPlist, "The launch daemon " + plistName_ + " is not registered: " + *refusal + ".");
  }
  Fd directory = openRegistrationDirectory(paths_, true);
  // Just an enabled registration of the same bundle stops the call. A state file marked
  // notRegistered, an unreadable one or one of another bundle is replaced.
  if (const auto existing = readRegistration(directory.get(), stateFileName(plistName_));
      existing && existing->status == ServiceStatus::enabled && existing->bundle == registration.bundle) {
    fail(kAlreadyRegistered, "The launch daemon " + plistName_ + " is already registered.");
  }
  // First the copy of the property list, then the registration that names it.
  const fs::path launchDaemons = paths_.libraryLaunchDaemons();
  createDirectoriesOrFail(launchDaemons, "create " + launchDaemons.string());
  Fd launchDaemonsFd(openDirectory(launchDaemons));
  if (!launchDaemonsFd) failErrno("open " + launchDaemons.string(), errno);
  publishAtomically(launchDaemonsFd.get(), plistName_, plistBytes, 0644);
  // The status is set after the copy has been published, so an enabled state file is not written
  // before the property list it belongs to is in place.
  registration.status = ServiceStatus::enabled;
  publishAtomically(directory.get(), stateFileName(plistName_), encodeRegistration(registration), 0644);
  // A running service manager takes up the registration's socket now; one started later does so at its start.
  if (managerHoldsLock(directory.get())) {
    try {
      // The answer and any failure are dropped on purpose: the registration is already on disk,
      // and a manager that did not reload does not undo it.
      askManager(paths_, "reload", std::chrono::seconds(30));
    } catch (const ErrorException&) {
    }
  }
}

void DaemonService::unregisterService() const {
  if (!isPlainName(plistName_)) fail(kJobNotFound, "The launch daemon property list name is not valid.");
  if (!isRoot(options_.callerUid)) fail(kOperationNotPermitted, approvalSentence());
  Fd directory = openRegistrationDirectory(paths_, false);
  std::optional<Registration> registration;
  std::optional<std::string> setAside;
  if (directory) {
    // What is no regular file at the registration's name holds no registration: it is moved aside and named.
    try {
      setAside = platform::moveUnusableEntryAside(directory.get(), stateFileName(plistName_), false);
    } catch (const ErrorException& e) {
      setAside = e.error().description;
    }
    registration = readRegistration(directory.get(), stateFileName(plistName_));
  }
  // Unregistering keeps the state file and marks it notRegistered, so a second call ends here. If
  // something was moved aside, or could not be, the sentence says so, as that may be why no
  // registration was found.
  if (!registration || registration->status == ServiceStatus::notRegistered) {
    fail(kJobNotFound, "The launch daemon " + plistName_ + " is not registered" + (setAside ? ": " + *setAside : "") + ".");
  }
  // First the registration ends (no new start), then the running daemon, then the copy of the property list.
  registration->status = ServiceStatus::notRegistered;
  publishAtomically(directory.get(), stateFileName(plistName_), encodeRegistration(*registration), 0644);
  // The service manager ends the daemon and gives up its socket; without one the recorded daemon (left by a
  // manager that ended) is ended here, under the manager's lock so that no manager starts meanwhile.
  const auto stopTimeout = options_.stopTimeout;
  // The lock is taken as every store takes its lock: whatever stands at its name that nobody holds and that is no
  // lock file is moved aside and the lock made anew; a held one is never moved.
  const auto takeLock = [&](std::chrono::milliseconds bound) {
    // An empty Fd means that somebody held the lock for the whole bound; other failures to take it
    // are raised.
    try {
      return takeManagerLock(paths_, directory.get(), bound);
    } catch (const platform::LockWaitExpired&) {
      return Fd();
    } catch (const ErrorException& e) {
      fail(kInternalFailure, "The service manager could not take its lock: " + e.error().description);
    }
  };
  // A bound of zero asks whether the lock is free now. If it is taken, a manager is assumed to run
  // and is asked to stop the daemon. If not, the lock stays with this function until it returns,
  // so no manager starts while the copy is removed.
  Fd lock = takeLock(std::chrono::milliseconds(0));
  const auto stopWithoutManager = [&] {
    if (auto failure = stopRecordedDaemon(directory.get(), registration->label, stopTimeout)) {
      fail(kServiceUnavailable, *failure);
    }
  };
  if (lock) {
    stopWithoutManager();
  } else {
    try {
      // Ending a daemon may take `stopTimeout` for SIGTERM and again for SIGKILL, with ten seconds
      // on top for the exchange: a stop timeout of 5 s allows 20 s in all.
      askManager(paths_, "stop " + registration->label, stopTimeout * 2 + std::chrono::seconds(10));
    } catch (const ErrorException&) {
      // A manager that ended meanwhile (killed while it stopped the daemon) leaves the daemon's record: the
      // daemon is ended here then. A manager that still runs and did not answer is the failure.
      lock = takeLock(std::chrono::seconds(5));
      // Rethrows the failure of the request. The lock is still held after five more seconds, so
      // the daemon remains the running manager's to end.
      if (!lock) throw;
      stopWithoutManager();
    }
  }
  // The copy goes; anything else at its name (a directory would keep every unregistration from ending) is moved
  // aside, never removed.
  Fd launchDaemonsFd(openDirectory(paths_.libraryLaunchDaemons()));
  // When the folder cannot be opened, the removal is skipped and unregistering still succeeds.
  if (launchDaemonsFd) {
    if (auto failure = removeRecord(launchDaemonsFd.get(), plistName_)) {
      fail(kInternalFailure, "The launch daemon property list was not removed: " + *failure);
    }
  }
}

bool machServiceAcceptsConnections(const Paths& paths, std::string_view machServiceName) {
  const auto path = xpc::machServiceSocketPath(paths, machServiceName).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // This function answers yes or no and does not throw for a path that is too long: no service
  // could be reached there. It only connects and closes again, and does not ask the manager to
  // start anything.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  // The socket does not block, so a service whose queue of pending connections is full also counts
  // as not accepting.
  return r == 0;
}

void ensureMachServiceRunning(const Paths& paths, std::string_view machServiceName, LaunchOptions options) {
  if (!isPlainName(machServiceName)) fail(kJobNotFound, "The Mach service name is not valid.");
  // The manager does the starting. The answer's text is not needed, because an "error" answer, a
  // timeout or a missing manager arrives as an exception.
  askManager(paths, "ensure " + std::string(machServiceName), options.answerTimeout);
}

std::optional<pid_t> runningDaemon(const Paths& paths, std::string_view machServiceName) {
  if (!isPlainName(machServiceName)) return std::nullopt;
  // Throws when no manager answers, so an empty result means that the manager replied without
  // naming a running daemon. "running 412" gives 412, the digits from index 8 on.
  const std::string answer = askManager(paths, "print " + std::string(machServiceName), std::chrono::seconds(30));
  // "running <pid>" or "waiting"
  if (answer.starts_with("running ")) {
    try {
      return static_cast<pid_t>(std::stol(answer.substr(8)));
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

bool serviceManagerRunning(const Paths& paths) {
  try {
    // A manager that is there but does not answer within 30 seconds counts as not running, and so
    // does one that answers with an error.
    askManager(paths, "ping", std::chrono::seconds(30));
    return true;
  } catch (const ErrorException&) {
    return false;
  }
}

void stopServiceManager(const Paths& paths, std::chrono::milliseconds timeout) {
  Fd directory = openRegistrationDirectory(paths, false);
  if (!directory || !managerHoldsLock(directory.get())) return;
  try {
    askManager(paths, "quit", timeout);
  } catch (const ErrorException& e) {
    // A manager that ended between the lock check and the request has done what was wanted. Its
    // sentence is recognised by its text; other failures are passed on.
    if (e.error().description != managerNotRunningSentence(paths)) throw;
  }
  // The answer to "quit" does not prove that the manager is gone; the released lock does, and a
  // successor needs that lock. The wait has a deadline of its own, so the whole call may take
  // about twice `timeout`.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (managerHoldsLock(directory.get())) {
    if (std::chrono::steady_clock::now() >= deadline) {
      fail(kServiceUnavailable, "The service manager of " + paths.systemRoot().string() + " did not end in time.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string openSystemSettingsLoginItems(const Paths& paths) {
  // Leaving a record is an extra: whether it succeeds, fails or finds no directory, the caller
  // gets the same approval sentence.
  try {
    Fd directory = openRegistrationDirectory(paths, false);
    if (directory) {
      std::vector<std::string> notes;  // a caller that may not write here leaves no record
      Fd log = openAppendedLog(directory.get(), "login-items-requests.log", notes);
      if (log) {
        // The time is written as whole seconds since the epoch, one line for each request.
        const std::string line = "login items settings requested at " + std::to_string(std::time(nullptr)) + "\n";
        (void)!::write(log.get(), line.data(), line.size());
      }
    }
  } catch (const ErrorException&) {
  }
  return approvalSentence();
}

}  // namespace quillet::platform::servicemanagement
