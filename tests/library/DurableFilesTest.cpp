/*
 * Exercises the durable file layer against a real file system: filename rules, private
 * directories, size-limited reads, atomic writes, removals, and the digest and text helpers. The
 * file tests build a store in a temporary directory, call the library, then compare its result or
 * exception with what lstat, a directory listing and the file contents show. Failures are produced
 * by replacing write, fsync or unlinkat through hooks that are shared by the whole process, as are
 * the application name and the recording globals. A test that changes a hook must put it back
 * before later code relies on real calls, and before a local object that the hook writes to goes
 * out of scope.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <vector>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "library/DurableFiles.h"
#include "platform/Crypto.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using quillet::library::DirectoryDescriptor;
using quillet::library::ManagedFileAbsent;
using quillet::library::ManagedFileOverLimit;
using quillet::library::PersistenceError;
using quillet::platform::Bytes;
using quillet::platform::ErrorException;
namespace lib = quillet::library;

namespace {

using TempDir = quillet::testsupport::ScopedTempDir;

// A file that cannot be opened reads as an empty string, so a comparison with empty text would not
// prove that the file exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates a file that already exists and follows a symbolic link at the path. A failed open is
// silent, so the parent directory must exist first.
void writeFile(const fs::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask 07777 keeps
// the set-id and sticky bits too, so a comparison with 0700 also proves that those are clear.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// Sorted because directory iteration has no defined order. Hidden names are included, which is how
// a leftover temporary file such as ".doc.<uuid>.tmp" would make a test fail.
std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the body and hands back the caught exception so the caller can check its fields. With no
// exception it records a non-fatal failure and returns a placeholder, so the caller carries on; an
// exception of another type passes through to the test framework.
template <class F>
ErrorException expectPosixError(F&& body) {
  try {
    body();
  } catch (const ErrorException& error) {
    return error;
  }
  ADD_FAILURE() << "expected a POSIX file error";
  return ErrorException({});
}

// Works like expectPosixError, but for refusals by the library's own rules. The two exception
// types are kept apart so that a refused name cannot pass for a failed system call, or the
// reverse.
template <class F>
PersistenceError expectPersistenceError(F&& body) {
  try {
    body();
  } catch (const PersistenceError& error) {
    return error;
  }
  ADD_FAILURE() << "expected a persistence error";
  // Just a value to return after the failure has been recorded; its kind has no meaning for the
  // caller.
  return PersistenceError::snapshotTooLarge();
}

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

TEST(ManagedFilename, AcceptsAndRefusesNamesByTheRule) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // The name with a NUL needs an explicit length of 3, because construction from a plain literal
  // would stop after "a". The overlong pair C0 AF would decode to 0x2F, a slash, in a lax decoder,
  // and ED A0 80 encodes the surrogate U+D800; both are invalid UTF-8. U+200B and U+FEFF are
  // invisible format characters and U+0085 is a control character. Dots are refused just for the
  // exact names "." and "..", so "..." passes.
  const Case cases[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"/", false},
      {"a/b", false},
      {"a:b", false},
      {":", false},
      {std::string("a\0b", 3), false},
      {"tab\tname", false},
      {"line\nbreak", false},
      {"zero\u200Bwidth", false},
      {"bom\uFEFF", false},
      {"\u0085next", false},
      {"bad\377.png", false},           // not UTF-8: no document could hold it as text
      {"over\xC0\xAFlong.png", false},  // an overlong "/"
      {"\xED\xA0\x80surrogate", false},
      {".hidden", true},
      {"..twodots", true},
      {"...", true},
      {"icon.png", true},
      {"9F1B4C2E-0000-4000-8000-000000000001.png", true},
      {"name with spaces", true},
      {"Ünïcödé ☃.jpeg", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::isSafeManagedFilename(c.name), c.accepted) << "name: " << c.name;
  }
}

// Reading, writing and removing must each refuse the name by themselves, with the same error kind.
// The empty listing at the end shows that the refused writes left neither a final nor a temporary
// file.
TEST(ManagedFilename, BadNamesAreRefusedBeforeAnyFileIsTouched) {
  TempDir dir;
  DirectoryDescriptor fd = lib::openPrivateDirectory(dir.path() / "store");
  for (const std::string name : {"", ".", "..", "x/y", "x:y"}) {
    auto read = expectPersistenceError([&] { lib::readManagedFile(name, fd.get(), 10); });
    EXPECT_EQ(read.kind(), PersistenceError::Kind::invalidManagedFilename);
    EXPECT_EQ(read.text(), name);
    auto write = expectPersistenceError([&] { lib::writeFileAtomically(bytes("x"), name, fd.get()); });
    EXPECT_EQ(write.kind(), PersistenceError::Kind::invalidManagedFilename);
    // Removal takes the directory's path, whereas reading and writing take an open descriptor.
    auto remove = expectPersistenceError([&] { lib::removeFileDurably(name, dir.path() / "store"); });
    EXPECT_EQ(remove.kind(), PersistenceError::Kind::invalidManagedFilename);
  }
  EXPECT_TRUE(entries(dir.path() / "store").empty());
}

TEST(ManagedFilename, TheTemporaryWriteValidatesItsFinalNameItself) {
  TempDir dir;
  // Two levels are put above the store so that an escaping write would land inside the temporary
  // directory, where the listings below can see it.
  fs::create_directories(dir.path() / "a" / "b");
  const fs::path store = dir.path() / "a" / "b" / "store";
  DirectoryDescriptor fd = lib::openPrivateDirectory(store);
  // The first name is the telling one. The temporary name is a dot, the final name, a dot, a UUID
  // and ".tmp", so "/../../x" would give "./../../x.<uuid>.tmp", which climbs from store through b
  // and lands in a.
  for (const std::string name : {"/../../x", "../x", "x/y", "", "..", "bad\377.png"}) {
    auto error = expectPersistenceError([&] { lib::writeTemporaryFile(bytes("x"), name, fd.get()); });
    EXPECT_EQ(error.kind(), PersistenceError::Kind::invalidManagedFilename) << name;
    EXPECT_EQ(error.text(), name);
  }
  EXPECT_TRUE(entries(store).empty());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"a"}) << "nothing was written above the store";
  EXPECT_EQ(entries(dir.path() / "a"), std::vector<std::string>{"b"});
}

TEST(PersistenceErrorText, DescriptionsNameTheApplication) {
  // The name is trimmed before it is stored: the messages below contain "Quillet" without the
  // surrounding blanks and newline. It is global state, so it affects descriptions in later tests
  // too.
  lib::setAppDisplayName("  Quillet \n");
  EXPECT_STREQ(PersistenceError::unsupportedSchema(7).what(),
               "The icon library was created by a newer Quillet version (schema 7).");
  // 18446744073709551615 is the largest unsigned 64-bit value; a signed conversion on the way to
  // the text would print -1.
  EXPECT_STREQ(PersistenceError::staleRevision(18446744073709551615ULL, 3).what(),
               "The icon library changed in another window or process (current revision 18446744073709551615, "
               "attempted revision 3).");
  EXPECT_STREQ(PersistenceError::unsafeManagedDirectory("/tmp/x").what(),
               "Quillet refused to use an unsafe managed directory: /tmp/x");
  EXPECT_STREQ(PersistenceError::invalidManagedFilename("a/b").what(), "Quillet refused an invalid managed filename: a/b");
  EXPECT_STREQ(PersistenceError::invalidSnapshot().what(),
               "The icon library metadata is damaged. Quillet kept it blocked so the saved library is not overwritten.");
  EXPECT_STREQ(PersistenceError::snapshotTooLarge().what(), "The icon library metadata exceeds the safety limit.");

  lib::setAppDisplayName("Quillet Local");
  EXPECT_STREQ(PersistenceError::unsupportedSchema(2).what(),
               "The icon library was created by a newer Quillet Local version (schema 2).");
  // A name of nothing but white space falls back to "Quillet". Ending on this case also leaves the
  // default in place for the tests that follow.
  lib::setAppDisplayName(" \t ");
  EXPECT_EQ(lib::appDisplayName(), "Quillet");
}

TEST(PrivateDirectory, IsCreatedWithParentsAndForcedTo0700) {
  TempDir dir;
  fs::path store = dir.path() / "a" / "b" / "store";
  {
    DirectoryDescriptor fd = lib::openPrivateDirectory(store);
    EXPECT_TRUE(fd);
  }
  EXPECT_EQ(modeOf(store), 0700u);

  // The directory is loosened to 0755 first, so the check after reopening proves that the mode is
  // repaired on an existing directory and not just set at creation. The path with "." and ".."
  // shows that a roundabout spelling of the same directory is accepted.
  ASSERT_EQ(::chmod(store.c_str(), 0755), 0);
  { DirectoryDescriptor fd = lib::openPrivateDirectory(store / "." / ".." / "store"); }
  EXPECT_EQ(modeOf(store), 0700u);
}

TEST(PrivateDirectory, RefusesSymbolicLinksFilesAndRelativePaths) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  writeFile(dir.path() / "file", "x");
  // Taken before the calls, so that the last check can show that the refused link did not cause a
  // mode change on its target.
  const mode_t realMode = modeOf(dir.path() / "real");

  for (const fs::path& path : {dir.path() / "link", dir.path() / "file"}) {
    auto error = expectPersistenceError([&] { lib::openPrivateDirectory(path); });
    EXPECT_EQ(error.kind(), PersistenceError::Kind::unsafeManagedDirectory);
    EXPECT_EQ(error.text(), path.string());
  }
  auto relative = expectPersistenceError([&] { lib::openPrivateDirectory("relative/dir"); });
  // A relative path would depend on the process's current directory, and is refused with the same
  // kind as a link or a plain file.
  EXPECT_EQ(relative.kind(), PersistenceError::Kind::unsafeManagedDirectory);
  // The root directory, however it is spelled, is never made private (its mode would become 0700). The calls
  // run in a child without privileges, so that a primitive that tried would fail there instead of locking
  // the machine's "/".
  const mode_t rootMode = modeOf("/");
  // Four spellings of the same directory: ".." at the root stays at the root, and "/tmp/.." climbs
  // back to it. A check that just compared the text with "/" would miss three of them.
  for (const fs::path& root : {fs::path("/"), fs::path("//"), fs::path("/.."), fs::path("/tmp/..")}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group ids must change first, because once the user id has been given up the process
      // may no longer change its groups. Exit code 3 means that the ids could not be changed, so
      // that the library was never called.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
      // Each path out of the child ends in _exit, so the forked copy neither returns into the test
      // runner nor runs its exit handlers and flushes inherited output a second time.
      try {
        lib::openPrivateDirectory(root);
      } catch (const PersistenceError& error) {
        ::_exit(error.kind() == PersistenceError::Kind::unsafeManagedDirectory ? 0 : 1);
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(4);
    }
    int status = 0;
    // Waiting for this child in each round avoids leaving zombies and ties the status to the root
    // spelling being tried.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << root << ": 1 another refusal, 2 a file error, 4 accepted";
  }
  EXPECT_EQ(modeOf("/"), rootMode);
  // The directory behind the link was not touched.
  EXPECT_EQ(modeOf(dir.path() / "real"), realMode);
}

// The limit is inclusive: ten bytes pass with a limit of 10 and come back as over the limit with
// 9. Absence and excess are ordinary results, not exceptions, and an empty file yields empty bytes
// even with a limit of 0, which keeps it distinct from a missing one.
TEST(ManagedFileRead, ReturnsBytesAbsentOrOverTheLimit) {
  TempDir dir;
  DirectoryDescriptor fd = lib::openPrivateDirectory(dir.path() / "s");
  writeFile(dir.path() / "s" / "ten", "0123456789");
  writeFile(dir.path() / "s" / "empty", "");

  auto exact = lib::readManagedFile("ten", fd.get(), 10);
  ASSERT_TRUE(std::holds_alternative<Bytes>(exact));
  EXPECT_EQ(std::get<Bytes>(exact), bytes("0123456789"));

  EXPECT_TRUE(std::holds_alternative<ManagedFileOverLimit>(lib::readManagedFile("ten", fd.get(), 9)));
  EXPECT_TRUE(std::holds_alternative<ManagedFileAbsent>(lib::readManagedFile("missing", fd.get(), 9)));

  auto empty = lib::readManagedFile("empty", fd.get(), 0);
  ASSERT_TRUE(std::holds_alternative<Bytes>(empty));
  EXPECT_TRUE(std::get<Bytes>(empty).empty());
}

TEST(ManagedFileRead, LargeFileAtTheLimitIsReadWhole) {
  TempDir dir;
  DirectoryDescriptor fd = lib::openPrivateDirectory(dir.path() / "s");
  std::string big(1 << 20, 'q');
  // One odd byte in a uniform megabyte makes the comparison sensitive to position, so data that
  // was shifted or read twice would not match.
  big[12345] = 'z';
  writeFile(dir.path() / "big", big);
  fs::rename(dir.path() / "big", dir.path() / "s" / "big");
  auto read = lib::readManagedFile("big", fd.get(), 1 << 20);
  ASSERT_TRUE(std::holds_alternative<Bytes>(read));
  EXPECT_EQ(std::get<Bytes>(read), bytes(big));
  // The same file of 1048576 bytes with a limit of 1048575, one byte too few.
  EXPECT_TRUE(std::holds_alternative<ManagedFileOverLimit>(lib::readManagedFile("big", fd.get(), (1 << 20) - 1)));
}

TEST(ManagedFileRead, SymbolicLinkAtTheNameFailsWithTheBareName) {
  TempDir dir;
  DirectoryDescriptor fd = lib::openPrivateDirectory(dir.path() / "s");
  writeFile(dir.path() / "target", "secret");
  fs::create_symlink(dir.path() / "target", dir.path() / "s" / "link");
  // The link is refused although its target is a readable regular file within the limit. The error
  // carries the name exactly as it was passed, because the read works relative to a descriptor and
  // has no full path to report.
  auto error = expectPosixError([&] { lib::readManagedFile("link", fd.get(), 100); });
  EXPECT_EQ(error.error().domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(error.error().code, ELOOP);
  EXPECT_EQ(error.error().userInfo.at("NSFilePath"), "link");
  EXPECT_EQ(error.error().description, std::strerror(ELOOP));
}

TEST(ManagedFileRead, NonRegularEntriesAreRefusedWithoutBlocking) {
  TempDir dir;
  DirectoryDescriptor fd = lib::openPrivateDirectory(dir.path() / "s");
  fs::create_directory(dir.path() / "s" / "folder");
  // Opening a FIFO for reading normally waits until a writer appears. None ever does here, so a
  // plain blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "s" / "fifo").c_str(), 0600), 0);
  for (const std::string name : {"folder", "fifo"}) {
    auto error = expectPosixError([&] { lib::readManagedFile(name, fd.get(), 100); });
    EXPECT_EQ(error.error().code, EINVAL) << name;
    EXPECT_EQ(error.error().userInfo.at("NSFilePath"), name);
  }
}

TEST(AtomicWrite, ReplacesTheFileAndLeavesNoTemporarySibling) {
  TempDir dir;
  fs::path store = dir.path() / "s";
  DirectoryDescriptor fd = lib::openPrivateDirectory(store);
  lib::writeFileAtomically(bytes("first"), "doc.json", fd.get());
  lib::writeFileAtomically(bytes("second version"), "doc.json", fd.get());
  // Writing no bytes must still create the file, since an empty file and an absent one are
  // different results for a reader.
  lib::writeFileAtomically(Bytes{}, "empty", fd.get());
  EXPECT_EQ(readFile(store / "doc.json"), "second version");
  EXPECT_EQ(fs::file_size(store / "empty"), 0u);
  EXPECT_EQ(modeOf(store / "doc.json"), 0600u);
  EXPECT_EQ(entries(store), (std::vector<std::string>{"doc.json", "empty"}));
}

TEST(AtomicWrite, TemporaryNameIsHiddenSiblingWithUuid) {
  TempDir dir;
  fs::path store = dir.path() / "s";
  DirectoryDescriptor fd = lib::openPrivateDirectory(store);
  // This is just the first half of an atomic write: the file stays under its temporary name, which
  // is returned so that the caller can finish the job.
  std::string name = lib::writeTemporaryFile(bytes("abc"), "image.png", fd.get());
  // The dot, the 9 characters of "image.png", another dot, the 36 of the UUID and the 4 of ".tmp"
  // make 51. The UUID therefore starts at offset 11 and the suffix at 47.
  ASSERT_EQ(name.size(), 1 + 9 + 1 + 36 + 4);
  EXPECT_EQ(name.substr(0, 11), ".image.png.");
  EXPECT_TRUE(quillet::platform::isUUIDString(name.substr(11, 36)));
  // Comparing the UUID with its own upper-case form proves that it has no lower-case letters;
  // digits and hyphens are unchanged by toupper. The cast to unsigned char is needed because
  // toupper is undefined for negative values.
  EXPECT_EQ(name.substr(11, 36), [&] {
    std::string upper = name.substr(11, 36);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }());
  EXPECT_EQ(name.substr(47), ".tmp");
  EXPECT_EQ(readFile(store / name), "abc");
  EXPECT_EQ(modeOf(store / name), 0600u);
}

namespace {
// Counts the calls of interruptingWrite. It is a global because the hook is a plain function
// pointer and can carry no state; a test must set it to 0 before its write.
int interruptions = 0;
long interruptingWrite(int fd, const void* buffer, unsigned long count) {
  // Every other call is interrupted; the others write at most 3 bytes.
  if (interruptions++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, buffer, count < 3 ? count : 3);
}
// Reports no progress and no error. A loop that merely retried until the data was written would
// never end, so the library has to treat 0 as a failure.
long stalledWrite(int, const void*, unsigned long) { return 0; }
long failingWrite(int, const void*, unsigned long) {
  errno = ENOSPC;
  return -1;
}
// Installs a write replacement for one scope. The destructor passes nullptr, which brings back the
// real write, and it also runs when a failed assertion leaves the test early.
struct WriteFunctionGuard {
  explicit WriteFunctionGuard(lib::testing::WriteFunction f) { lib::testing::setWriteFunction(f); }
  ~WriteFunctionGuard() { lib::testing::setWriteFunction(nullptr); }
};
}  // namespace

TEST(AtomicWrite, InterruptedWritesAreRepeatedUntilComplete) {
  TempDir dir;
  DirectoryDescriptor fd = lib::openPrivateDirectory(dir.path() / "s");
  WriteFunctionGuard guard(&interruptingWrite);
  interruptions = 0;
  lib::writeFileAtomically(bytes("a complete file body"), "doc", fd.get());
  EXPECT_EQ(readFile(dir.path() / "s" / "doc"), "a complete file body");
  // The body has 20 bytes, which takes 7 writes of at most 3 bytes, each preceded by one
  // interruption: 14 calls. More than 10 shows that the replacement really carried the data.
  EXPECT_GT(interruptions, 10);
}

TEST(AtomicWrite, FailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
  struct Case {
    lib::testing::WriteFunction function;
    int code;
  };
  // A write that returns 0 sets no errno, so the library is expected to supply EIO itself; a real
  // failure keeps its own code, here ENOSPC.
  for (const Case& c : {Case{&stalledWrite, EIO}, Case{&failingWrite, ENOSPC}}) {
    TempDir dir;
    fs::path store = dir.path() / "s";
    DirectoryDescriptor fd = lib::openPrivateDirectory(store);
    lib::writeFileAtomically(bytes("old"), "doc", fd.get());
    // Installed after the old contents are written, so just the second write fails. It is
    // destroyed at the end of each round, which lets the next round write "old" normally.
    WriteFunctionGuard guard(c.function);
    auto error = expectPosixError([&] { lib::writeFileAtomically(bytes("new"), "doc", fd.get()); });
    EXPECT_EQ(error.error().code, c.code);
    std::string path = error.error().userInfo.at("NSFilePath");
    // Searching from position 0 makes this a prefix test. The error names the temporary file,
    // since that is the one being written when the failure occurs.
    EXPECT_EQ(path.rfind(".doc.", 0), 0u) << path;
    EXPECT_EQ(readFile(store / "doc"), "old");
    EXPECT_EQ(entries(store), std::vector<std::string>{"doc"});
  }
}

// Whatever no regular file stands at the name (a directory, a FIFO, a symbolic link) is kept aside, never
// destroyed, and the write lands: no store is blocked for good by one entry.
// The stamp a stamped write returns is the one a stat at the name shows until anything changes the file: a write
// into it right away (even of the very same bytes, at the same size), a file renamed over it, a second name
// written through.
TEST(AtomicWrite, AStampedWriteReturnsAStampThatEveryLaterChangeOfTheFileBreaks) {
  struct Row {
    const char* change;
    std::function<void(const fs::path& store)> apply;
  };
  // Writes at offset 0 without O_CREAT, so the file must exist and keeps its inode. The assertions
  // inside leave just this lambda, not the test around it.
  const auto writeInPlace = [](const fs::path& file, const std::string& text, int flags) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | flags);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  // Each row leaves the size at 6, so size alone can never reveal the change. The rename brings in
  // another inode, while the in-place rows keep the inode as well, so the stamp must differ in
  // something beyond these two.
  const std::vector<Row> rows = {
      {"the same bytes written in place", [&](const fs::path& store) { writeInPlace(store / "doc", "abcdef", 0); }},
      {"other bytes of the same size, truncated first",
       [&](const fs::path& store) { writeInPlace(store / "doc", "ABCDEF", O_TRUNC); }},
      {"a file of the same size renamed over it",
       [](const fs::path& store) {
         writeFile(store / "other", "abcdef");
         fs::rename(store / "other", store / "doc");
       }},
      {"written through a second name",
       [&](const fs::path& store) {
         // Both names refer to one inode, so a write through "second" changes what is read at
         // "doc" without that name being touched.
         fs::create_hard_link(store / "doc", store / "second");
         writeInPlace(store / "second", "abcdeF", 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.change);
    TempDir dir;
    const fs::path store = dir.path() / "s";
    DirectoryDescriptor fd = lib::openPrivateDirectory(store);
    lib::writeFileAtomically(bytes("old"), "doc", fd.get());
    const std::optional<lib::WrittenFileStamp> stamp = lib::writeFileAtomicallyStamped(bytes("abcdef"), "doc", fd.get());
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(readFile(store / "doc"), "abcdef");
    EXPECT_EQ(modeOf(store / "doc"), 0600u);
    EXPECT_EQ(entries(store), std::vector<std::string>{"doc"});
    struct stat status {};
    ASSERT_EQ(::lstat((store / "doc").c_str(), &status), 0);
    // The stamp has to describe the file that now stands at the name, not the "old" file it
    // replaced.
    EXPECT_EQ(stamp->inode, static_cast<std::uint64_t>(status.st_ino));
    EXPECT_EQ(stamp->size, 6);
    EXPECT_EQ(lib::fileStampAt("doc", fd.get()), stamp) << "unchanged, the same stamp";
    row.apply(store);
    const std::optional<lib::WrittenFileStamp> after = lib::fileStampAt("doc", fd.get());
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(after, stamp);
  }
  TempDir dir;
  DirectoryDescriptor fd = lib::openPrivateDirectory(dir.path() / "s");
  fs::create_directory(dir.path() / "s" / "folder");
  // Neither a directory nor a missing name is an error here; both give an empty result, so a
  // caller cannot tell them apart by it.
  EXPECT_EQ(lib::fileStampAt("folder", fd.get()), std::nullopt) << "no regular file";
  EXPECT_EQ(lib::fileStampAt("absent", fd.get()), std::nullopt);
}

TEST(AtomicWrite, AnEntryThatIsNoRegularFileAtTheNameIsKeptAsideAndTheWriteLands) {
  struct Row {
    const char* kind;
    std::function<void(const fs::path& name, const fs::path& scratch)> plant;
  };
  const std::vector<Row> rows = {
      {"directory",
       [](const fs::path& name, const fs::path&) {
         fs::create_directory(name);
         writeFile(name / "child", "x");
       }},
      {"FIFO", [](const fs::path& name, const fs::path&) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
      {"symbolic link",
       [](const fs::path& name, const fs::path& scratch) {
         // The target lies outside the store, so the count of two entries below is not disturbed,
         // and a write that followed the link would show up as changed contents there.
         writeFile(scratch / "target", "elsewhere");
         fs::create_symlink(scratch / "target", name);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    TempDir dir;
    fs::path store = dir.path() / "s";
    DirectoryDescriptor fd = lib::openPrivateDirectory(store);
    row.plant(store / "occupied", dir.path());
    // The inode and mode are recorded before the write, as the proof later that the entry was
    // renamed and not copied or recreated.
    struct stat planted {};
    ASSERT_EQ(::lstat((store / "occupied").c_str(), &planted), 0);
    lib::writeFileAtomically(bytes("new"), "occupied", fd.get());
    EXPECT_EQ(readFile(store / "occupied"), "new");
    const std::vector<std::string> names = entries(store);
    ASSERT_EQ(names.size(), 2u);
    // A name sorts before any longer name that begins with it, so "occupied" is at index 0 and the
    // entry kept aside at index 1.
    EXPECT_TRUE(names[1].starts_with("occupied.unreadable-")) << names[1];
    struct stat kept {};
    ASSERT_EQ(::lstat((store / names[1]).c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino, planted.st_ino) << "the planted object itself";
    // st_mode includes the file type, so this also shows that a link is still a link and a FIFO
    // still a FIFO.
    EXPECT_EQ(kept.st_mode, planted.st_mode);
    if (S_ISDIR(planted.st_mode)) {
      EXPECT_EQ(readFile(store / names[1] / "child"), "x");
    }
    if (S_ISLNK(planted.st_mode)) {
      EXPECT_EQ(readFile(dir.path() / "target"), "elsewhere") << "not followed";
    }
  }
}

TEST(DurableRemove, RemovesPresentAndIgnoresAbsentFiles) {
  TempDir dir;
  fs::path store = dir.path() / "s";
  {
    DirectoryDescriptor fd = lib::openPrivateDirectory(store);
    lib::writeFileAtomically(bytes("x"), "doc", fd.get());
  }
  lib::removeFileDurably("doc", store);
  EXPECT_FALSE(fs::exists(store / "doc"));
  // Removing an absent name succeeds silently, so a caller may repeat a removal.
  lib::removeFileDurably("doc", store);

  fs::path fresh = dir.path() / "new" / "dir";
  // Removal opens its directory in the same way as openPrivateDirectory, so even a removal with
  // nothing to do creates the missing directories and gives the last one mode 0700.
  lib::removeFileDurably("anything", fresh);
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_EQ(modeOf(fresh), 0700u);
}

namespace {
int failingUnlinkat(int, const char*, int) {
  errno = EIO;
  return -1;
}
}  // namespace

TEST(DurableRemove, FailureNamesTheFullPath) {
  TempDir dir;
  fs::path store = dir.path() / "s";
  {
    DirectoryDescriptor fd = lib::openPrivateDirectory(store);
    lib::writeFileAtomically(bytes("x"), "doc", fd.get());
  }
  // Just unlinkat is replaced; the other calls keep their defaults. Assigning an empty set
  // afterwards restores the real ones before the results are checked.
  lib::testing::FileSystemCalls calls;
  calls.unlinkat = &failingUnlinkat;
  lib::testing::setFileSystemCalls(calls);
  auto error = expectPosixError([&] { lib::removeFileDurably("doc", store); });
  lib::testing::setFileSystemCalls({});
  EXPECT_EQ(error.error().code, EIO);
  // Removal was given a directory path, so it can report the full path, unlike a read, which knows
  // just the bare name.
  EXPECT_EQ(error.error().userInfo.at("NSFilePath"), (store / "doc").string());
  EXPECT_TRUE(fs::is_regular_file(store / "doc")) << "nothing removed";
}

// A removal takes only a regular file it would read: whatever else stands at the name (a folder with its
// contents, a FIFO, a symbolic link) is moved aside as the very object, unfollowed, and the removal is done.
TEST(DurableRemove, AnEntryThatIsNoRegularFileIsMovedAsideAndTheNameFreed) {
  TempDir dir;
  const fs::path store = dir.path() / "s";
  const fs::path outside = dir.path() / "outside";
  writeFile(outside, "someone else's");
  const struct {
    const char* kind;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"directory",
       [](const fs::path& at) {
         fs::create_directories(at);
         writeFile(at / "child", "kept");
       }},
      {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"symbolic link", [&](const fs::path& at) { fs::create_symlink(outside, at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Clears what the previous round kept aside, as the check below expects exactly one entry.
    // Links inside the store are removed without being followed, so the outside file survives.
    fs::remove_all(store);
    lib::openPrivateDirectory(store);
    c.plant(store / "doc");
    struct stat planted {};
    ASSERT_EQ(::lstat((store / "doc").c_str(), &planted), 0);
    EXPECT_NO_THROW(lib::removeFileDurably("doc", store));
    // symlink_status looks at the entry itself. A plain exists call would follow a link and could
    // call the name free while a dangling link still stood there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(store / "doc")));
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(store)) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    // Removal marks the kept entry with "unsafe", whereas a write that finds such an entry uses
    // "unreadable", so the name tells which operation moved it.
    EXPECT_TRUE(kept.front().filename().string().starts_with("doc.unsafe-")) << kept.front();
    struct stat second {};
    ASSERT_EQ(::lstat(kept.front().c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, planted.st_ino);
    if (S_ISDIR(planted.st_mode)) {
      EXPECT_EQ(readFile(kept.front() / "child"), "kept");
    }
    EXPECT_EQ(readFile(outside), "someone else's");
    EXPECT_NO_THROW(lib::removeFileDurably("doc", store)) << "absent now";
  }
}

TEST(DigestText, IsSixtyFourLowerCaseHexDigitsWithLeadingZeros) {
  EXPECT_EQ(lib::sha256HexString(quillet::platform::byteView("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Find an input whose digest starts with 0x0a: its text must start with "0a".
  bool found = false;
  // About one digest in 256 starts with 0x0a, so a hundred thousand inputs practically guarantee a
  // hit. The search is needed because a formatter that drops the leading zero would print "a" for
  // that byte, giving 63 characters, and most inputs would not reveal it in the first position.
  for (int i = 0; i < 100000 && !found; ++i) {
    std::string input = std::to_string(i);
    auto digest = quillet::platform::sha256(input);
    if (digest[0] != 0x0a) continue;
    std::string text = lib::sha256HexString(quillet::platform::byteView(input));
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(0, 2), "0a");
    found = true;
  }
  EXPECT_TRUE(found);
}

TEST(DigestText, ControlCharactersAreCcAndCfScalars) {
  struct Case {
    std::string text;
    bool expected;
  };
  // Tab, newline, carriage return and U+0085 are control characters (Cc); U+200B, U+200E and
  // U+FEFF are format characters (Cf). The no-break space U+00A0 is a space separator and é a
  // letter, so being outside ASCII is not enough to count.
  const Case cases[] = {
      {"", false},        {"\t", true},           {"plain name 42", false}, {"zero\u200Bwidth", true},
      {"ltr\u200Emark", true}, {"\uFEFFbom", true}, {"c1\u0085", true},      {"line\n", true},
      {"cr\r", true},     {"caf\u00E9 \u00A0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::containsControlCharacter(c.text), c.expected) << c.text;
}

namespace {
// Where the fsync replacements record directory syncs; null switches recording off. It points to a
// vector local to a test, so it must be cleared before that vector is destroyed.
std::vector<std::string>* syncedDirectories = nullptr;
// Notes the path of each synced directory and then performs the real fsync. A descriptor carries
// no path, so it is looked up through the link Linux keeps under /proc/self/fd.
int recordingFsync(int fd) {
  struct stat info {};
  if (syncedDirectories && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    char target[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    // readlink adds no terminating NUL, so the string is built from the returned length.
    if (length > 0) syncedDirectories->push_back(std::string(target, static_cast<std::size_t>(length)));
  }
  return ::fsync(fd);
}
}  // namespace

TEST(PrivateDirectory, NewDirectoriesAreMadeDurableInTheirParents) {
  TempDir dir;
  std::vector<std::string> synced;
  syncedDirectories = &synced;
  lib::testing::FileSystemCalls calls;
  calls.fsync = &recordingFsync;
  lib::testing::setFileSystemCalls(calls);

  { DirectoryDescriptor fd = lib::openPrivateDirectory(dir.path() / "a" / "b" / "store"); }
  // A new directory's entry is stored in its parent, so the parent is what must be synced:
  // creating a syncs the temporary directory, creating b syncs a, and creating store syncs b. The
  // order is from the top down. The recorded paths are resolved by the kernel, so they match just
  // when the temporary path contains no links.
  const std::vector<std::string> expected{dir.path().string(), (dir.path() / "a").string(),
                                          (dir.path() / "a" / "b").string()};
  EXPECT_EQ(synced, expected);

  // Opening it again creates nothing and synchronises nothing.
  synced.clear();
  { DirectoryDescriptor fd = lib::openPrivateDirectory(dir.path() / "a" / "b" / "store"); }
  EXPECT_TRUE(synced.empty());

  lib::testing::setFileSystemCalls({});
  syncedDirectories = nullptr;
}

namespace {
bool failDirectorySync = false;
// Records the directory before deciding whether to fail, so a failed sync is counted as well.
// Regular files go to the real fsync even when failDirectorySync is set, which keeps the failure
// confined to directories.
int countingFsync(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    if (syncedDirectories) syncedDirectories->push_back("directory");
    if (failDirectorySync) {
      errno = EIO;
      return -1;
    }
  }
  return ::fsync(fd);
}
}  // namespace

// Several names removed with one sync of the directory; a name is reported done only once that sync returned.
TEST(DurableRemove, ManyNamesAreRemovedWithOneDirectorySync) {
  struct Case {
    const char* name;
    bool syncFails;
    std::vector<std::string> kept;  // what the call reports as not removed
    std::size_t syncs;
  };
  // Both rows expect two syncs: one for moving the folder aside and one shared by the other names.
  // When syncing fails, even "absent" is reported as kept, since its absence was not confirmed on
  // disk.
  const std::vector<Case> cases = {
      // The folder is moved aside (its own sync), and the name counts as removed.
      {"all removed", false, {}, 2},
      {"the sync fails", true, {"a", "absent", "sub", "b"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path store = dir.path() / "s";
    {
      DirectoryDescriptor fd = lib::openPrivateDirectory(store);
      lib::writeFileAtomically(bytes("a"), "a", fd.get());
      lib::writeFileAtomically(bytes("b"), "b", fd.get());
    }
    // A folder (no record: moved aside), an unsafe name, and an absent file (removed already: done).
    fs::create_directories(store / "sub");
    writeFile(store / "sub" / "child", "kept");
    std::vector<std::string> synced;
    syncedDirectories = &synced;
    // The store is filled before the hook is installed, so the syncs of the setup writes are
    // neither counted nor made to fail.
    failDirectorySync = c.syncFails;
    lib::testing::FileSystemCalls calls;
    calls.fsync = &countingFsync;
    lib::testing::setFileSystemCalls(calls);
    const std::vector<std::string> kept = lib::removeFilesDurably({"a", "absent", "sub", "../b", "b"}, store);
    lib::testing::setFileSystemCalls({});
    syncedDirectories = nullptr;
    failDirectorySync = false;

    std::vector<std::string> expected = c.kept;
    // The unsafe name is never touched and always reported, in the order given.
    expected.insert(c.syncFails ? std::find(expected.begin(), expected.end(), "sub") + 1 : expected.begin(), "../b");
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(synced.size(), c.syncs);
    // The names are gone from the directory in both rows. A reported name therefore means that the
    // removal is not known to be durable, not that the file is still visible.
    EXPECT_FALSE(fs::exists(store / "a"));
    EXPECT_FALSE(fs::exists(store / "b"));
    EXPECT_FALSE(fs::exists(store / "sub"));
    std::size_t setAside = 0;
    for (const auto& entry : fs::directory_iterator(store)) {
      if (entry.path().filename().string().starts_with("sub.unsafe-")) {
        ++setAside;
        EXPECT_EQ(readFile(entry.path() / "child"), "kept");
      }
    }
    EXPECT_EQ(setAside, 1u) << "the folder is kept aside with its contents";
  }
  // Nothing to remove: no sync.
  TempDir dir;
  std::vector<std::string> synced;
  syncedDirectories = &synced;
  lib::testing::FileSystemCalls calls;
  calls.fsync = &countingFsync;
  lib::testing::setFileSystemCalls(calls);
  EXPECT_TRUE(lib::removeFilesDurably({}, dir.path()).empty());
  // A refused name is reported, but since nothing in the directory changed there is nothing to
  // sync.
  EXPECT_EQ(lib::removeFilesDurably({"../x"}, dir.path()), std::vector<std::string>{"../x"});
  lib::testing::setFileSystemCalls({});
  syncedDirectories = nullptr;
  EXPECT_TRUE(synced.empty());
}

// A directory already there is opened without touching its parents, and its mode is still forced to 0700.
TEST(PrivateDirectory, AnExistingDirectoryKeepsEveryCheck) {
  TempDir dir;
  const fs::path store = dir.path() / "a" / "store";
  { DirectoryDescriptor fd = lib::openPrivateDirectory(store); }
  // The mode is corrected in both directions: 0755 loses the bits for group and others, and 0500
  // gains the owner's missing write bit.
  for (const unsigned mode : {0755u, 0700u, 0500u}) {
    ASSERT_EQ(::chmod(store.c_str(), mode), 0);
    DirectoryDescriptor fd = lib::openPrivateDirectory(store);
    EXPECT_TRUE(fd);
    EXPECT_EQ(modeOf(store), 0700u) << std::oct << mode;
  }
  // Replaced by a link to another folder: refused (the link is not followed).
  fs::create_directories(dir.path() / "elsewhere");
  fs::remove(store);
  fs::create_directory_symlink(dir.path() / "elsewhere", store);
  expectPersistenceError([&] { lib::openPrivateDirectory(store); });
  // The folder is created with 0777 less the umask, for example 0755 under 022, so finding 0700
  // would mean that the call had followed the link and changed the target.
  EXPECT_NE(modeOf(dir.path() / "elsewhere"), 0700u);
}
