#pragma once
// A fuzz input read as a command line: the arguments after the program's name, separated by NUL bytes (as the
// kernel hands them over; an argument can hold any other byte).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillet::fuzz {

inline std::vector<std::string> commandLineOf(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments;
  if (size == 0) return arguments;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  arguments.push_back(current);
  return arguments;
}

}  // namespace quillet::fuzz
