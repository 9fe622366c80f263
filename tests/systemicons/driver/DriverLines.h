#pragma once
// What the test drivers share: commands made of fields, the one line printed per command
//   <command> ok [<detail>]  |  <command> error <domain> <code> <description>
// and the daemon requests both drivers run.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "systemicons/PrivilegedHelperInstallGroupCommit.h"
#include "systemicons/PrivilegedHelperManager.h"

namespace quillet::systemicons::testing {

inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

inline void printResult(const std::string& command, const std::optional<platform::Error>& error,
                        const std::string& detail = "") {
  if (error) {
    std::cout << command << " error " << error->domain << " " << error->code << " " << error->description << std::endl;
  } else {
    std::cout << command << " ok" << (detail.empty() ? "" : " " + detail) << std::endl;
  }
}

using Finish = std::function<void(std::optional<platform::Error>, std::string detail)>;

// The entries of a directory of "<UUID>.isdata" files.
inline std::map<std::string, platform::Bytes> readEntries(const std::filesystem::path& directory) {
  std::map<std::string, platform::Bytes> entries;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::ifstream file(entry.path(), std::ios::binary);
    entries[entry.path().stem().string()] =
        platform::Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return entries;
}

// One install through the group commit.
inline void installEntries(PrivilegedHelperManager& manager, const std::string& bundleIdentifier,
                           const std::string& generation, const std::string& applicationPath,
                           const std::filesystem::path& directory, PrivilegedHelperRegistrationPolicy policy,
                           Finish finish) {
  PrivilegedHelperInstallGroupCommit::Request request;
  request.entries = readEntries(directory);
  request.bundleIdentifier = bundleIdentifier;
  request.targetGenerationIdentifier = generation;
  request.applicationPath = applicationPath;
  request.registrationPolicy = policy;
  request.completion = [finish](std::optional<platform::Error> error) { finish(error, ""); };
  if (manager.installGroupCommit().enqueue(std::move(request))) manager.flushInstallGroupCommit();
}

// The inspection; detail: the state and the number of entries.
inline void inspectTransaction(PrivilegedHelperManager& manager, const std::string& bundleIdentifier,
                               PrivilegedHelperRegistrationPolicy policy, Finish finish) {
  manager.inspectTransaction(bundleIdentifier, policy, [finish](auto inspection, auto error) {
    std::string detail;
    if (inspection) {
      detail = std::string(contract::rawText(inspection->state)) + " " + std::to_string(inspection->entryUUIDs.size());
    }
    finish(error, detail);
  });
}

}  // namespace quillet::systemicons::testing
