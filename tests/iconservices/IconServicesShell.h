#pragma once
// Shell helpers shared by the IconServices tests that drive the administrator's tool and lay out bundles.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "support/ShellCommand.h"

namespace quillet::iconservices::test {

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs the command and answers its exit status (-1 when it did not exit) with everything it wrote.
inline Outcome shell(const std::string& command) {
  ::quillet::testsupport::ShellResult ran = ::quillet::testsupport::runShell(command);
  return {ran.status, std::move(ran.output)};
}

inline constexpr auto& quoted = ::quillet::testsupport::shellQuote;

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace quillet::iconservices::test
