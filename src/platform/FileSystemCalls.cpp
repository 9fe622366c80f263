/*
 * Routes each file call through a table of function pointers that starts out holding the real
 * system calls. A call to a filecalls function loads its pointer from the one process-wide table
 * and jumps through it, passing arguments, result and errno along unchanged. Tests swap the
 * pointers with setFileSystemCalls and later hand the returned set back to undo the swap. Each
 * pointer is atomic by itself but the table as a whole is not, so a thread running during a swap
 * can meet a mixture of old and new calls.
 */
#include "platform/FileSystemCalls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>

namespace quillet::platform {

namespace {

// The C openat is variadic, so its address does not fit the fixed four-argument pointer type; this
// wrapper supplies that signature. The mode matters only when flags make the call create a file.
int systemOpenat(int directoryFd, const char* path, int flags, unsigned int mode) {
  return ::openat(directoryFd, path, flags, static_cast<mode_t>(mode));
}
int systemFsync(int fd) { return ::fsync(fd); }
int systemRenameat(int fromDirectoryFd, const char* from, int toDirectoryFd, const char* to) {
  return ::renameat(fromDirectoryFd, from, toDirectoryFd, to);
}
// Flags such as RENAME_NOREPLACE pass through as given. A file system that does not support one
// fails with EINVAL, and the caller sees that error.
int systemRenameat2(int fromDirectoryFd, const char* from, int toDirectoryFd, const char* to, unsigned int flags) {
  return ::renameat2(fromDirectoryFd, from, toDirectoryFd, to, flags);
}
// With AT_REMOVEDIR in flags this removes an empty directory instead of a file.
int systemUnlinkat(int directoryFd, const char* path, int flags) { return ::unlinkat(directoryFd, path, flags); }
int systemMkdir(const char* path, unsigned int mode) { return ::mkdir(path, static_cast<mode_t>(mode)); }
int systemLinkat(int fromDirectoryFd, const char* from, int toDirectoryFd, const char* to, int flags) {
  return ::linkat(fromDirectoryFd, from, toDirectoryFd, to, flags);
}

int systemFsetxattr(int fd, const char* name, const void* value, unsigned long size, int flags) {
  return ::fsetxattr(fd, name, value, size, flags);
}
int systemLsetxattr(const char* path, const char* name, const void* value, unsigned long size, int flags) {
  return ::lsetxattr(path, name, value, size, flags);
}
int systemFremovexattr(int fd, const char* name) { return ::fremovexattr(fd, name); }
int systemLremovexattr(const char* path, const char* name) { return ::lremovexattr(path, name); }

using Calls = filecalls::testing::FileSystemCalls;

// Each pointer starts at its real call and setFileSystemCalls never stores null, so the forwarding
// functions call through without a check. A new call needs a slot here as well as an entry in
// systemFileSystemCalls and setFileSystemCalls.
struct InstalledCalls {
  std::atomic<decltype(Calls::openat)> openat{&systemOpenat};
  std::atomic<decltype(Calls::fsync)> fsync{&systemFsync};
  std::atomic<decltype(Calls::renameat)> renameat{&systemRenameat};
  std::atomic<decltype(Calls::unlinkat)> unlinkat{&systemUnlinkat};
  std::atomic<decltype(Calls::mkdir)> mkdir{&systemMkdir};
  std::atomic<decltype(Calls::linkat)> linkat{&systemLinkat};
  std::atomic<decltype(Calls::renameat2)> renameat2{&systemRenameat2};
  std::atomic<decltype(Calls::fsetxattr)> fsetxattr{&systemFsetxattr};
  std::atomic<decltype(Calls::lsetxattr)> lsetxattr{&systemLsetxattr};
  std::atomic<decltype(Calls::fremovexattr)> fremovexattr{&systemFremovexattr};
  std::atomic<decltype(Calls::lremovexattr)> lremovexattr{&systemLremovexattr};
};

// A function-local static is built on first use, under the language's thread-safe initialisation,
// so file calls made while other static objects are being constructed already find a filled table.
InstalledCalls& installed() {
  static InstalledCalls calls;
  return calls;
}

}  // namespace

namespace filecalls {
// The pointer is copied out before the call, so a swap during a long call affects only later ones;
// a fake must therefore stay usable until calls already inside it have returned.
int openat(int directoryFd, const char* path, int flags, unsigned int mode) {
  return installed().openat.load()(directoryFd, path, flags, mode);
}
int fsync(int fd) { return installed().fsync.load()(fd); }
int renameat(int fromDirectoryFd, const char* from, int toDirectoryFd, const char* to) {
  return installed().renameat.load()(fromDirectoryFd, from, toDirectoryFd, to);
}
int renameat2(int fromDirectoryFd, const char* from, int toDirectoryFd, const char* to, unsigned int flags) {
  return installed().renameat2.load()(fromDirectoryFd, from, toDirectoryFd, to, flags);
}
int unlinkat(int directoryFd, const char* path, int flags) { return installed().unlinkat.load()(directoryFd, path, flags); }
int mkdir(const char* path, unsigned int mode) { return installed().mkdir.load()(path, mode); }
int linkat(int fromDirectoryFd, const char* from, int toDirectoryFd, const char* to, int flags) {
  return installed().linkat.load()(fromDirectoryFd, from, toDirectoryFd, to, flags);
}
int fsetxattr(int fd, const char* name, const void* value, unsigned long size, int flags) {
  return installed().fsetxattr.load()(fd, name, value, size, flags);
}
int lsetxattr(const char* path, const char* name, const void* value, unsigned long size, int flags) {
  return installed().lsetxattr.load()(path, name, value, size, flags);
}
int fremovexattr(int fd, const char* name) { return installed().fremovexattr.load()(fd, name); }
int lremovexattr(const char* path, const char* name) { return installed().lremovexattr.load()(path, name); }

namespace testing {
// These pointers lead straight to the system wrappers and not through the installed table. A fake
// that forwards to the filecalls function of the same name would reach itself again and recurse
// without end.
FileSystemCalls systemFileSystemCalls() {
  FileSystemCalls calls;
  calls.openat = &systemOpenat;
  calls.fsync = &systemFsync;
  calls.renameat = &systemRenameat;
  calls.unlinkat = &systemUnlinkat;
  calls.mkdir = &systemMkdir;
  calls.linkat = &systemLinkat;
  calls.renameat2 = &systemRenameat2;
  calls.fsetxattr = &systemFsetxattr;
  calls.lsetxattr = &systemLsetxattr;
  calls.fremovexattr = &systemFremovexattr;
  calls.lremovexattr = &systemLremovexattr;
  return calls;
}

// The whole set is replaced, not merged: passing a set with only fsync filled puts the other ten
// back to the real calls, even where a fake was installed before. Nested replacements must be
// undone in reverse order, each with the set its own call returned.
FileSystemCalls setFileSystemCalls(const FileSystemCalls& calls) {
  InstalledCalls& now = installed();
  FileSystemCalls previous;
  // The null check comes before the exchange, so no thread can load a null pointer. For the same
  // reason each field of the returned set is non-null.
  previous.openat = now.openat.exchange(calls.openat ? calls.openat : &systemOpenat);
  previous.fsync = now.fsync.exchange(calls.fsync ? calls.fsync : &systemFsync);
  previous.renameat = now.renameat.exchange(calls.renameat ? calls.renameat : &systemRenameat);
  previous.unlinkat = now.unlinkat.exchange(calls.unlinkat ? calls.unlinkat : &systemUnlinkat);
  previous.mkdir = now.mkdir.exchange(calls.mkdir ? calls.mkdir : &systemMkdir);
  previous.linkat = now.linkat.exchange(calls.linkat ? calls.linkat : &systemLinkat);
  previous.renameat2 = now.renameat2.exchange(calls.renameat2 ? calls.renameat2 : &systemRenameat2);
  previous.fsetxattr = now.fsetxattr.exchange(calls.fsetxattr ? calls.fsetxattr : &systemFsetxattr);
  previous.lsetxattr = now.lsetxattr.exchange(calls.lsetxattr ? calls.lsetxattr : &systemLsetxattr);
  previous.fremovexattr = now.fremovexattr.exchange(calls.fremovexattr ? calls.fremovexattr : &systemFremovexattr);
  previous.lremovexattr = now.lremovexattr.exchange(calls.lremovexattr ? calls.lremovexattr : &systemLremovexattr);
  return previous;
}
}  // namespace testing

}  // namespace filecalls

}  // namespace quillet::platform
