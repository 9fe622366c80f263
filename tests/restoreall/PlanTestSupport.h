/*
 * Builds file and application targets, and a whole plan holding one of each, from a few
 * distinguishing values. Whatever a caller doesn't pass is a constant, so equal arguments give
 * equal inputs on every call. The byte helpers can be chained to alter a stored file: read it,
 * replace some text, write it back.
 */
#pragma once
// Small builders shared by the recovery plan, plan store and plan builder tests.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "restoreall/IconRestoreAllPlan.h"
#include "rules/RulesTestSupport.h"
#include "support/TempDir.h"

namespace quillet::restoreall::testing {

using Source = IconRestoreAllDirectTarget::Source;

inline rules::RuleTargetIdentity fileIdentity(std::uint64_t device, std::uint64_t inode = 1) {
  return rules::RuleTargetIdentity::fileSystem(device, inode, 1700000000, 5, 0100000);
}

inline IconRestoreAllDirectTarget fileTarget(std::uint64_t device, std::uint64_t inode, std::string path,
                                             Source source = Source::finderBackup) {
  return {fileIdentity(device, inode), std::move(path), source};
}

inline IconRestoreAllDirectTarget appTarget(std::string bundle, std::string path,
                                            Source source = Source::appearanceOverride) {
  return {rules::RuleTargetIdentity::application(rules::Text(std::move(bundle))), std::move(path), source};
}

inline IconRestoreAllPlan samplePlan(std::uint64_t revision = 1) {
  IconRestoreAllPlan plan;
  plan.revision = revision;
  // The parse result is dereferenced at once, so the literal must stay a parseable UUID.
  plan.operationID = *rules::UUID::parse("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");
  plan.createdAt = rules::Date{1765900000123.5};
  plan.directTargets = {appTarget("com.example.Editor", "/Applications/Editor.app"),
                        fileTarget(3, 44, "/Users/kim/Documents/Report.pdf")};
  plan.requiresHelperInventoryAudit = false;
  return plan;
}

inline std::string readFile(const std::filesystem::path& file) {
  // Binary mode keeps the bytes exact; a file that can't be opened reads as an empty string.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& file, const std::string& bytes) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the function returns.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// text with every occurrence of from replaced by to.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so to may contain from: "a" to "aa" turns "aba"
  // into "aabaa".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

using rules::testing::shellQuote;

}  // namespace quillet::restoreall::testing
