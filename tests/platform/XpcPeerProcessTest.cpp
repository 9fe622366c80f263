// The examination of a peer process through /proc: the parsers of its files, and real processes that vanish,
// exec, or carry code from outside protected locations.
#include "platform/XpcProcess.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "contract/ChildProcess.h"
#include "platform/XpcConnection.h"
#include "platform/XpcPeerCheck.h"
#include "support/TempDir.h"

namespace quillet::platform::xpc {
namespace {

using namespace std::chrono_literals;
using quillet::testing::ChildProcess;

TEST(ProcessFiles, StatusGivesCredentialsGroupsAndTracer) {
  // Every id differs between the real and the effective column (1000 and 1001, 100 and 101), so a
  // parser that reads the wrong column fails here. The Groups line ends in a blank, which must not
  // add a fourth group.
  const std::string status =
      "Name:\tQuillet\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t42\nPid:\t42\nTracerPid:\t77\n"
      "Uid:\t1000\t1001\t1000\t1000\nGid:\t100\t101\t100\t100\nFDSize:\t64\nGroups:\t4 24 27 \nNStgid:\t42\n";
  auto parsed = parseProcessStatus(status);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->realUid, 1000u);
  EXPECT_EQ(parsed->effectiveUid, 1001u);
  EXPECT_EQ(parsed->realGid, 100u);
  EXPECT_EQ(parsed->effectiveGid, 101u);
  EXPECT_EQ(parsed->groups, (std::vector<gid_t>{4, 24, 27}));
  EXPECT_EQ(parsed->tracerPid, 77);

  auto noGroups = parseProcessStatus("TracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nGroups:\t\n");
  ASSERT_TRUE(noGroups);
  EXPECT_TRUE(noGroups->groups.empty());

  const char* broken[] = {
      "TracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n",                 // no Groups line
      "TracerPid:\t0\nUid:\t0\t0\t0\nGid:\t0\t0\t0\t0\nGroups:\t\n",          // three uids
      "TracerPid:\tx\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nGroups:\t\n",       // tracer not a number
      "TracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nGroups:\t1 x\n",    // group not a number
      "",
  };
  for (const char* text : broken) EXPECT_FALSE(parseProcessStatus(text)) << text;
}

TEST(ProcessFiles, StatReadsPastACommandHoldingParenthesesAndBlanks) {
  std::string fields;
  // Fields of a stat line count from 1: the pid is 1 and the command 2, so the generated tail
  // starts with the state at 3. Field 22 holds the start time and 48 the address of the arguments;
  // the zeros around them make a read one field off show up as 0.
  for (int field = 3; field <= 52; ++field) {
    fields += ' ';
    fields += field == 3 ? "S" : field == 22 ? "123456" : field == 48 ? "140737488346000" : "0";
  }
  // The command here is everything between the first and the last parenthesis. Stopping at the
  // first closing one would take 1, 2 and (x) for fields 3 to 5 and shift the rest by three, so
  // field 22 would read 0 instead of 123456.
  auto parsed = parseProcessStat("4242 (evil) 1 2 (x)" + fields + "\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->startTime, 123456u);
  EXPECT_EQ(parsed->argumentsAddress, 140737488346000u);
  EXPECT_FALSE(parseProcessStat("4242 (short) S 1 2 3"));
  EXPECT_FALSE(parseProcessStat("no parenthesis at all"));
}

TEST(ProcessFiles, OnlyTheLoadersCodeVariablesWithAValueCount) {
  using namespace std::string_literals;
  struct Case {
    std::string environment;
    std::optional<std::string> found;
  };
  // The s suffix builds each string from the literal's full length; a plain const char* conversion
  // would stop at the first NUL and lose the later entries. Names must match whole, so XLD_PRELOAD
  // and LD_PRELOADX find nothing, and the result is the variable's name, not its value.
  const Case cases[] = {
      {"PATH=/usr/bin\0LD_PRELOAD=/home/u/evil.so\0"s, "LD_PRELOAD"},
      {"LD_AUDIT=/x.so"s, "LD_AUDIT"},  // the last entry need not end with NUL
      {"A=1\0LD_LIBRARY_PATH=/home/u/lib\0"s, "LD_LIBRARY_PATH"},
      {"LD_PRELOAD=\0LD_LIBRARY_PATH=\0"s, std::nullopt},  // empty: the loader ignores them
      {"XLD_PRELOAD=/x.so\0LD_PRELOADX=/x.so\0"s, std::nullopt},
      {"LD_BIND_NOW=1\0LANG=C\0"s, std::nullopt},
      {"LD_PRELOAD\0"s, std::nullopt},  // no value at all
      {""s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(loaderInjectionVariable(c.environment), c.found) << c.environment;
}

TEST(ProcessFiles, MapsYieldTheExecutableFileMappingsOnly) {
  const std::string maps =
      "55d0c7a00000-55d0c7a28000 r--p 00000000 fd:01 1048600                    /usr/bin/Quillet\n"
      "55d0c7a28000-55d0c7b00000 r-xp 00028000 fd:01 1048600                    /usr/bin/Quillet\n"
      "7f10a0000000-7f10a0021000 rw-p 00000000 00:00 0 \n"
      "7f10a1000000-7f10a1100000 r-xp 00000000 00:00 0 \n"
      "7f10a2000000-7f10a2100000 r-xp 00000000 08:11 77                         /home/u/my lib.so\n"
      "7f10a3000000-7f10a3100000 r-xp 00000000 00:01 2048                       /memfd:payload (deleted)\n"
      "7f10a4000000-7f10a4100000 r-xp 00000000 fd:01 99                         /tmp/gone.so (deleted)\n"
      "7ffd5a1f0000-7ffd5a1f2000 r-xp 00000000 00:00 0                          [vdso]\n";
  // Four of the eight lines qualify: r--p and rw-p are not executable, the r-xp line without a
  // path is anonymous memory, and [vdso] is no file.
  auto mappings = parseExecutableMappings(maps);
  ASSERT_TRUE(mappings);
  ASSERT_EQ(mappings->size(), 4u);
  EXPECT_EQ((*mappings)[0].path, "/usr/bin/Quillet");
  // Device numbers are hexadecimal, inodes decimal: fd:01 gives 0xfd and 1, and 08:11 below gives
  // minor 0x11, which is 17.
  EXPECT_EQ((*mappings)[0].deviceMajor, 0xfdu);
  EXPECT_EQ((*mappings)[0].deviceMinor, 1u);
  EXPECT_EQ((*mappings)[0].inode, 1048600u);
  EXPECT_FALSE((*mappings)[0].deleted);
  EXPECT_EQ((*mappings)[1].path, "/home/u/my lib.so");
  EXPECT_EQ((*mappings)[1].deviceMajor, 8u);
  EXPECT_EQ((*mappings)[1].deviceMinor, 0x11u);
  EXPECT_EQ((*mappings)[2].path, "/memfd:payload");
  EXPECT_TRUE((*mappings)[2].deleted);
  EXPECT_TRUE((*mappings)[3].deleted);

  // One malformed line fails the whole parse, here a device without a colon and then permissions
  // only two characters long. Skipping such a line would hide a mapping from the caller.
  EXPECT_FALSE(parseExecutableMappings("7f10a2000000-7f10a2100000 r-xp 00000000 zz 77 /x.so\n"));
  EXPECT_FALSE(parseExecutableMappings("7f10a2000000-7f10a2100000 rx 00000000 08:11 77 /x.so\n"));
}

// ---- real processes ----

// Polls until condition holds; false when a generous deadline passes first.
bool waitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A peer that is gone while it is examined is refused; nothing is thrown whatever /proc answers.
TEST(PeerProcessExamination, AVanishedPeerIsRefusedWithoutThrowing) {
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  // Until waitpid below collects it, the exited child stays a zombie whose /proc entry still
  // exists, so a missing directory cannot be what refuses it. The state is the third word only
  // while the command holds no blank.
  ASSERT_TRUE(waitUntil([&] {
    std::ifstream stat("/proc/" + std::to_string(zombie) + "/stat");
    std::string pid, command, state;
    stat >> pid >> command >> state;
    return state == "Z";
  }));
  std::string reason;
  EXPECT_FALSE(examinePeer(zombie, ::getuid(), ::getgid(), &reason));
  EXPECT_NE(reason.find("gone"), std::string::npos) << reason;
  EXPECT_FALSE(PeerProcess::open(zombie, nullptr));
  ::waitpid(zombie, nullptr, 0);
  EXPECT_FALSE(examinePeer(zombie, ::getuid(), ::getgid(), &reason));

  // Pinned while running, then killed: every read says absent.
  ChildProcess sleeper({"/bin/sleep", "30"});
  auto pinned = PeerProcess::open(sleeper.pid(), &reason);
  ASSERT_TRUE(pinned) << reason;
  pinned->armImageProbe();
  EXPECT_TRUE(pinned->running());
  ::kill(sleeper.pid(), SIGKILL);
  // kill returns before the process has ended, so the reads wait until running() turns false.
  ASSERT_TRUE(waitUntil([&] { return !pinned->running(); }));
  EXPECT_FALSE(pinned->running());
  EXPECT_FALSE(pinned->readFile("stat", 4096));
  EXPECT_FALSE(pinned->readFile("environ", 1 << 20));
  EXPECT_FALSE(pinned->image());
  EXPECT_FALSE(pinned->sameImage());
}

// An exec keeps the pid and the process, so running() cannot tell that the examined program was
// replaced; sameImage() must. The child execs only on SIGUSR1, which lets the test examine python
// first and then swap it for sleep.
TEST(PeerProcessExamination, TheImageProbeSeesAnExecUnderTheSamePid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: reads another process's memory";
  ChildProcess child({"/usr/bin/python3", "-c",
                      "import os, signal, time\n"
                      "signal.signal(signal.SIGUSR1, lambda *a: os.execv('/bin/sleep', ['sleep', '30']))\n"
                      "print('ready', flush=True)\n"
                      "time.sleep(30)\n"});
  // Ready is printed after the handler is installed. A SIGUSR1 sent earlier would take its default
  // action and end the child.
  ASSERT_TRUE(child.waitForOutput("ready"));
  std::string reason;
  auto identity = examinePeer(child.pid(), ::getuid(), ::getgid(), &reason);
  ASSERT_TRUE(identity) << reason;
  EXPECT_NE(identity->executable.filename().string().find("python"), std::string::npos);
  // The test arms nothing itself, so examinePeer must have left the probe armed in the identity it
  // returns.
  ASSERT_TRUE(identity->process->imageProbeArmed());
  EXPECT_TRUE(identity->process->sameImage());
  ::kill(child.pid(), SIGUSR1);
  // The exec is seen once the process runs the new program and the probe's image is gone. The kernel shows the
  // new executable a moment before it lets go of the old image, so both are waited for.
  ASSERT_TRUE(waitUntil([&] {
    auto image = identity->process->image();
    return image && image->path.find("sleep") != std::string::npos && !identity->process->sameImage();
  })) << "the exec was not seen";
  EXPECT_TRUE(identity->process->running());
  EXPECT_FALSE(identity->process->sameImage());
}

// Processes run with an empty environment (so that the test runner's own cannot decide), each examined with
// root as the only trusted owner.
TEST(PeerProcessExamination, CodeFromOutsideProtectedLocationsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: reads other processes' environment and mappings";
  testsupport::ScopedTempDir directory("quillet-peer");
  ::chmod(directory.path().c_str(), 0777);  // writable by anyone: not a protected location
  const auto library = directory.path() / "payload.so";
  std::ofstream(library, std::ios::binary) << std::string(8192, '\0');
  const auto deletedLibrary = directory.path() / "deleted.so";
  std::ofstream(deletedLibrary, std::ios::binary) << std::string(8192, '\0');
  // The script unlinks before it prints ready, so the mapping is already of a deleted file when
  // the examination starts, and it stays mapped while the script sleeps.
  const std::string mapper =
      "import mmap, os, sys, time\n"
      "f = open(sys.argv[1], 'rb')\n"
      "m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ | mmap.PROT_EXEC)\n"
      "if sys.argv[2] == 'delete': os.unlink(sys.argv[1])\n"
      "print('ready', flush=True)\n"
      "time.sleep(30)\n";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> refusal;  // a part of the reason, or none for acceptance
  };
  // env -i clears the environment and then execs python under the same pid, so child.pid() names
  // the python process. The preloaded path does not exist: the loader reports that and goes on, so
  // the refusal can come only from the variable in the environment, not from a mapping.
  const Case cases[] = {
      {"untouched program", {"/usr/bin/env", "-i", "/usr/bin/python3", "-c", "print('ready', flush=True)\nimport time\ntime.sleep(30)"},
       std::nullopt},
      {"preloaded library", {"/usr/bin/env", "-i", "LD_PRELOAD=/nonexistent/evil.so", "/usr/bin/python3", "-c",
                             "print('ready', flush=True)\nimport time\ntime.sleep(30)"},
       "LD_PRELOAD"},
      {"executable mapping in a directory anyone may write",
       {"/usr/bin/env", "-i", "/usr/bin/python3", "-c", mapper, library.string(), "keep"},
       "unprotected location"},
      {"executable mapping of a deleted file",
       {"/usr/bin/env", "-i", "/usr/bin/python3", "-c", mapper, deletedLibrary.string(), "delete"},
       "no longer exists"},
  };
  for (const auto& c : cases) {
    ChildProcess child(c.argv);
    ASSERT_TRUE(child.waitForOutput("ready")) << c.name << ": " << child.output();
    std::string reason;
    auto process = PeerProcess::open(child.pid(), &reason);
    ASSERT_TRUE(process) << c.name << ": " << reason;
    // The deleted library also lay in the directory anyone may write, yet the expected text is "no
    // longer exists": deletion has to be reported ahead of the location.
    const auto refusal = codeInjectionRefusal(*process, 0);
    if (c.refusal) {
      ASSERT_TRUE(refusal) << c.name;
      EXPECT_NE(refusal->find(*c.refusal), std::string::npos) << c.name << ": " << *refusal;
    } else {
      EXPECT_FALSE(refusal) << c.name << ": " << *refusal;
    }
  }
}

TEST(PeerAuthorisation, OnlyRootAndTheAdminGroupPass) {
  struct Case {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    std::optional<gid_t> adminGroup;
    bool accepted;
  };
  // Root passes whatever its groups. Others need group 80 as primary or supplementary group, so
  // {12, 80} passes and {12, 33} does not. With no admin group given, gid 80 counts for nothing
  // and only uid 0 is accepted.
  const Case cases[] = {
      {0, 0, {}, std::nullopt, true},      {0, 5, {}, 80, true},           {501, 80, {}, 80, true},
      {501, 20, {12, 80}, 80, true},       {501, 20, {12, 33}, 80, false}, {501, 80, {}, std::nullopt, false},
      {501, 20, {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    PeerIdentity peer;
    peer.uid = c.uid;
    peer.gid = c.gid;
    peer.groups = c.groups;
    EXPECT_EQ(!adminAuthorisationRefusal(peer, c.adminGroup), c.accepted) << c.uid << " " << c.gid;
  }
}

}  // namespace
}  // namespace quillet::platform::xpc
