#pragma once
// Shared fixtures of the daemon's record-layer tests: a root-owned temporary tree whose every component passes
// the protected-directory walk, store units, files with chosen owner and mode, and a forked unprivileged child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/records/RecordContext.h"
#include "helper/records/UniqueFd.h"
#include "platform/Bytes.h"
#include "platform/IconServicesStoreUnit.h"

namespace quillet::helper::test {

#define QUILLET_REQUIRE_ROOT()                                                                              \
  do {                                                                                                      \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the daemon's ownership checks require uid 0 owners"; \
  } while (0)

// Expects statement to throw an IconCacheStoreFailure with this code and message.
#define EXPECT_STORE_FAILURE(statement, expectedCode, expectedMessage)                                      \
  do {                                                                                                      \
    try {                                                                                                   \
      statement;                                                                                            \
      ADD_FAILURE() << "expected failure " << (expectedCode) << " from " #statement;                        \
    } catch (const ::quillet::helper::IconCacheStoreFailure& failure) {                                     \
      EXPECT_EQ(failure.code(), (expectedCode)) << failure.message();                                       \
      EXPECT_EQ(failure.message(), std::string(expectedMessage));                                           \
    }                                                                                                       \
  } while (0)

#define EXPECT_STORE_FAILURE_CODE(statement, expectedCode)                                                  \
  do {                                                                                                      \
    try {                                                                                                   \
      statement;                                                                                            \
      ADD_FAILURE() << "expected failure " << (expectedCode) << " from " #statement;                        \
    } catch (const ::quillet::helper::IconCacheStoreFailure& failure) {                                     \
      EXPECT_EQ(failure.code(), (expectedCode)) << failure.message();                                       \
    }                                                                                                       \
  } while (0)

inline const std::string kUUID1 = "11111111-1111-4111-8111-111111111111";
inline const std::string kUUID2 = "22222222-2222-4222-8222-222222222222";
inline const std::string kUUID3 = "33333333-3333-4333-8333-333333333333";
inline const std::string kUUID4 = "44444444-4444-4444-8444-444444444444";
inline const std::string kGeneration = std::string(64, 'a');
inline const std::string kBundle = "alpha.beta.App";
inline const std::string kBuild = "23A344";

// "UUID<n>" in canonical form for n up to 0xFFFFFFFF.
std::string uuidNumber(unsigned n);
std::string hexDigest(char fill);

// A root-owned temporary tree: <root>/Library/Application Support (mode 0755) and the store directory.
class TemporaryTree {
 public:
  TemporaryTree();
  ~TemporaryTree();
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path applicationSupport() const { return root_ / "Library/Application Support"; }
  IconCacheRecordContext context(std::string build = kBuild) const {
    return {applicationSupport().string(), std::move(build)};
  }
  // Creates <path> (and parents) with the mode, owner 0.
  std::filesystem::path makeDirectory(const std::filesystem::path& relative, mode_t mode = 0700) const;
  UniqueFd open(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path root_;
};

// Writes bytes to directory/name with the mode and owner.
void writeFile(const std::filesystem::path& path, platform::ByteView bytes, mode_t mode = 0600, uid_t owner = 0,
               gid_t group = 0);
void writeFile(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600);
platform::Bytes readFile(const std::filesystem::path& path);
std::vector<std::string> directoryNames(const std::filesystem::path& path);

// A valid store unit (tabulated layout 1, 1x1 point at scale 1) with a distinguishing pixel.
platform::Bytes validUnit(std::uint8_t fill = 0x10);

// Runs body in a forked child with uid and gid 65534; returns the child's exit status (body's result).
int runAsNobody(const std::function<int()>& body);

// Returns once the file's last change lies more than a second in the past: from then on the digest memo trusts
// its identity.
void waitUntilSettled(const std::filesystem::path& path);

}  // namespace quillet::helper::test
