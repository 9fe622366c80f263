#pragma once
// A sweep of a kill and a power cut from one run (crashpoint both) at every call of some kinds an action makes:
// the action (a shell command) is counted once under `crashpoint count`; then, for every call counted, the tree is
// laid out afresh by the set-up command and the action run again under `crashpoint both <kind> <n>`, which leaves
// the root as the kill leaves it and makes the copy as a power cut at that call would leave it. Every item the
// kill's tree holds, as the tree function describes it (a path and what stands there), must stand the same in the
// cut's copy: what a program made and synced before that call is never lost by the power cut.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "support/ShellCommand.h"

namespace quillet::testsupport {

struct KillAndCutSweep {
  std::string crashpoint;                         // the tool
  std::string setup;                              // lays the tree out afresh (a shell command)
  std::string action;                             // the shell command killed and cut off
  std::filesystem::path root;                     // the tree the action works in
  std::map<std::string, int> fewest;              // a kind of call ("write", "mkdirat", ...) and how many it makes at least
  std::function<std::map<std::string, std::string>(const std::filesystem::path&)> tree;  // what a tree holds
};

// Runs the sweep; the root, its copy and the counts file are removed on every way out.
inline void runKillAndCutSweep(const KillAndCutSweep& sweep) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(fs::exists(sweep.crashpoint)) << sweep.crashpoint;
  const fs::path copy = sweep.root.string() + ".cut";
  const fs::path counts = sweep.root.string() + ".counts";
  const auto run = [](const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const auto clear = [&] {
    std::error_code error;
    fs::remove_all(sweep.root, error);
    fs::remove_all(copy, error);
    fs::remove(counts, error);
  };
  struct Cleared {  // on every way out, a failed assertion included
    std::function<void()> clear;
    ~Cleared() { clear(); }
  } cleared{clear};
  std::string kinds;
  for (const auto& [kind, fewest] : sweep.fewest) kinds += (kinds.empty() ? "" : ",") + kind;
  // LeakSanitizer cannot run in a traced process: in a sanitized build the programs under crashpoint run without
  // it (as crashprobe.sh runs them), keeping every other option.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string traced = "ASAN_OPTIONS=" +
                             shellQuote(std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                                        "detect_leaks=0") +
                             " " + shellQuote(sweep.crashpoint);
  clear();
  ASSERT_EQ(run(sweep.setup + " >/dev/null 2>&1"), 0) << sweep.setup;
  ASSERT_EQ(run(traced + " count " + kinds + " " + shellQuote(counts.string()) + " -- " +
                sweep.action + " >/dev/null 2>&1"),
            0)
      << sweep.action;
  std::map<std::string, int> made;
  {
    std::ifstream in(counts);
    std::string kind;
    int count = 0;
    while (in >> kind >> count) made[kind] = count;
  }
  for (const auto& [kind, fewest] : sweep.fewest)
    ASSERT_GE(made[kind], fewest) << "the action's calls of " << kind << " were counted";
  for (const auto& [kind, count] : made) {
    for (int point = 1; point <= count; ++point) {
      SCOPED_TRACE(kind + " " + std::to_string(point) + " of " + std::to_string(count));
      clear();
      ASSERT_EQ(run(sweep.setup + " >/dev/null 2>&1"), 0) << sweep.setup;
      run(traced + " both " + kind + " " + std::to_string(point) + " " +
          shellQuote(sweep.root.string()) + " " + shellQuote(copy.string()) + " -- " + sweep.action + " >/dev/null 2>&1");
      ASSERT_TRUE(fs::exists(copy)) << "the power cut's copy was made";
      const auto killed = sweep.tree(sweep.root);
      const auto cut = sweep.tree(copy);
      for (const auto& [path, item] : killed) {
        const auto kept = cut.find(path);
        EXPECT_TRUE(kept != cut.end() && kept->second == item)
            << path << " (" << item << ") is not kept by the power cut: "
            << (kept == cut.end() ? std::string("absent") : kept->second);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace quillet::testsupport
