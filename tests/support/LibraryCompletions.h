#pragma once
// Waits on the test's main thread for what the icon library reports through its completions: runs the shared
// main executor's work (a manual executor's queue, or Qt's events for the others) until the completion ran.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QCoreApplication>

#include "library/IconStorage.h"
#include "platform/Bytes.h"
#include "platform/Dispatch.h"

namespace quillet::testsupport {

// Runs main-thread work until done() holds or the bound passes; the answer is done()'s.
inline bool runMainUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
  if (auto* manual = dynamic_cast<platform::ManualMainExecutor*>(&platform::MainExecutor::shared())) {
    return manual->runUntil(done, bound);
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // The completion may also come from another thread (an executor that runs work where it is posted).
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The answer of one completion, once it ran (on whichever thread the executor runs it).
template <typename Value>
struct CompletionAnswer {
  std::atomic<bool> done{false};
  Value value{};
  void operator()(Value answer) {
    value = std::move(answer);
    done = true;
  }
};

// The library's import of a local image file, waited for: the stored icon, or nothing.
inline std::optional<library::Icon> importIconNow(library::IconStorage& store, const std::string& name,
                                                  const library::LibraryURL& source) {
  auto answer = std::make_shared<CompletionAnswer<std::optional<library::Icon>>>();
  store.importCustomIcon(name, source, [answer](std::optional<library::Icon> icon) { (*answer)(std::move(icon)); });
  if (!runMainUntil([&] { return answer->done.load(); })) return std::nullopt;
  return answer->value;
}

// persistImportedIcon, waited for the same way.
inline std::optional<library::Icon> persistIconNow(library::IconStorage& store, const library::Icon& icon,
                                                   platform::ByteView data) {
  auto answer = std::make_shared<CompletionAnswer<std::optional<library::Icon>>>();
  store.persistImportedIcon(icon, platform::Bytes(data.begin(), data.end()),
                            [answer](std::optional<library::Icon> stored) { (*answer)(std::move(stored)); });
  if (!runMainUntil([&] { return answer->done.load(); })) return std::nullopt;
  return answer->value;
}

// installDownloadedIcon, waited for the same way.
inline std::optional<library::Icon> installIconNow(library::IconStorage& store, const std::string& name,
                                                   platform::ByteView data, const std::string& downloadURL,
                                                   bool initiallyFavorite,
                                                   const library::MarketplaceIconInstallPolicy& policy) {
  auto answer = std::make_shared<CompletionAnswer<std::optional<library::Icon>>>();
  store.installDownloadedIcon(name, data, downloadURL, initiallyFavorite, policy,
                              [answer](std::optional<library::Icon> icon) { (*answer)(std::move(icon)); });
  if (!runMainUntil([&] { return answer->done.load(); })) return std::nullopt;
  return answer->value;
}

// Whether work queued on the library's worker (a save, an import, a repair) has not reported yet.
inline bool libraryBusy(const library::IconStorage& store) {
  return store.savesInProgress() > 0 || store.importsInProgress() > 0 || store.repairsInProgress() > 0;
}

// Runs main-thread work until every save, import and repair queued on the library has reported.
inline bool librarySettled(library::IconStorage& store) {
  return runMainUntil([&] { return !libraryBusy(store); });
}

}  // namespace quillet::testsupport
