#pragma once
// Shell helpers of the maintenance tests: a single-quoted word, and a command's standard output.
#include <cstdio>
#include <string>

namespace quillet::maintenance::testing {

inline std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// The command's standard output; status receives its wait status when given.
inline std::string output(const std::string& command, int* status = nullptr) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[4096];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, count);
  const int result = ::pclose(pipe);
  if (status != nullptr) *status = result;
  return out;
}

}  // namespace quillet::maintenance::testing
