#include "platform/UserDefaults.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>
#include <thread>

#include "platform/DurableDirectories.h"
#include "platform/Error.h"
#include "platform/FileIdentity.h"
#include "platform/KeepAside.h"
#include "platform/UniqueFd.h"

namespace quillet::platform {

namespace {

constexpr std::size_t kMaximumFileSize = kMaximumDomainFileBytes;
constexpr std::chrono::milliseconds kDomainLockWaitBound{10000};

using Descriptor = platform::UniqueFd;

void checkDomain(const std::string& domain) {
  if (domain.empty() || domain == "." || domain == ".." || domain.find('/') != std::string::npos ||
      domain.find('\0') != std::string::npos) {
    throw std::invalid_argument("A user defaults domain must be a plain file name: \"" + domain + "\"");
  }
}

// The Preferences directory, opened and locked exclusively for one read-modify-write of a domain file, so that
// instances in this and other processes never lose each other's changes.
Descriptor lockDirectory(const std::filesystem::path& directory) {
  createDirectoriesDurably(directory, 0700);
  Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throwPosixFileError(directory.string(), errno);
  // Another process may hold the folder for as long as it likes: waited for within the stores' bound, then the
  // timed-out error naming the folder, which a later try may pass.
  const auto deadline = std::chrono::steady_clock::now() + kDomainLockWaitBound;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throwPosixFileError(directory.string(), errno);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throwPosixFileError(directory.string(), ETIMEDOUT);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return fd;
}

// What reading the domain file found.
struct DomainFileRead {
  enum class State { absent, unreadable, bytes } state = State::absent;
  Bytes bytes;
  // The version of the file the bytes were read from (state bytes only).
  FileVersion version;
};

// The last bytes of a file compared besides its version: time stamps are coarse, so this also catches a rewrite
// in place of the same size within one clock tick (the binary property list ends in its offset table).
constexpr std::size_t kTailBytes = 65536;

// The file's bytes: absent, unreadable (not a regular file, a symbolic link, larger than the limit, a read
// error) or the bytes, read in one pass into a buffer of the file's size.
DomainFileRead readDomainFile(const std::filesystem::path& path) {
  DomainFileRead result;
  // O_NONBLOCK: a FIFO planted at the name must not block the reader; regular files ignore it.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno != ENOENT) result.state = DomainFileRead::State::unreadable;
    return result;
  }
  result.state = DomainFileRead::State::unreadable;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaximumFileSize) {
    return result;
  }
  // One byte more than the size, so that a file that grew meanwhile is still read to its end.
  Bytes bytes(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t used = 0;
  while (true) {
    if (used == bytes.size()) {
      if (bytes.size() > kMaximumFileSize) return result;
      bytes.resize(std::min(bytes.size() * 2, kMaximumFileSize + 1));
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return result;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > kMaximumFileSize) return result;
  bytes.resize(used);
  // Taken after the read: what a write by rename leaves at the name never changes once it is there.
  if (::fstat(fd.get(), &info) != 0) return result;
  result.version = versionOf(info);
  result.bytes = std::move(bytes);
  result.state = DomainFileRead::State::bytes;
  return result;
}

// The dictionary a file holds; std::nullopt when it is no property list or its root is no dictionary.
std::optional<plist::Dictionary> parseDomainFile(ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  try {
    plist::Value root = plist::parse(bytes, kMaximumFileSize);
    if (auto* dictionary = std::get_if<plist::Dictionary>(&root.storage)) return std::move(*dictionary);
  } catch (const plist::ParseError&) {
  }
  return std::nullopt;
}

// Writes through a temporary sibling: write, fsync, rename over the file, fsync the directory. The temporary
// file is removed on failure.
void writeDomainFile(int directoryFd, const std::filesystem::path& path, ByteView bytes) {
  std::string name = ".";  // appended piecewise: g++ 12 warns falsely (-Wrestrict) on "." + string
  name += path.filename().string();
  name += ".XXXXXX";
  std::string temporary = (path.parent_path() / name).string();
  Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) throwPosixFileError(temporary, errno);
  auto fail = [&](int error) {
    ::unlink(temporary.c_str());
    throwPosixFileError(path.string(), error);
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t result = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (result < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    written += static_cast<std::size_t>(result);
  }
  if (::fsync(fd.get()) != 0) fail(errno);
  if (fd.close() != 0) fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno);
  if (::fsync(directoryFd) != 0) throwPosixFileError(path.parent_path().string(), errno);
}

// Whether name is a temporary sibling that writeDomainFile made for fileName: "." + fileName + "." and the six
// letters or digits of mkostemp.
bool isTemporaryOf(const std::string& name, const std::string& fileName) {
  const std::string prefix = "." + fileName + ".";
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Removes the temporaries an interrupted write of the file left (regular files only; the caller holds the
// directory's lock, so no write of the file is under way). Never throws: what cannot be removed now is removed by a
// later write. The directory is not synced for it: a removal a power cut undoes brings back a leftover that nothing
// reads and that the next write removes again.
void removeInterruptedTemporaries(int directoryFd, const std::string& fileName) {
  const int listingFd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listingFd < 0) return;
  DIR* listing = ::fdopendir(listingFd);
  if (listing == nullptr) {
    ::close(listingFd);
    return;
  }
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(listing)) {
    if (isTemporaryOf(entry->d_name, fileName)) leftovers.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& leftover : leftovers) {
    struct stat info {};
    if (::fstatat(directoryFd, leftover.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    (void)::unlinkat(directoryFd, leftover.c_str(), 0);
  }
}

}  // namespace

UserDefaults::UserDefaults(std::string domain, std::filesystem::path preferencesDirectory)
    : domain_(std::move(domain)), directory_(std::move(preferencesDirectory)) {
  checkDomain(domain_);
  std::lock_guard lock(mutex_);
  loadLocked();
}

std::filesystem::path UserDefaults::filePath() const { return directory_ / (domain_ + ".plist"); }

std::optional<plist::Value> UserDefaults::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

namespace {
template <class T>
std::optional<T> typed(const std::optional<plist::Value>& value) {
  if (!value) return std::nullopt;
  if (const T* item = value->as<T>()) return *item;
  return std::nullopt;
}
}  // namespace

std::optional<bool> UserDefaults::boolean(const std::string& key) const { return typed<bool>(object(key)); }
std::optional<std::int64_t> UserDefaults::integer(const std::string& key) const { return typed<std::int64_t>(object(key)); }
std::optional<double> UserDefaults::real(const std::string& key) const { return typed<double>(object(key)); }
std::optional<std::string> UserDefaults::string(const std::string& key) const { return typed<std::string>(object(key)); }
std::optional<Bytes> UserDefaults::data(const std::string& key) const { return typed<Bytes>(object(key)); }
std::optional<plist::Array> UserDefaults::array(const std::string& key) const { return typed<plist::Array>(object(key)); }
std::optional<plist::Dictionary> UserDefaults::dictionary(const std::string& key) const {
  return typed<plist::Dictionary>(object(key));
}

plist::Dictionary UserDefaults::dictionaryRepresentation() const {
  std::lock_guard lock(mutex_);
  return values_;
}

void UserDefaults::set(const std::string& key, plist::Value value) {
  plist::Dictionary changes;
  changes.emplace(key, std::move(value));
  setValues(std::move(changes));
}

void UserDefaults::remove(const std::string& key) { setValues({}, {key}); }

std::uint64_t UserDefaults::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::uint64_t UserDefaults::setValues(plist::Dictionary changes, const std::vector<std::string>& removals) {
  for (const auto& key : removals) {
    if (changes.contains(key)) {
      throw std::invalid_argument("A user defaults key cannot be both set and removed: \"" + key + "\"");
    }
  }
  std::lock_guard lock(mutex_);
  const Descriptor directory = lockDirectory(directory_);
  const FileState state = loadLocked();

  // The change is made in the cache itself; the previous values of the touched keys are kept aside so that a
  // failure can put them back. This spares a copy of the whole dictionary on every change.
  std::vector<std::pair<std::string, std::optional<plist::Value>>> previous;
  for (const auto& key : removals) {
    auto found = values_.find(key);
    if (found == values_.end()) continue;
    previous.emplace_back(key, std::move(found->second));
    values_.erase(found);
  }
  if (changes.empty() && previous.empty()) return generation_;
  ++generation_;
  for (auto& [key, value] : changes) {
    auto found = values_.find(key);
    if (found == values_.end()) {
      previous.emplace_back(key, std::nullopt);
      values_.emplace(key, std::move(value));
    } else {
      previous.emplace_back(key, std::move(found->second));
      found->second = std::move(value);
    }
  }
  auto restore = [&] {
    for (auto& [key, value] : previous) {
      if (value) {
        values_.insert_or_assign(key, std::move(*value));
      } else {
        values_.erase(key);
      }
    }
  };

  Bytes bytes;
  try {
    bytes = plist::serializeBinary(values_);
    // The reader's limit holds for the writer too: a file the next read would refuse is never written.
    if (bytes.size() > kMaximumFileSize) throwPosixFileError(filePath().string(), EFBIG);
    if (state == FileState::unreadable) keepUnreadableFileAside(directory.get());
    writeDomainFile(directory.get(), filePath(), bytes);
  } catch (...) {
    restore();
    throw;
  }
  fileBytes_ = std::move(bytes);
  // The file is this instance's own write (the directory's lock keeps the other writers out): the next change
  // need not read it again while it stays so.
  struct stat written {};
  if (::fstatat(directory.get(), filePath().filename().c_str(), &written, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(written.st_mode) && static_cast<std::size_t>(written.st_size) == fileBytes_->size()) {
    fileVersion_ = versionOf(written);
  } else {
    fileVersion_.reset();
  }
  removeInterruptedTemporaries(directory.get(), filePath().filename().string());
  return generation_;
}

bool UserDefaults::synchronize() {
  std::lock_guard lock(mutex_);
  return loadLocked() != FileState::unreadable;
}

bool UserDefaults::fileIsAsLastSeen() const {
  if (!fileBytes_ || !fileVersion_) return false;
  Descriptor fd(::open(filePath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || versionOf(info) != *fileVersion_) return false;
  const std::size_t size = fileBytes_->size();
  const std::size_t count = std::min(size, kTailBytes);
  Bytes tail(count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd.get(), tail.data() + done, count - done, static_cast<off_t>(size - count + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return std::equal(tail.begin(), tail.end(), fileBytes_->end() - static_cast<std::ptrdiff_t>(count));
}

UserDefaults::FileState UserDefaults::loadLocked() {
  // Still the very file this instance last read or wrote: the cache is current without reading it whole.
  if (fileIsAsLastSeen()) return FileState::readable;
  DomainFileRead read = readDomainFile(filePath());
  if (read.state == DomainFileRead::State::bytes) {
    // The cache was made from, or written as, exactly these bytes: it is current.
    if (fileBytes_ && *fileBytes_ == read.bytes) {
      fileVersion_ = read.version;
      return FileState::readable;
    }
    ++generation_;
    if (std::optional<plist::Dictionary> stored = parseDomainFile(read.bytes)) {
      values_ = std::move(*stored);
      fileBytes_ = std::move(read.bytes);
      fileVersion_ = read.version;
      return FileState::readable;
    }
  }
  if (!values_.empty() || fileBytes_) ++generation_;
  values_.clear();
  fileBytes_.reset();
  fileVersion_.reset();
  return read.state == DomainFileRead::State::absent ? FileState::absent : FileState::unreadable;
}

void UserDefaults::keepUnreadableFileAside(int directoryFd) {
  const std::filesystem::path path = filePath();
  const std::string name = path.filename().string();
  // The stores' one keep-aside: a second name of the same object (a symbolic link stays a link), made durable,
  // never made twice for the same file, logged; the original name keeps it until the new file replaces it.
  if (keepDamagedFileAside(name, directoryFd, "unreadable")) return;
  struct stat info {};
  if (::fstatat(directoryFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;  // gone since it was read: nothing to keep
    throwPosixFileError(path.string(), errno);
  }
  // A directory can have no second name, and the write could not replace it anyway. Anything else appeared since
  // the keep-aside looked: the change fails rather than replace what was never kept.
  throwPosixFileError(path.string(), S_ISDIR(info.st_mode) ? EISDIR : EAGAIN);
}

}  // namespace quillet::platform
