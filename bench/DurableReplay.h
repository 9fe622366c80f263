#pragma once
// What the floors of the store benchmarks replay: a store's durable writes, with the same sizes, in a scratch folder
// of their own from one pre-touched buffer; one file replaced durably; a fresh temporary folder; and the bytes
// this process has written.
//   ReplayWriter floor(scratch, largest);
//   floor.append(bytes);               // at a journal's end and an fdatasync (the first: created, folder synced)
//   floor.document(bytes);             // the previous document kept as the backup, the new one written atomically
//   floor.whole(previous, next);       // backup and primary each written atomically
//   floor.clear();                     // the files removed and the folder synced
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "library/DurableFiles.h"
#include "platform/Bytes.h"

namespace quillet::bench {

inline std::filesystem::path freshDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillet-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// Bytes this process has written so far (every write call, /proc/self/io "wchar").
inline std::uint64_t bytesWritten() {
  FILE* io = std::fopen("/proc/self/io", "r");
  if (!io) return 0;
  char line[128];
  unsigned long long value = 0;
  while (std::fgets(line, sizeof line, io))
    if (std::sscanf(line, "wchar: %llu", &value) == 1) break;
  std::fclose(io);
  return value;
}

// `size` bytes of `data` written to a temporary sibling, synced, renamed to `name` in the folder, then (syncFolder)
// the folder synced: the plain form of a durable replacement of one file.
inline void replaceDurably(int directoryFd, const std::string& name, const std::uint8_t* data, std::size_t size,
                           bool syncFolder = true) {
  const std::string temporary = "." + name + ".tmp";
  const int fd = ::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t count = ::write(fd, data + done, size - done);
    if (count <= 0) std::abort();
    done += static_cast<std::size_t>(count);
  }
  if (::fsync(fd) != 0) std::abort();
  ::close(fd);
  if (::renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str()) != 0) std::abort();
  if (syncFolder && ::fsync(directoryFd) != 0) std::abort();
}

class ReplayWriter {
 public:
  ReplayWriter(const std::filesystem::path& folder, std::size_t largest)
      : directory_(library::openPrivateDirectory(folder)), buffer_(largest, 'x') {
    ::unlinkat(directory_.get(), "journal", 0);
  }
  ~ReplayWriter() {
    if (journal_ >= 0) ::close(journal_);
  }
  ReplayWriter(const ReplayWriter&) = delete;
  ReplayWriter& operator=(const ReplayWriter&) = delete;

  void append(std::size_t bytes) {
    reserve(bytes);
    if (journal_ < 0) {
      journal_ = ::openat(directory_.get(), "journal", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (journal_ < 0 || ::pwrite(journal_, buffer_.data(), bytes, 0) != static_cast<ssize_t>(bytes) ||
          ::fsync(journal_) != 0 || ::fsync(directory_.get()) != 0)
        std::abort();
      length_ = bytes;
      return;
    }
    if (::pwrite(journal_, buffer_.data(), bytes, static_cast<off_t>(length_)) != static_cast<ssize_t>(bytes) ||
        ::fdatasync(journal_) != 0)
      std::abort();
    length_ += bytes;
  }
  // The whole document: the previous one kept as the backup by a second name (a link, a rename, a folder sync),
  // the new one's bytes written atomically, the journal removed (syncJournalRemoval: made durable on its own).
  void document(std::size_t bytes, bool syncJournalRemoval = true) {
    reserve(bytes);
    if (::linkat(directory_.get(), "document", directory_.get(), "document.link", 0) == 0) {
      if (::renameat(directory_.get(), "document.link", directory_.get(), "backup") != 0 ||
          ::fsync(directory_.get()) != 0)
        std::abort();
    }
    write("document", bytes);
    dropJournal(syncJournalRemoval);
  }
  // The previous document's bytes and the new one's, each written atomically; the journal removed.
  void whole(std::size_t previous, std::size_t next) {
    write("backup", previous);
    write("primary", next);
    dropJournal(false);
  }
  void clear() {
    ::unlinkat(directory_.get(), "backup", 0);
    ::unlinkat(directory_.get(), "primary", 0);
    dropJournal(false);
    if (::fsync(directory_.get()) != 0) std::abort();
  }

 private:
  void reserve(std::size_t bytes) {
    if (bytes > buffer_.size()) buffer_.assign(bytes, 'x');
  }
  void write(const std::string& name, std::size_t bytes) {
    reserve(bytes);
    library::writeFileAtomically(platform::ByteView(reinterpret_cast<const std::uint8_t*>(buffer_.data()), bytes),
                                 name, directory_.get());
  }
  void dropJournal(bool sync) {
    if (journal_ < 0) return;
    ::close(journal_);
    journal_ = -1;
    if (::unlinkat(directory_.get(), "journal", 0) != 0 || (sync && ::fsync(directory_.get()) != 0)) std::abort();
  }
  library::DirectoryDescriptor directory_;
  std::string buffer_;
  int journal_ = -1;
  std::size_t length_ = 0;
};

}  // namespace quillet::bench
