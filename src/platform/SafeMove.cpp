/*
 * Moves a file or folder into another folder, by a plain rename where the kernel allows it and
 * otherwise by copying, publishing and deleting. moveItemWithoutReplacing normalizes the paths and
 * tries the rename; EXDEV or forceCopy leads to moveByCopying, which checks the tree, copies it
 * under a temporary name, syncs, renames it into place and then removes the source. The recursive
 * helpers work on a name relative to an open parent descriptor, and the path string passed along
 * serves their error reports. An empty optional means success, while the first StepError ends the
 * walk and becomes the error of the outcome.
 */
#include "platform/SafeMove.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/FileSystemCalls.h"
#include "platform/UniqueFd.h"

namespace quillet::platform {
namespace {

// A failed step: errno and the path it concerned.
struct StepError {
  int code = 0;
  std::string path;
};

// Repeats the call while it fails with EINTR; any other failure comes back with errno untouched,
// so callers read errno right afterwards. The call must return a signed number that is negative on
// failure.
template <typename Call>
auto retryEINTR(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// Adds no second slash after a folder that ends in one: "/" and "a" give "/a", "/x" and "a" give
// "/x/a".
std::string join(const std::string& folder, std::string_view name) {
  if (!folder.empty() && folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// The loop stops at one character, so "/a//" becomes "/a" but the root "/" stays.
std::string trimmedSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A rename changes the folder's entries and not the file, so it is the folder that must be synced
// to make it durable.
bool syncDirectory(const std::string& path) {
  UniqueFd fd(retryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  return fd && retryEINTR([&] { return ::fsync(fd.get()); }) == 0;
}

std::string parentOf(const std::string& path) {
  // "/a/b" gives "/a". A slash at position 0 is its own case, because cutting "/a" there would
  // leave an empty string instead of "/".
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string randomSuffix() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // getrandom never fails for 8 bytes on a running system; the pid keeps the name unique enough otherwise.
    const pid_t pid = ::getpid();
    // The four bytes of the pid are used twice, lowest first: pid 4660 (0x1234) gives the suffix
    // "3412000034120000".
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(pid >> (8 * (i % 4)));
  }
  char text[sizeof bytes * 2 + 1] = {};
  // Size 3 covers two digits and the NUL; the next pair overwrites that NUL, and the last one
  // falls into the seventeenth byte, after 16 digits.
  for (std::size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

// Extended attributes of one item onto another. A destination that takes none (ENOTSUP) keeps none, as a
// copy onto such a volume does; a source attribute that vanished meanwhile is skipped.
std::optional<StepError> copyAttributes(int from, int to, const std::string& path) {
  // Without a buffer the call returns only the size the list needs. A source whose file system
  // knows no attributes has nothing to carry over, so ENOTSUP counts as success.
  ssize_t size = retryEINTR([&] { return ::flistxattr(from, nullptr, 0); });
  if (size < 0) {
    if (errno == ENOTSUP) return std::nullopt;
    return StepError{errno, path};
  }
  if (size == 0) return std::nullopt;
  std::vector<char> names(static_cast<std::size_t>(size));
  size = retryEINTR([&] { return ::flistxattr(from, names.data(), names.size()); });
  if (size < 0) return StepError{errno, path};
  // The list is a run of NUL-terminated names, so each step skips the name and its NUL: with
  // "user.a" and "user.b", at goes from 0 to 7 to 14 and the loop ends.
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    const char* name = names.data() + at;
    at += std::char_traits<char>::length(name) + 1;
    ssize_t length = retryEINTR([&] { return ::fgetxattr(from, name, nullptr, 0); });
    if (length < 0) {
      if (errno == ENODATA) continue;
      return StepError{errno, path};
    }
    std::vector<char> value(static_cast<std::size_t>(length));
    length = retryEINTR([&] { return ::fgetxattr(from, name, value.data(), value.size()); });
    if (length < 0) return StepError{errno, path};
    if (filecalls::fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0) != 0) {
      // Attributes outside "user." may need privileges to set, so EPERM on them is passed over;
      // EPERM on a "user." attribute stops the move, and the source is kept.
      if (errno == ENOTSUP || (errno == EPERM && std::string_view(name).rfind("user.", 0) != 0)) continue;
      return StepError{errno, path};
    }
  }
  return std::nullopt;
}

// Call this after the contents or children are written, since those writes change the modification
// time, and before fchmod, since a change of owner can clear the set-user-ID and set-group-ID
// bits. Ownership is carried over only when running as root; failures here do not stop the copy.
void copyOwnershipAndTimes(int to, const struct stat& status) {
  if (::geteuid() == 0) (void)::fchown(to, status.st_uid, status.st_gid);
  const struct timespec times[2] = {status.st_atim, status.st_mtim};
  (void)::futimens(to, times);
}

// The names in an open folder, without "." and "..".
std::optional<StepError> entryNames(int folderFd, const std::string& path, std::vector<std::string>& names) {
  // closedir closes the descriptor behind the stream, so a duplicate is handed over and folderFd
  // stays open for the caller.
  DIR* directory = ::fdopendir(::dup(folderFd));
  if (directory == nullptr) return StepError{errno, path};
  std::optional<StepError> failure;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // the two apart.
    errno = 0;
    const struct dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) failure = StepError{errno, path};
      break;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(directory);
  return failure;
}

// Opens the folder name inside parentFd (never through a link) and visits each of its entries, stopping at the
// first failure.
std::optional<StepError> forEachChild(int parentFd, const char* name, const std::string& path,
                                      const std::function<std::optional<StepError>(int, const std::string&)>& visit) {
  UniqueFd fd(retryEINTR(
      [&] { return ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd) return StepError{errno, path};
  // The names are gathered in full before the first visit, because removeTree deletes entries
  // during its visits and a folder changed while being read may list its entries unreliably.
  std::vector<std::string> children;
  if (auto failure = entryNames(fd.get(), path, children)) return failure;
  for (const std::string& child : children) {
    if (auto failure = visit(fd.get(), child)) return failure;
  }
  return std::nullopt;
}

// Refuses, before anything is written, a tree holding an item that cannot be copied.
std::optional<StepError> checkCopyable(int parentFd, const char* name, const std::string& path) {
  struct stat status {};
  if (::fstatat(parentFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return StepError{errno, path};
  // A link passes without a look at its target, since only its text is copied; a dangling link is
  // fine.
  if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) return std::nullopt;
  if (!S_ISDIR(status.st_mode)) return StepError{ENOTSUP, path};
  return forEachChild(parentFd, name, path, [&](int fd, const std::string& child) {
    return checkCopyable(fd, child.c_str(), join(path, child));
  });
}

// Declared ahead because copyDirectory and copyItem call each other.
std::optional<StepError> copyItem(int fromParent, const char* fromName, const std::string& fromPath, int toParent,
                                  const char* toName);

std::optional<StepError> copyFile(int fromParent, const char* fromName, const std::string& fromPath, int toParent,
                                  const char* toName) {
  // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since it was checked; the
  // test of the open descriptor below then refuses it with ENOTSUP.
  UniqueFd from(retryEINTR(
      [&] { return ::openat(fromParent, fromName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); }));
  if (!from) return StepError{errno, fromPath};
  struct stat status {};
  if (::fstat(from.get(), &status) != 0) return StepError{errno, fromPath};
  if (!S_ISREG(status.st_mode)) return StepError{ENOTSUP, fromPath};
  UniqueFd to(retryEINTR([&] {
    // O_EXCL insists on a new file, and mode 0600 keeps the contents private until the source's
    // mode is set at the end.
    return ::openat(toParent, toName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (!to) return StepError{errno, fromPath};
  char buffer[1 << 16];
  for (;;) {
    const ssize_t count = retryEINTR([&] { return ::read(from.get(), buffer, sizeof buffer); });
    if (count < 0) return StepError{errno, fromPath};
    if (count == 0) break;
    // A write may take less than it was given: of 65,536 bytes read, a first step of 40,000 leaves
    // 25,536 for the next, which starts at buffer + 40,000.
    for (ssize_t written = 0; written < count;) {
      const ssize_t step = retryEINTR([&] { return ::write(to.get(), buffer + written, count - written); });
      if (step < 0) return StepError{errno, fromPath};
      written += step;
    }
  }
  // Attributes are set while the mode is still 0600: under a source mode without owner write, such
  // as 0444, setting "user." attributes would be refused to an ordinary user.
  if (auto failure = copyAttributes(from.get(), to.get(), fromPath)) return failure;
  copyOwnershipAndTimes(to.get(), status);
  if (::fchmod(to.get(), status.st_mode & 07777) != 0) return StepError{errno, fromPath};
  if (retryEINTR([&] { return ::fsync(to.get()); }) != 0) return StepError{errno, fromPath};
  // Closed by hand and not left to the destructor because the result matters: some file systems
  // report a failed write only at close.
  if (to.close() != 0) return StepError{errno, fromPath};
  return std::nullopt;
}

std::optional<StepError> copyDirectory(int fromParent, const char* fromName, const std::string& fromPath,
                                       int toParent, const char* toName) {
  UniqueFd from(retryEINTR([&] {
    return ::openat(fromParent, fromName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  }));
  if (!from) return StepError{errno, fromPath};
  struct stat status {};
  if (::fstat(from.get(), &status) != 0) return StepError{errno, fromPath};
  // Mode 0700 lets the children be created even when the source folder is read-only, say 0555.
  if (::mkdirat(toParent, toName, 0700) != 0) return StepError{errno, fromPath};
  UniqueFd to(retryEINTR(
      [&] { return ::openat(toParent, toName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!to) return StepError{errno, fromPath};
  std::vector<std::string> children;
  if (auto failure = entryNames(from.get(), fromPath, children)) return failure;
  for (const std::string& child : children) {
    if (auto failure = copyItem(from.get(), child.c_str(), join(fromPath, child), to.get(), child.c_str())) {
      return failure;
    }
  }
  // The folder's metadata waits for its children, as each entry created would change the
  // modification time again.
  if (auto attributes = copyAttributes(from.get(), to.get(), fromPath)) return attributes;
  copyOwnershipAndTimes(to.get(), status);
  if (::fchmod(to.get(), status.st_mode & 07777) != 0) return StepError{errno, fromPath};
  if (retryEINTR([&] { return ::fsync(to.get()); }) != 0) return StepError{errno, fromPath};
  return std::nullopt;
}

std::optional<StepError> copyItem(int fromParent, const char* fromName, const std::string& fromPath, int toParent,
                                  const char* toName) {
  struct stat status {};
  if (::fstatat(fromParent, fromName, &status, AT_SYMLINK_NOFOLLOW) != 0) return StepError{errno, fromPath};
  if (S_ISREG(status.st_mode)) return copyFile(fromParent, fromName, fromPath, toParent, toName);
  if (S_ISDIR(status.st_mode)) return copyDirectory(fromParent, fromName, fromPath, toParent, toName);
  if (S_ISLNK(status.st_mode)) {
    // One byte more than the reported length leaves room for the terminator and shows a link that
    // grew: for 5 bytes the buffer has 6, a result of 5 is terminated at index 5, and a result of
    // 6 may be cut short and is refused. A reported size of 0 falls back to 4,096.
    std::vector<char> target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 4096) + 1);
    const ssize_t length = ::readlinkat(fromParent, fromName, target.data(), target.size());
    if (length < 0) return StepError{errno, fromPath};
    if (static_cast<std::size_t>(length) >= target.size()) return StepError{ENAMETOOLONG, fromPath};
    target[static_cast<std::size_t>(length)] = '\0';
    if (::symlinkat(target.data(), toParent, toName) != 0) return StepError{errno, fromPath};
    return std::nullopt;
  }
  return StepError{ENOTSUP, fromPath};
}

// Removes an entry and everything below it without following links. A missing entry is no error.
std::optional<StepError> removeTree(int parentFd, const char* name, const std::string& path) {
  // Trying unlink first saves a stat: files and links are gone at once, while a folder is refused
  // with EISDIR (Linux) or EPERM (POSIX) and goes on to be emptied.
  if (::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT) return std::nullopt;
  if (errno != EISDIR && errno != EPERM) return StepError{errno, path};
  if (auto failure = forEachChild(parentFd, name, path, [&](int fd, const std::string& child) {
        return removeTree(fd, child.c_str(), join(path, child));
      })) {
    return failure;
  }
  // An entry added after the names were read makes this fail with ENOTEMPTY, so it is not deleted
  // unseen.
  if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return StepError{errno, path};
  return std::nullopt;
}

SafeMoveOutcome failed(std::string target, int code, const std::string& path) {
  return {SafeMoveOutcome::Status::failed, std::move(target), posixFileError(path, code)};
}

SafeMoveOutcome alreadyExists(std::string target) {
  // The error is built first because it reads target, which the return statement then moves from.
  Error error = posixFileError(target, EEXIST);
  return {SafeMoveOutcome::Status::alreadyExists, std::move(target), std::move(error)};
}

SafeMoveOutcome moveByCopying(const std::string& source, const std::string& destinationFolder,
                              const std::string& name, const std::string& target) {
  const std::string sourceParent = parentOf(source);
  UniqueFd fromParent(retryEINTR(
      [&] { return ::open(sourceParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK); }));
  if (!fromParent) return failed(target, errno, sourceParent);
  UniqueFd toParent(retryEINTR(
      [&] { return ::open(destinationFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK); }));
  if (!toParent) return failed(target, errno, destinationFolder);
  struct stat existing {};
  // An early answer that spares a long copy. The name can still be taken later, so the renameat2
  // below has the final say. A dangling link counts as an existing item, since links are not
  // followed.
  if (::fstatat(toParent.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return alreadyExists(target);
  if (errno != ENOENT) return failed(target, errno, target);
  if (auto refusal = checkCopyable(fromParent.get(), name.c_str(), source)) {
    return failed(target, refusal->code, refusal->path);
  }
  // The temporary item lies in the destination folder itself, so that publishing it is a rename
  // within one file system.
  const std::string temporary = std::string(kSafeMoveTemporaryPrefix) + randomSuffix();
  if (auto failure = copyItem(fromParent.get(), name.c_str(), source, toParent.get(), temporary.c_str())) {
    (void)removeTree(toParent.get(), temporary.c_str(), join(destinationFolder, temporary));
    return failed(target, failure->code, failure->path);
  }
  if (retryEINTR([&] { return ::fsync(toParent.get()); }) != 0) {
    // errno is saved first because the calls inside removeTree overwrite it.
    const int code = errno;
    (void)removeTree(toParent.get(), temporary.c_str(), join(destinationFolder, temporary));
    return failed(target, code, destinationFolder);
  }
  // Published without replacing: an item that appeared meanwhile under the name wins and the copy goes.
  if (::renameat2(toParent.get(), temporary.c_str(), toParent.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    const int code = errno;
    (void)removeTree(toParent.get(), temporary.c_str(), join(destinationFolder, temporary));
    if (code == EEXIST) return alreadyExists(target);
    return failed(target, code, target);
  }
  // From here on a failure is reported as failed although the copy already stands under the target
  // name. The source is still whole if this sync fails.
  if (retryEINTR([&] { return ::fsync(toParent.get()); }) != 0) return failed(target, errno, destinationFolder);
  // Only now, with the copy durable under its name, does the source go.
  if (auto failure = removeTree(fromParent.get(), name.c_str(), source)) {
    return failed(target, failure->code, failure->path);
  }
  (void)retryEINTR([&] { return ::fsync(fromParent.get()); });
  return {SafeMoveOutcome::Status::moved, target, {}};
}

}  // namespace

SafeMoveOutcome moveItemWithoutReplacing(const std::string& sourcePath, const std::string& destinationPath,
                                         SafeMoveOptions options) {
  // Copied first: the arguments may refer to state the caller changes while this runs.
  const std::string source = trimmedSlashes(sourcePath);
  const std::string destinationFolder = trimmedSlashes(destinationPath);
  // "/a/b/" is trimmed to "/a/b", giving the name "b", and the destination "/c" makes the target
  // "/c/b". The root "/" yields an empty name and is refused below with EINVAL, as are relative
  // paths.
  const std::size_t slash = source.rfind('/');
  const std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
  const std::string target = join(destinationFolder, name);
  if (name.empty() || name == "." || name == ".." || source.empty() || source.front() != '/' ||
      destinationFolder.empty() || destinationFolder.front() != '/') {
    return failed(target, EINVAL, source);
  }
  // A folder never goes inside itself.
  if (destinationFolder == source || destinationFolder.rfind(source + "/", 0) == 0) {
    // The slash added to source in the comparison keeps siblings apart: moving "/a/b" into
    // "/a/b/c" is refused, into "/a/bc" it is not.
    return failed(target, EINVAL, source);
  }
  if (!options.forceCopy) {
    // Moving an item into the folder it is already in finds its own name taken, so the outcome is
    // alreadyExists and nothing changes.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      (void)syncDirectory(destinationFolder);
      if (parentOf(source) != destinationFolder) (void)syncDirectory(parentOf(source));
      return {SafeMoveOutcome::Status::moved, target, {}};
    }
    const int code = errno;
    if (code == EEXIST) return alreadyExists(target);
    // EXDEV is the one error that goes on to the copy. ENOENT is reported against the source, the
    // other codes against the target.
    if (code != EXDEV) return failed(target, code, code == ENOENT ? source : target);
  }
  return moveByCopying(source, destinationFolder, name, target);
}

}  // namespace quillet::platform
