#pragma once
// Catalog stand-ins for the browser's image tests: only downloadIcon matters to them.
#include <functional>
#include <memory>
#include <string>

#include "catalog/NetworkService.h"

namespace quillet::ui::testing {

// A catalog client whose listing calls never answer; subclasses decide downloads.
class ImageOnlyCatalog : public catalog::CatalogService {
 public:
  void fetchThemes(catalog::ServiceCompletion<std::vector<library::RemoteTheme>>) override {}
  void fetchIcons(std::int64_t, catalog::ServiceCompletion<std::vector<library::RemoteIcon>>) override {}
  void fetchAssignments(std::int64_t, bool, catalog::ServiceCompletion<catalog::ThemeAssignmentsData>) override {}
};

// Answers every download at once with the error failure(path) gives (an invalid address by default), never
// reaching the network; counts the downloads.
class FailingCatalog final : public ImageOnlyCatalog {
 public:
  using Failure = std::function<catalog::ServiceError(const std::string& path)>;
  explicit FailingCatalog(Failure failure = [](const std::string&) {
    return catalog::ServiceError(catalog::NetworkError::of(catalog::NetworkError::Kind::invalidURL));
  })
      : failure_(std::move(failure)) {}
  using catalog::CatalogService::downloadIcon;
  std::shared_ptr<platform::URLSessionTask> downloadIcon(const std::string& path, catalog::IconDownloadCachePolicy,
                                                         catalog::ServiceCompletion<platform::Bytes> done) override {
    ++downloads;
    done(failure_(path));
    return nullptr;
  }
  int downloads = 0;

 private:
  Failure failure_;
};

}  // namespace quillet::ui::testing
