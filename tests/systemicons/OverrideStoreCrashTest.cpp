// The real-process sweep: the override store's driver stages and commits an icon over a committed one and is
// killed (SIGKILL, by strace) at every write, fsync, rename and unlink; the next run must find the record
// intact (old or new icon), settle what was left half done and commit again (tests/tools/crashprobe.sh).
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

TEST(OverrideStoreCrash, KilledStageAndCommitAtEveryDurableCallLosesNothingAndBlocksNothing) {
  ASSERT_EQ(std::system("command -v strace >/dev/null"), 0) << "strace is required (scripts/install-deps)";
  const std::string driver = QUILLET_OVERRIDE_DRIVER;
  const std::string script = std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh";
  const std::string root = "/dev/shm/quillet-override-crash-" + std::to_string(::getpid());
  const std::string d = shellQuote(driver) + " ";
  const std::string r = " " + shellQuote(root);
  const std::string command = "bash " + shellQuote(script) + " " + shellQuote(d + "setup" + r) + " " +
                              shellQuote(d + "commit" + r) + " " + shellQuote(d + "verify" + r) +
                              " write,fsync,rename,renameat,renameat2,unlink,unlinkat 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  const int status = ::pclose(pipe);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  const auto summary = output.rfind("crash points: ");
  ASSERT_NE(summary, std::string::npos) << output;
  EXPECT_GT(std::stoi(output.substr(summary + 14)), 20) << "the sweep reached the durable calls: " << output;
  EXPECT_NE(output.find("failed: 0"), std::string::npos) << output;
}

}  // namespace
