/*
 * Decides whether this machine is the prepared laboratory virtual machine and throws at the first
 * condition that does not hold. RuntimeHost supplies the facts through paths and function objects,
 * and checkLaboratoryPreconditions puts the checks in order: directory, marker and token first,
 * then the protection tool, then user, session, machine model, installed application and target.
 * The file checks build on each other, because the directory's owner and mode are what give the
 * files inside it their weight. Helpers for bounded reading, UTF-8 and child processes turn
 * doubtful input into a failure, not a guess.
 */
#include "maintenance/SystemIconRuntimePreconditions.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "maintenance/SystemIconRuntimeRecords.h"
#include "platform/Error.h"
#include "platform/HostInformation.h"
#include "platform/PropertyList.h"
#include "rules/IconTargetClassifier.h"
#include "rulemodel/RuleModel.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"

// POSIX leaves this declaration to the program; runProtectionStatusTool copies the variables from
// it for its child.
extern char** environ;

namespace quillet::maintenance::QuilletSystemIconRuntime {
namespace fs = std::filesystem;

namespace {

// Bounds the marker, the consumed-token record and the system version file alike.
constexpr std::size_t kMaximumLabFileBytes = 65536;
// Compared as a whole after trimming, final full stop included, so an answer with extra words does
// not match.
constexpr const char* kSIPEnabled = "System Integrity Protection status: enabled.";

// Looks at a symbolic link itself, so a link fails the callers' tests for a directory or regular
// file. errno is left in place for checkTokenConsumed to read.
bool statNoFollow(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// The whole file, at most the bound (anything larger is refused before it is read); a failure throws the
// POSIX file error unchanged.
platform::Bytes readBoundedFile(const fs::path& path, std::size_t bound) {
  int fd;
  do {
    // O_NOFOLLOW refuses a link as the last path component. O_NONBLOCK keeps the open of a FIFO
    // from waiting for a writer, so the regular-file test below gets its turn.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) platform::throwPosixFileError(path.string(), errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int code = errno != 0 ? errno : EINVAL;
    ::close(fd);
    platform::throwPosixFileError(path.string(), S_ISREG(st.st_mode) ? code : EINVAL);
  }
  platform::Bytes bytes;
  std::uint8_t buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      const int code = errno;
      ::close(fd);
      platform::throwPosixFileError(path.string(), code);
    }
    if (n == 0) break;
    // Tested before the append, so the result never grows past the bound. With a bound of 65536,
    // eight full buffers of 8192 pass, and one further byte ends in EFBIG.
    if (bytes.size() + static_cast<std::size_t>(n) > bound) {
      ::close(fd);
      platform::throwPosixFileError(path.string(), EFBIG);
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

// The description is fixed, while the parser's own words go into NSDebugDescription only.
[[noreturn]] void propertyListFailure(const std::string& what) {
  platform::Error error;
  error.domain = kDecodingErrorDomain;
  error.code = 3840;
  error.description = "The data couldn’t be read because it isn’t in the correct format.";
  error.userInfo[platform::kLocalizedDescriptionKey] = error.description;
  error.userInfo["NSDebugDescription"] = what;
  throw platform::ErrorException(std::move(error));
}

std::string trimmed(std::string_view text) {
  const char* spaces = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(spaces);
  // Text that is empty or all white space has no first character to keep and gives an empty
  // string.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(spaces);
  return std::string(text.substr(first, last - first + 1));
}

bool isValidUTF8(std::string_view text) {
  std::size_t index = 0;
  while (index < text.size()) {
    const auto c = static_cast<unsigned char>(text[index]);
    // The lead byte gives the length: 0xE2 shifted right by 4 is 0xE, so three bytes. A stray
    // continuation byte such as 0x80 matches no pattern, gets length 0 and is refused, as is a
    // sequence cut off by the end of the text.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || index + length > text.size()) return false;
    // Keeps the payload bits of the lead byte. For length 3 the mask is 0x7F >> 3 = 0x0F, so 0xE2
    // contributes 2.
    std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[index + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Refuses code points written with more bytes than needed, those above the Unicode range and
    // surrogates. The bytes C0 AF decode to 0x2F, which is below 0x80 and so too small for two
    // bytes.
    if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
        code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    index += length;
  }
  return true;
}

std::optional<std::string> sysctlTextOf(const platform::HostInformation& host, std::string_view name) {
  const auto value = host.sysctlString(name);
  const std::string* bytes = std::get_if<std::string>(&value);
  // A missing value and one of at most a single byte both count as no answer, so callers get
  // nullopt here and not an empty text.
  if (bytes == nullptr || bytes->size() <= 1) return std::nullopt;
  return systemicons::SystemIconService::cStringFromBuffer(platform::byteView(*bytes));
}

}  // namespace

// ---- the host ----

RuntimeHost RuntimeHost::live() {
  // A location that cannot be determined does not stop the host from being built: it gets the
  // system root and an empty second path. checkLaboratoryPreconditions asks for the home again and
  // refuses there.
  RuntimeHost host([] {
    try {
      return platform::Paths::fromEnvironment();
    } catch (const platform::LocationUnavailable&) {
      return platform::Paths(platform::Paths::systemRootFromEnvironment(), fs::path());
    }
  }());
  // Shared by the sysctl and console-owner functions below, and kept alive by them when the host
  // is copied.
  const auto information =
      std::make_shared<platform::HostInformation>(platform::HostInformation::fromSettings(host.paths.systemRoot()));
  host.sysctlText = [information](std::string_view name) { return sysctlTextOf(*information, name); };
  host.effectiveUserID = [] { return ::geteuid(); };
  host.consoleOwner = [information] { return information->consoleOwner(); };
  host.hasGraphicalSession = [] { return platform::HostInformation::hasGraphicalSession(); };
  // An unset variable gives nullopt, while one set to nothing gives an empty string. The text is
  // copied at once because a later change of the environment may invalidate getenv's pointer.
  host.environmentVariable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  host.mainBundle = [] { return platform::MainBundle::info(); };
  host.operatingSystemVersion = [] {
    struct utsname names {};
    if (::uname(&names) != 0) return std::string("Linux");
    return std::string(names.sysname) + " " + names.release + " " + names.version;
  };
  return host;
}

fs::path RuntimeHost::labDirectory() const { return paths.resolve(kLabDirectoryMacPath); }
fs::path RuntimeHost::labMarker() const { return labDirectory() / "prepared-v1"; }
fs::path RuntimeHost::targetURL() const { return paths.resolve(kTargetPath); }
fs::path RuntimeHost::installedApplicationURL() const { return paths.applications() / "Quillet.app"; }

std::string RuntimeHost::sysctlTextOrUnknown(std::string_view name) const {
  // The function object may be empty, and calling an empty one would throw; that case and a
  // missing value both end as "unknown".
  auto text = sysctlText ? sysctlText(name) : std::nullopt;
  return text ? *text : std::string("unknown");
}

// ---- the checks ----

void checkLabDirectory(const RuntimeHost& host) {
  struct stat st {};
  // With root as owner and mode 0755, only root can add, replace or remove entries, which the
  // marker and token checks rely on. The lstat comes first in the condition, so the other tests
  // read a filled structure.
  if (!statNoFollow(host.labDirectory(), st) || !S_ISDIR(st.st_mode) || st.st_uid != 0 || st.st_gid != 0 ||
      (st.st_mode & 0777) != 0755)
    throwRuntimeError(kLabDirectoryMessage);
}

void checkLabMarker(const RuntimeHost& host) {
  struct stat st {};
  const fs::path marker = host.labMarker();
  // Exactly one link means that the file has no second name elsewhere. The size is tested for at
  // least 1 before the cast to an unsigned type, which would turn a negative number into a huge
  // one.
  if (!statNoFollow(marker, st) || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1 ||
      (st.st_mode & 0777) != 0444 || st.st_size < 1 || static_cast<std::size_t>(st.st_size) > kMaximumLabFileBytes)
    throwRuntimeError(kLabMarkerMetadataMessage);

  // The file is opened by name again after the lstat, so the read applies the bound once more
  // instead of relying on the size seen above.
  const platform::Bytes bytes = readBoundedFile(marker, kMaximumLabFileBytes);
  platform::plist::Value document;
  try {
    document = platform::plist::parse(bytes, kMaximumLabFileBytes);
  } catch (const platform::plist::ParseError& error) {
    propertyListFailure(error.what());
  }
  const auto* dictionary = document.as<platform::plist::Dictionary>();
  if (dictionary == nullptr) throwRuntimeError(kLabMarkerMismatchMessage);
  std::vector<std::string> values;
  // The order of the keys fixes the indexes used below: values[0] is the format and values[4] the
  // image digest. A missing key or a value that markerText cannot turn into text ends the check.
  for (const char* key : {"format", "macosMajor", "productVersion", "buildVersion", "imageDigest"}) {
    const auto found = dictionary->find(key);
    auto text = found == dictionary->end() ? std::nullopt : markerText(found->second);
    if (!text) throwRuntimeError(kLabMarkerMismatchMessage);
    values.push_back(std::move(*text));
  }
  const auto system = readSystemVersion(host);
  if (!system) throwRuntimeError(kLabMarkerMismatchMessage);
  const auto& [productVersion, buildVersion] = *system;
  if (values[0] != "orvex.Quillet.runtime-lab-v1") throwRuntimeError(kLabMarkerMismatchMessage);
  // The first non-empty piece before a full stop (one split at most, empty pieces dropped).
  std::string major;
  {
    const std::string_view version = productVersion;
    const auto dot = version.find('.');
    // For "15.3.1" this gives "15", and without a full stop the whole text. For ".5" the first
    // piece is empty and the next line takes "5".
    std::string_view first = version.substr(0, dot);
    if (first.empty() && dot != std::string_view::npos) first = version.substr(dot + 1);
    major = std::string(first);
  }
  if (major.empty() || values[1] != major) throwRuntimeError(kLabMarkerMismatchMessage);
  if (values[2] != productVersion || values[3] != buildVersion) throwRuntimeError(kLabMarkerMismatchMessage);
  const std::string& digest = values[4];
  // The prefix has 7 characters and a SHA-256 digest 64 hexadecimal digits, together 71. The size
  // is tested first, so substr(7) stays within the text. Only the form is checked here; the digest
  // is not compared with an image.
  if (digest.size() != 71 || !digest.starts_with("sha256:") || !isDigestText(std::string_view(digest).substr(7)))
    throwRuntimeError(kLabMarkerMismatchMessage);
}

// Lets a marker hold its values as strings or numbers: the integer 15 and the real 15.0 both
// become "15", and 15.5 becomes "15.5". Types not listed here give nullopt, which checkLabMarker
// treats as a mismatch.
std::optional<std::string> markerText(const platform::plist::Value& value) {
  if (const auto* text = value.as<std::string>()) return *text;
  if (const auto* integer = value.as<std::int64_t>()) return std::to_string(*integer);
  if (const auto* large = value.as<std::uint64_t>()) return std::to_string(*large);
  if (const auto* real = value.as<double>()) {
    if (!std::isfinite(*real)) return std::nullopt;
    // Whole numbers below 1e15 in size fit a 64-bit integer exactly, so they are printed without
    // fraction or exponent. Larger ones go through to_chars, where 1e15 comes out as "1e+15".
    if (std::trunc(*real) == *real && std::fabs(*real) < 1e15) return std::to_string(static_cast<std::int64_t>(*real));
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, *real);
    if (error != std::errc()) return std::nullopt;
    return std::string(buffer, end);
  }
  return std::nullopt;
}

// Throws unless the variable holds a lowercase canonical UUID. checkTokenConsumed puts the token
// into a file name, and this form leaves no room for a slash or a dot.
std::string runtimeToken(const RuntimeHost& host) {
  const auto token = host.environmentVariable(kRuntimeTokenVariable);
  if (!token || !isLowercaseCanonicalUUID(*token)) throwRuntimeError(kTokenMalformedMessage);
  return *token;
}

// Needs two things at once: a root-owned record that carries this run's token in its name, and no
// pending token file left beside it.
void checkTokenConsumed(const RuntimeHost& host) {
  const std::string token = runtimeToken(host);
  struct stat st {};
  const fs::path consumed = host.labDirectory() / ("consumed-token-v1-" + token + ".plist");
  // Only metadata is examined, since mode 0400 with root as owner keeps an ordinary user from
  // opening the record.
  if (!statNoFollow(consumed, st) || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_gid != 0 || st.st_nlink != 1 ||
      (st.st_mode & 0777) != 0400 || st.st_size < 1 || static_cast<std::size_t>(st.st_size) > kMaximumLabFileBytes)
    throwRuntimeError(kTokenNotConsumedMessage);
  struct stat pending {};
  // Absence must be proved. Success of lstat means that the file is there, and an error other than
  // ENOENT, such as a refused search of the directory, leaves the question open; both throw.
  if (statNoFollow(host.labDirectory() / "run-token-v1.plist", pending) || errno != ENOENT)
    throwRuntimeError(kTokenNotConsumedMessage);
}

// Gives the product and build versions as a pair, or nullopt when the file cannot be read or
// parsed or lacks either key. checkLabMarker then reports a mismatch, so the cause is not passed
// on.
std::optional<std::pair<std::string, std::string>> readSystemVersion(const RuntimeHost& host) {
  try {
    const platform::Bytes bytes = readBoundedFile(host.paths.resolve(kSystemVersionMacPath), kMaximumLabFileBytes);
    const platform::plist::Value document = platform::plist::parse(bytes, kMaximumLabFileBytes);
    if (document.as<platform::plist::Dictionary>() == nullptr) return std::nullopt;
    auto product = document.string("ProductVersion");
    auto build = document.string("ProductBuildVersion");
    if (!product || !build) return std::nullopt;
    return std::make_pair(std::move(*product), std::move(*build));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Runs the tool with a bounded output and a deadline and returns its trimmed standard output.
// Failure to start, a timeout, too much output, a bad exit and invalid UTF-8 all end in the same
// error.
std::string runProtectionStatusTool(const RuntimeHost& host, const std::vector<std::string>& arguments) {
  // The code after a call relies on this lambda throwing; it does not return a status.
  const auto unreadable = [] { throwRuntimeError(kProtectionUnreadableMessage); };
  const fs::path tool = host.paths.resolve(kProtectionToolMacPath);

  int pipeFds[2];
  // Close-on-exec removes both pipe ends from the child. The copy that dup2 makes on standard
  // output does not inherit the flag and is the one that stays open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) unreadable();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Inherited values are dropped so that the entries added below are the only ones of their
    // name. The caller compares the answer literally, so its language must not vary.
    if (text.starts_with("LC_ALL=") || text.starts_with("LANG=")) continue;
    environment.emplace_back(text);
  }
  environment.emplace_back("LC_ALL=C");
  environment.emplace_back("LANG=C");
  std::vector<char*> envp;
  // The pointers are taken once the vector is complete, because further growth could move the
  // strings and leave the pointers dangling.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = tool.string();
  std::vector<std::string> argumentCopies = arguments;
  std::vector<char*> argv{program.data()};
  for (std::string& argument : argumentCopies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // Returns the error number directly instead of setting errno, and takes the program as a path
  // without searching PATH.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write end is closed next, whether or not the spawn worked. While it stayed open,
  // the read loop could not reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    unreadable();
  }

  // Read until end of file or one byte past the bound, never past the deadline; then the child is reaped (and
  // killed first when it is still running at the deadline or after an over-long output).
  const auto deadline = std::chrono::steady_clock::now() + host.protectionToolDeadline;
  std::string output;
  bool timedOut = false;
  bool readFailed = false;
  for (;;) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The remainder is cut to whole milliseconds, so less than one millisecond counts as expired.
    if (remaining <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd entry {
      pipeFds[0], POLLIN, 0
    };
    // Waits at most a second per round and then works out the remainder again. The cap also keeps
    // the value within int for a long deadline.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(remaining, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      readFailed = true;
      break;
    }
    if (ready == 0) continue;
    char buffer[1024];
    // Leaves room for one byte past the maximum: with the output exactly full, room is 1, and that
    // extra byte proves the excess. It cannot be 0, which would make read return 0 and look like
    // end of file.
    const std::size_t room = kMaximumProtectionToolOutput + 1 - output.size();
    const ssize_t n = ::read(pipeFds[0], buffer, std::min(room, sizeof buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readFailed = true;
      break;
    }
    if (n == 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
    if (output.size() > kMaximumProtectionToolOutput) break;
  }
  ::close(pipeFds[0]);

  int status = 0;
  bool ended = false;
  const bool mustKill = timedOut || readFailed || output.size() > kMaximumProtectionToolOutput;
  if (!mustKill) {
    // The output is complete; the child still gets only what is left of the deadline to exit.
    for (;;) {
      // Does not block, because a child can close its output and keep running; the loop asks every
      // 5 milliseconds until the deadline.
      const pid_t waited = ::waitpid(pid, &status, WNOHANG);
      if (waited == pid) {
        ended = true;
        break;
      }
      if (waited < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait may block without a deadline. It collects the child
    // so that no zombie remains.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    unreadable();
  }
  // Complete output is not enough: a child that was ended by a signal or returned a non-zero
  // status has its text discarded.
  if (mustKill || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.size() > kMaximumProtectionToolOutput ||
      !isValidUTF8(output))
    unreadable();
  return trimmed(output);
}

bool isVirtualMachineModel(const RuntimeHost& host) {
  const auto model = host.sysctlText ? host.sysctlText("hw.model") : std::nullopt;
  if (!model) return false;
  // Prefixes let one entry cover a family, so "VirtualMac2,1" matches "VirtualMac". The comparison
  // is case-sensitive, and a host without a model counts as no virtual machine.
  for (const char* prefix : {"VirtualMac", "VMware", "Parallels", "QEMU", "VirtualBox"})
    if (model->starts_with(prefix)) return true;
  return false;
}

void checkLaboratoryPreconditions(const RuntimeHost& host) {
  checkLabDirectory(host);
  checkLabMarker(host);
  checkTokenConsumed(host);

  // Each call has a deadline of its own, so the two together may take twice the host's limit.
  const std::string status = runProtectionStatusTool(host, {"status"});
  const std::string authenticatedRoot = runProtectionStatusTool(host, {"authenticated-root", "status"});
  // The first answer must match one text exactly, while the second is accepted with or without its
  // final full stop.
  if (status != kSIPEnabled || (authenticatedRoot != "Authenticated Root status: enabled" &&
                                authenticatedRoot != "Authenticated Root status: enabled."))
    throwRuntimeError(kProtectionDisabledMessage);

  // One message covers every condition below, so it does not tell which one failed. Later lines
  // dereference values tested before them and count on this throwing.
  const auto refuse = [] { throwRuntimeError(kProductionInstallMessage); };
  const uid_t euid = host.effectiveUserID();
  // User ids 0 to 500, root among them, are refused; 501 is the first that passes.
  if (euid < 501) refuse();
  const auto console = host.consoleOwner();
  // The run must belong to the user who owns the console; having no owner is refused as well.
  if (!console || *console != euid) refuse();
  if (!host.hasGraphicalSession()) refuse();
  if (!isVirtualMachineModel(host)) refuse();
  const platform::MainBundleInfo bundle = host.mainBundle();
  if (!bundle.identifier || *bundle.identifier != "orvex.Quillet") refuse();
  const fs::path install = host.installedApplicationURL();
  if (!bundle.bundlePath ||
      rules::standardizedPath(bundle.bundlePath->string()) != rules::standardizedPath(install.string()))
    refuse();
  // The bundle path is known to be present here, because the condition above refused a missing
  // one.
  if (!systemicons::PrivilegedHelperManager::isApplicationAtInstallLocation(*bundle.bundlePath, install)) refuse();
  const fs::path target = host.targetURL();
  struct stat st {};
  // Follows links, unlike the lstat checks above; it only establishes that something exists at the
  // target path.
  if (::stat(target.c_str(), &st) != 0) refuse();
  const auto info = platform::MainBundle::readInfo(target / "Contents" / "MacOS" / "placeholder");
  // The identifier comes from what is installed at the path, so another application in the
  // target's place is refused.
  if (!info.identifier || *info.identifier != kTargetBundleIdentifier) refuse();
  if (!systemicons::SystemIconService::isProtectedApplicationBundle(target.string(), host.paths)) refuse();
  std::string home;
  try {
    home = platform::Paths::home().string();
  } catch (const platform::LocationUnavailable&) {
    refuse();
  }
  // Looks the target up by path and identifier together. The comparison of paths at the end then
  // refuses a result that names a different place.
  const auto resolved =
      systemicons::resolveInstalledApplicationTarget(target.string(), kTargetBundleIdentifier, home, host.paths);
  if (!resolved) refuse();
  if (rules::standardizedPath(resolved->url) != rules::standardizedPath(target.string())) refuse();
}

}  // namespace quillet::maintenance::QuilletSystemIconRuntime
