#pragma once
// A fake file system for power-cut tests of the durable stores. It sits behind the system-call seams of the
// durable file primitives and remembers, for one watched directory, what a power cut would leave on disk: the
// directory entries as of the last fsync of the directory, and each file's content as of its last fsync.
// Directory changes since the last directory fsync (creations, renames, removals, second names) are kept in order, so a
// rebuild can keep none of them (nothing reached the disk) or any prefix of them (the journal got that far).
// At a chosen step the power goes out: that call and every later one fail with EIO; rebuild() then lays the
// directory out as the disk holds it after the reboot. Files the primitives do not create (the lock file) keep
// their content as of construction. One instance at a time; single-threaded use only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/DurableFiles.h"
#include "platform/Bytes.h"
#include "platform/Error.h"

namespace quillet::library::powercut {

enum class StepKind { create, write, fileSync, rename, unlink, link, directorySync };

inline const char* stepName(StepKind kind) {
  switch (kind) {
    case StepKind::create: return "create";
    case StepKind::write: return "write";
    case StepKind::fileSync: return "fsync(file)";
    case StepKind::rename: return "rename";
    case StepKind::unlink: return "unlink";
    case StepKind::link: return "link";
    case StepKind::directorySync: return "fsync(directory)";
  }
  return "?";
}

struct PowerCutOptions {
  // The step before which the power goes out; none: the power stays on.
  std::optional<std::size_t> cutBeforeStep;
  // A lying disk: file fsyncs report success but make nothing durable (to prove the harness catches it).
  bool fileSyncsAreLost = false;
};

class PowerCutFileSystem final {
 public:
  PowerCutFileSystem(const std::filesystem::path& directory, PowerCutOptions options)
      : directory_(directory), options_(options) {
    if (active() != nullptr) throw std::logic_error("one power-cut file system at a time");
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      throw std::invalid_argument("the watched directory must exist: " + directory.string());
    }
    device_ = info.st_dev;
    inode_ = info.st_ino;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      if (!entry.is_regular_file()) continue;
      const std::size_t id = files_.size();
      File file;
      file.inode = inodeOf(entry.path());
      file.live = readAll(entry.path());
      file.durable = file.live;
      files_.push_back(std::move(file));
      durableNames_[entry.path().filename().string()] = id;
    }
    active() = this;
    previousWrite_ = testing::setWriteFunction(&hookWrite);
    testing::FileSystemCalls calls;
    calls.openat = &hookOpenat;
    calls.fsync = &hookFsync;
    calls.renameat = &hookRenameat;
    calls.unlinkat = &hookUnlinkat;
    calls.mkdir = &hookMkdir;
    calls.linkat = &hookLinkat;
    previousCalls_ = testing::setFileSystemCalls(calls);
  }
  ~PowerCutFileSystem() {
    testing::setFileSystemCalls(previousCalls_);
    testing::setWriteFunction(previousWrite_);
    active() = nullptr;
  }
  PowerCutFileSystem(const PowerCutFileSystem&) = delete;
  PowerCutFileSystem& operator=(const PowerCutFileSystem&) = delete;

  bool powerIsCut() const { return cut_; }
  // The steps taken in the watched directory before the cut (all of them when the power stayed on).
  const std::vector<StepKind>& steps() const { return steps_; }
  // Directory changes made since the last directory fsync.
  std::size_t pendingDirectoryChanges() const { return pending_.size(); }

  // Replaces the watched directory's entries with what survives: the durable entries with the first
  // keptChanges pending directory changes applied, each file holding its last synchronised content.
  void rebuild(std::size_t keptChanges = 0) const {
    std::map<std::string, std::size_t> names = durableNames_;
    for (std::size_t i = 0; i < keptChanges && i < pending_.size(); ++i) apply(pending_[i], names);
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) std::filesystem::remove_all(entry.path());
    for (const auto& [name, id] : names) {
      const std::filesystem::path path = directory_ / name;
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      const platform::Bytes& data = files_[id].durable;
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
      if (!out) throw std::runtime_error("cannot rebuild " + path.string());
      out.close();
      std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
  }

  // The names that would survive a cut now with keptChanges pending changes applied (for the harness's tests).
  std::vector<std::string> survivingNames(std::size_t keptChanges = 0) const {
    std::map<std::string, std::size_t> names = durableNames_;
    for (std::size_t i = 0; i < keptChanges && i < pending_.size(); ++i) apply(pending_[i], names);
    std::vector<std::string> out;
    for (const auto& entry : names) out.push_back(entry.first);
    return out;
  }

 private:
  struct File {
    ino_t inode = 0;
    platform::Bytes live;
    platform::Bytes durable;
  };
  struct Change {
    StepKind kind;
    std::string name;
    std::string newName;  // rename and link only
    std::size_t file = 0;  // create only
  };

  static PowerCutFileSystem*& active() {
    static PowerCutFileSystem* instance = nullptr;
    return instance;
  }
  static platform::Bytes readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return platform::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static ino_t inodeOf(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }
  static void apply(const Change& change, std::map<std::string, std::size_t>& names) {
    switch (change.kind) {
      case StepKind::create:
        names[change.name] = change.file;
        break;
      case StepKind::rename:
        if (auto it = names.find(change.name); it != names.end()) {
          const std::size_t id = it->second;
          names.erase(it);
          names[change.newName] = id;
        }
        break;
      case StepKind::unlink:
        names.erase(change.name);
        break;
      case StepKind::link:
        // A second name of the same file (rebuilt as a file of its own with the same durable content).
        if (auto it = names.find(change.name); it != names.end()) names[change.newName] = it->second;
        break;
      default:
        break;
    }
  }

  bool isWatchedDirectory(int fd) const {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_dev == device_ && info.st_ino == inode_;
  }
  // The tracked file open at fd, when fd still refers to it.
  std::optional<std::size_t> trackedFile(int fd) const {
    auto it = openFiles_.find(fd);
    if (it == openFiles_.end()) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_dev != device_ || info.st_ino != files_[it->second].inode) return std::nullopt;
    return it->second;
  }
  // Counts a step; false when the power goes out before it.
  bool step(StepKind kind) {
    if (options_.cutBeforeStep && steps_.size() == *options_.cutBeforeStep) {
      cut_ = true;
      return false;
    }
    steps_.push_back(kind);
    return true;
  }
  static int failDark() {
    errno = EIO;
    return -1;
  }

  static int hookOpenat(int directoryFd, const char* path, int flags, unsigned int mode) {
    PowerCutFileSystem& fs = *active();
    if (fs.cut_) return failDark();
    const auto real = testing::systemFileSystemCalls().openat;
    if ((flags & O_CREAT) == 0 || !fs.isWatchedDirectory(directoryFd)) return real(directoryFd, path, flags, mode);
    if (!fs.step(StepKind::create)) return failDark();
    const int fd = real(directoryFd, path, flags, mode);
    if (fd < 0) return fd;
    struct stat info {};
    ::fstat(fd, &info);
    const std::size_t id = fs.files_.size();
    fs.files_.push_back(File{info.st_ino, {}, {}});
    fs.openFiles_[fd] = id;
    fs.pending_.push_back(Change{StepKind::create, path, {}, id});
    return fd;
  }

  static long hookWrite(int fd, const void* buffer, unsigned long count) {
    PowerCutFileSystem& fs = *active();
    if (fs.cut_) return failDark();
    const auto file = fs.trackedFile(fd);
    if (!file) return fs.previousWrite_(fd, buffer, count);
    if (!fs.step(StepKind::write)) return failDark();
    const long written = fs.previousWrite_(fd, buffer, count);
    if (written > 0) {
      const auto* bytes = static_cast<const std::uint8_t*>(buffer);
      auto& live = fs.files_[*file].live;
      live.insert(live.end(), bytes, bytes + written);
    }
    return written;
  }

  static int hookFsync(int fd) {
    PowerCutFileSystem& fs = *active();
    if (fs.cut_) return failDark();
    const auto real = testing::systemFileSystemCalls().fsync;
    if (fs.isWatchedDirectory(fd)) {
      if (!fs.step(StepKind::directorySync)) return failDark();
      const int result = real(fd);
      if (result == 0) {
        for (const auto& change : fs.pending_) apply(change, fs.durableNames_);
        fs.pending_.clear();
      }
      return result;
    }
    const auto file = fs.trackedFile(fd);
    if (!file) return real(fd);
    if (!fs.step(StepKind::fileSync)) return failDark();
    const int result = real(fd);
    if (result == 0 && !fs.options_.fileSyncsAreLost) fs.files_[*file].durable = fs.files_[*file].live;
    return result;
  }

  static int hookRenameat(int fromDirectoryFd, const char* from, int toDirectoryFd, const char* to) {
    PowerCutFileSystem& fs = *active();
    if (fs.cut_) return failDark();
    const auto real = testing::systemFileSystemCalls().renameat;
    if (!fs.isWatchedDirectory(fromDirectoryFd) || !fs.isWatchedDirectory(toDirectoryFd)) {
      return real(fromDirectoryFd, from, toDirectoryFd, to);
    }
    if (!fs.step(StepKind::rename)) return failDark();
    const int result = real(fromDirectoryFd, from, toDirectoryFd, to);
    if (result == 0) fs.pending_.push_back(Change{StepKind::rename, from, to, 0});
    return result;
  }

  static int hookUnlinkat(int directoryFd, const char* path, int flags) {
    PowerCutFileSystem& fs = *active();
    if (fs.cut_) return failDark();
    const auto real = testing::systemFileSystemCalls().unlinkat;
    if (!fs.isWatchedDirectory(directoryFd)) return real(directoryFd, path, flags);
    if (!fs.step(StepKind::unlink)) return failDark();
    const int result = real(directoryFd, path, flags);
    if (result == 0) fs.pending_.push_back(Change{StepKind::unlink, path, {}, 0});
    return result;
  }

  static int hookLinkat(int fromDirectoryFd, const char* from, int toDirectoryFd, const char* to, int flags) {
    PowerCutFileSystem& fs = *active();
    if (fs.cut_) return failDark();
    const auto real = testing::systemFileSystemCalls().linkat;
    if (!fs.isWatchedDirectory(fromDirectoryFd) || !fs.isWatchedDirectory(toDirectoryFd)) {
      return real(fromDirectoryFd, from, toDirectoryFd, to, flags);
    }
    if (!fs.step(StepKind::link)) return failDark();
    const int result = real(fromDirectoryFd, from, toDirectoryFd, to, flags);
    if (result == 0) fs.pending_.push_back(Change{StepKind::link, from, to, 0});
    return result;
  }

  static int hookMkdir(const char* path, unsigned int mode) {
    if (active()->cut_) return failDark();
    return testing::systemFileSystemCalls().mkdir(path, mode);
  }

  std::filesystem::path directory_;
  PowerCutOptions options_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::vector<File> files_;                          // every file ever seen, by id
  std::map<int, std::size_t> openFiles_;             // descriptor -> file id
  std::map<std::string, std::size_t> durableNames_;  // the entries as of the last directory fsync
  std::vector<Change> pending_;                      // directory changes since then, in order
  std::vector<StepKind> steps_;
  bool cut_ = false;
  testing::WriteFunction previousWrite_ = nullptr;
  testing::FileSystemCalls previousCalls_;
};

inline std::string describeSteps(const std::vector<StepKind>& steps) {
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) out += std::to_string(i) + ":" + stepName(steps[i]) + " ";
  return out;
}

// Runs `action` once on a fresh `setup` with the power on to learn its steps in `directory`; then, for every
// step, again from a fresh `setup` with the power cut before that step, rebuilds the directory once for every
// number of the pending directory changes that may have reached the disk, and calls verify(acknowledged) after
// each rebuild (acknowledged: the action returned). Stops at the first failure. Returns the steps of the action.
template <class Setup, class Action, class Verify>
std::vector<StepKind> forEveryPowerCut(const std::filesystem::path& directory, Setup setup, Action action,
                                       Verify verify) {
  auto run = [&](std::optional<std::size_t> cut, std::optional<std::size_t> kept, std::size_t& pending,
                 std::vector<StepKind>& steps) {
    setup();
    PowerCutFileSystem fs(directory, PowerCutOptions{cut, false});
    bool acknowledged = false;
    try {
      action();
      acknowledged = true;
    } catch (const platform::ErrorException& error) {
      EXPECT_TRUE(fs.powerIsCut()) << "only the power cut may fail the action: " << error.what();
    }
    EXPECT_EQ(acknowledged, !cut.has_value());
    steps = fs.steps();
    pending = fs.pendingDirectoryChanges();
    if (kept) fs.rebuild(*kept);
  };
  std::vector<StepKind> reference;
  std::size_t pending = 0;
  run(std::nullopt, std::nullopt, pending, reference);
  SCOPED_TRACE("steps: " + describeSteps(reference));
  for (std::size_t cut = 0; cut <= reference.size(); ++cut) {
    const auto cutPoint = cut < reference.size() ? std::optional<std::size_t>(cut) : std::nullopt;
    std::vector<StepKind> steps;
    run(cutPoint, std::nullopt, pending, steps);
    const std::size_t pendingAtCut = pending;
    for (std::size_t kept = 0; kept <= pendingAtCut; ++kept) {
      SCOPED_TRACE("power cut before step " + std::to_string(cut) + ", " + std::to_string(kept) + " of " +
                   std::to_string(pendingAtCut) + " unsynchronised directory changes kept");
      run(cutPoint, kept, pending, steps);
      verify(!cutPoint.has_value());
      if (::testing::Test::HasFailure()) return reference;
    }
  }
  return reference;
}

}  // namespace quillet::library::powercut
