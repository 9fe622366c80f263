#pragma once
// The system calls through which the durable file primitives and the keep-aside change or open files, and through
// which every extended attribute the programs write is set or removed, replaceable as one set for fault-injection
// and power-cut tests (the library's primitives and every store above them use the same set). Production always runs the real calls. Safe on any thread; the installed set is read per call.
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
// Extended attributes: the descriptor forms and the path forms that do not follow a last symbolic link.
int fsetxattr(int fd, const char* name, const void* value, unsigned long size, int flags);
int lsetxattr(const char* path, const char* name, const void* value, unsigned long size, int flags);
int fremovexattr(int fd, const char* name);
int lremovexattr(const char* path, const char* name);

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
  int (*fsetxattr)(int fd, const char* name, const void* value, unsigned long size, int flags) = nullptr;
  int (*lsetxattr)(const char* path, const char* name, const void* value, unsigned long size, int flags) = nullptr;
  int (*fremovexattr)(int fd, const char* name) = nullptr;
  int (*lremovexattr)(const char* path, const char* name) = nullptr;
};
// The real calls (every field set), for fakes that forward.
FileSystemCalls systemFileSystemCalls();
// Replaces the installed calls (a nullptr field restores the real one); returns the previous set.
FileSystemCalls setFileSystemCalls(const FileSystemCalls& calls);
}  // namespace testing

}  // namespace filecalls

}  // namespace quillet::platform
