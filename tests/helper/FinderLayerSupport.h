/*
 * Checks that Finder-layer calls fail with an exact code and message, and supplies the data and
 * directories such calls work on. FinderLayerTree holds a temporary tree and hands out stores
 * whose support path and additional root lie inside it, so a test makes a bundle first and then
 * passes its path to the store. The free functions work in memory and need no tree.
 */
#pragma once
// Fixtures of the Finder-layer tests: records with valid FinderInfo, an application bundle built under a
// temporary root that the store accepts as an additional Applications root, and failure expectations.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "HelperTestSupport.h"
#include "helper/finderlayer/ApplicationFinderLayerStore.h"
#include "helper/finderlayer/FinderLayerRecord.h"

namespace quillet::helper::test {

// Fails when the statement returns normally or throws this failure type with another code or
// message. Other exception types are not caught and leave the macro. A comma outside parentheses
// in the statement, as in a braced list, would split the macro arguments.
#define EXPECT_FINDER_FAILURE(statement, expectedCode, expectedMessage)                                     \
  do {                                                                                                      \
    try {                                                                                                   \
      statement;                                                                                            \
      ADD_FAILURE() << "expected failure " << (expectedCode) << " from " #statement;                        \
    } catch (const ::quillet::helper::ApplicationFinderLayerFailure& failure) {                             \
      EXPECT_EQ(failure.code(), (expectedCode)) << failure.message();                                       \
      EXPECT_EQ(failure.message(), std::string(expectedMessage));                                           \
    }                                                                                                       \
  } while (0)

// Expects a POSIX failure: the code, "Could not <operation>: …" and the errno.
#define EXPECT_FINDER_POSIX_FAILURE(statement, expectedCode, operation, expectedErrno)                      \
  do {                                                                                                      \
    try {                                                                                                   \
      statement;                                                                                            \
      ADD_FAILURE() << "expected failure " << (expectedCode) << " from " #statement;                        \
    } catch (const ::quillet::helper::ApplicationFinderLayerFailure& failure) {                             \
      EXPECT_EQ(failure.code(), (expectedCode)) << failure.message();                                       \
      EXPECT_EQ(failure.message().rfind(std::string("Could not ") + (operation) + ": ", 0), 0u)             \
          << failure.message();                                                                             \
      EXPECT_EQ(failure.underlyingErrno(), std::optional<std::int32_t>(expectedErrno)) << failure.message(); \
    }                                                                                                       \
  } while (0)

platform::Bytes finderInfoWithByte8(std::uint8_t value);
// The defaults appear in the byte-exact text that the record test expects, so changing one breaks
// that comparison.
ApplicationFinderLayerRecord sampleFinderLayerRecord(const std::string& bundle = "alpha.beta.App",
                                                     const std::string& path = "/Applications/Tool.app");

// A temporary tree with "<root>/Apps" as the store's one additional Applications root.
class FinderLayerTree {
 public:
  FinderLayerTree();
  const TemporaryTree& tree() const { return tree_; }
  std::filesystem::path apps() const { return tree_.root() / "Apps"; }
  // Spelled out here instead of being asked of the store, so tests that look for state files
  // notice if the store uses another directory.
  std::filesystem::path journal() const {
    return tree_.applicationSupport() / "Quillet" / "ApplicationFinderLayers";
  }
  // Each call builds a new store, but stores from one tree share its support directory and so the
  // same journal on disk.
  ApplicationFinderLayerStore store() const;
  // <root>/Apps/<name> with Contents/Info.plist declaring bundleIdentifier; returns the bundle path.
  std::filesystem::path makeApplication(const std::string& name, const std::string& bundleIdentifier) const;

 private:
  // A fixture that initialises a store member from store() must declare its FinderLayerTree before
  // it, since members are constructed in declaration order.
  TemporaryTree tree_;
};

}  // namespace quillet::helper::test
