#pragma once
// The system calls through which the durable file primitives and the keep-aside change or open files, replaceable
// as one set for fault-injection and power-cut tests (the library's primitives and every store above them use the
// same set). Production always runs the real calls. Safe on any thread; the installed set is read per call.
namespace quillet::platform {

namespace filecalls {
// The installed calls, with the signature and errno contract of the POSIX call of the same name.
int openat(int directoryFd, const char* path, int flags, unsigned int mode);
int fsync(int fd);
int renameat(int fromDirectoryFd, const char* from, int toDirectoryFd, const char* to);
int renameat2(int fromDirectoryFd, const char* from, int toDirectoryFd, const char* to, unsigned int flags);
int unlinkat(int directoryFd, const char* path, int flags);
int mkdir(const char* path, unsigned int mode);
int linkat(int fromDirectoryFd, const char* from, int toDirectoryFd, const char* to, int flags);

namespace testing {
// Each field has the signature and errno contract of the POSIX call of the same name; nullptr stands for the real
// call. Install before the primitives run concurrently; the fields are swapped one by one.
struct FileSystemCalls {
  int (*openat)(int directoryFd, const char* path, int flags, unsigned int mode) = nullptr;
  int (*fsync)(int fd) = nullptr;
  int (*renameat)(int fromDirectoryFd, const char* from, int toDirectoryFd, const char* to) = nullptr;
  int (*unlinkat)(int directoryFd, const char* path, int flags) = nullptr;
  int (*mkdir)(const char* path, unsigned int mode) = nullptr;
  int (*linkat)(int fromDirectoryFd, const char* from, int toDirectoryFd, const char* to, int flags) = nullptr;
  int (*renameat2)(int fromDirectoryFd, const char* from, int toDirectoryFd, const char* to,
                   unsigned int flags) = nullptr;
};
// The real calls (every field set), for fakes that forward.
FileSystemCalls systemFileSystemCalls();
// Replaces the installed calls (a nullptr field restores the real one); returns the previous set.
FileSystemCalls setFileSystemCalls(const FileSystemCalls& calls);
}  // namespace testing

}  // namespace filecalls

}  // namespace quillet::platform
