#pragma once
// The Spotlight stand-in: a small metadata index of application bundles and a query object that answers the
// equality-conjunction form of metadata queries ("attr == \"value\" && attr == \"value\"", values with
// backslash escapes). The index is built by walking folders on demand, so it is never stale; it reads each
// bundle's Contents/Info.plist (at most 1 MiB, no link followed) for its identifier.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::platform::spotlight {

inline constexpr const char* kContentType = "kMDItemContentType";
inline constexpr const char* kBundleIdentifier = "kMDItemCFBundleIdentifier";
inline constexpr const char* kPath = "kMDItemPath";
inline constexpr const char* kApplicationBundleType = "com.apple.application-bundle";

struct Item {
  std::map<std::string, std::string> attributes;
};

class Index {
 public:
  virtual ~Index() = default;
  // The items in the index's own order; called once per query execution, from any thread.
  virtual std::vector<Item> items() const = 0;
};

// A fixed list of items (for tests and callers that already know what to index).
class StaticIndex final : public Index {
 public:
  explicit StaticIndex(std::vector<Item> items) : items_(std::move(items)) {}
  std::vector<Item> items() const override { return items_; }

 private:
  std::vector<Item> items_;
};

// Every "*.app" bundle below the given folders (and the given bundle paths themselves), not entering bundles
// or hidden folders, at most maximumDepth levels down. Items carry kMDItemPath, kMDItemContentType and, when
// the Info.plist names one as text, kMDItemCFBundleIdentifier.
class ApplicationBundleIndex final : public Index {
 public:
  explicit ApplicationBundleIndex(std::vector<std::string> folders, std::vector<std::string> bundlePaths = {},
                                  int maximumDepth = 4);
  std::vector<Item> items() const override;

 private:
  std::vector<std::string> folders_;
  std::vector<std::string> bundlePaths_;
  int maximumDepth_;
};

class MetadataQuery final {
 public:
  // Nothing when the text is not a conjunction of equality clauses on quoted strings.
  static std::optional<MetadataQuery> create(std::string_view queryText);
  void setMaxCount(std::size_t count) { maxCount_ = count; }
  // Runs the query synchronously against the index; false when it could not run.
  bool execute(const Index& index);
  std::size_t resultCount() const { return results_.size(); }
  // The attribute of result i, nothing when the result or the attribute is missing.
  std::optional<std::string> resultAttribute(std::size_t index, const std::string& attribute) const;

  struct Clause {
    std::string attribute;
    std::string value;
  };
  const std::vector<Clause>& clauses() const { return clauses_; }

 private:
  std::vector<Clause> clauses_;
  std::size_t maxCount_ = 0;  // 0: unlimited
  std::vector<Item> results_;
};

}  // namespace quillet::platform::spotlight
