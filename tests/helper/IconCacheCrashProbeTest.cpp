// The real-process sweep: quillet-iconcache-driver installs two entries and is killed (SIGKILL, by strace) at
// every call of each durable syscall in turn; a new process then checks that every original is live or backed
// up, restores, installs again and restores again (tests/tools/crashprobe.sh).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "HelperTestSupport.h"

namespace quillet::helper::test {
namespace {

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

TEST(IconCacheCrashProbe, KilledInstallAtEveryDurableCallLeavesOriginalsAndARestorableTransaction) {
  QUILLET_REQUIRE_ROOT();
  ASSERT_EQ(std::system("command -v strace >/dev/null"), 0) << "strace is required (scripts/install-deps)";
  const std::string driver = std::string(QUILLET_BINARY_DIR) + "/tools/quillet-iconcache-driver";
  const std::string script = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
  ASSERT_TRUE(std::filesystem::exists(driver)) << driver;
  const std::string root = "/dev/shm/quillet-crashprobe-" + std::to_string(::getpid());
  const std::string d = shellQuote(driver) + " ";
  const std::string r = " " + shellQuote(root) + " 2";
  const std::string command = "bash " + shellQuote(script) + " " + shellQuote(d + "setup" + r) + " " +
                              shellQuote(d + "install" + r) + " " + shellQuote(d + "recover" + r) +
                              " write,fsync,renameat,renameat2,unlinkat,fchown,fchmod,mkdirat 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  const int status = ::pclose(pipe);
  std::error_code error;
  std::filesystem::remove_all(root, error);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  const auto summary = output.rfind("crash points: ");
  ASSERT_NE(summary, std::string::npos) << output;
  EXPECT_GT(std::stoi(output.substr(summary + 14)), 40) << "the sweep reached the install's durable calls: " << output;
  EXPECT_NE(output.find("failed: 0"), std::string::npos) << output;
}

}  // namespace
}  // namespace quillet::helper::test
