#pragma once
// Shared helpers of the catalog tests: the scripted HTTPS catalog server of tests/peers (one per test
// program, routes cleared per test), a network service that trusts its throwaway authority, coroutine runners
// on the manual main executor and a log sink that keeps the records.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "catalog/NetworkService.h"
#include "platform/Bytes.h"
#include "platform/Dispatch.h"
#include "platform/Logger.h"
#include "support/TempDir.h"

namespace quillet::catalog::testsupport {

class CatalogServer final {
 public:
  // Starts tests/peers/catalog_https_server.py; throws std::runtime_error when it does not come up in time.
  CatalogServer();
  ~CatalogServer();
  CatalogServer(const CatalogServer&) = delete;
  CatalogServer& operator=(const CatalogServer&) = delete;

  // The process-wide server of this test program, started on first use.
  static CatalogServer& shared();

  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(httpsPort_); }
  std::string url(const std::string& path) const { return baseURL() + path; }
  std::string plainURL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(httpPort_) + path; }
  const std::string& authorityPEM() const { return authorityPEM_; }
  const std::string& otherAuthorityPEM() const { return otherAuthorityPEM_; }

  // Sends one command and waits (at most 60 s) for its reply.
  nlohmann::json command(const nlohmann::json& command);
  void route(nlohmann::json route);
  void routeJSON(const std::string& path, const nlohmann::json& body, int status = 200);
  // Serves bytes from a file written below the server's directory.
  void routeBytes(const std::string& path, platform::ByteView bytes, const std::string& contentType = "image/png",
                  nlohmann::json extra = nlohmann::json::object());
  nlohmann::json log();
  // The requests received for path (query included), in arrival order.
  std::vector<nlohmann::json> requestsTo(const std::string& path);
  void clear();
  void release();

 private:
  std::string readLine(std::chrono::milliseconds timeout);

  quillet::testsupport::ScopedTempDir directory_{"quillet-catalog-server"};
  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
  int httpsPort_ = 0;
  int httpPort_ = 0;
  std::string authorityPEM_;
  std::string otherAuthorityPEM_;
  int fileCounter_ = 0;
};

std::string readText(const std::string& path);

// A service on the shared server's base URL (or the given one) that trusts the server's authority.
std::unique_ptr<NetworkService> makeService(platform::MainExecutor& main, std::optional<std::string> baseURL = {},
                                            NetworkService::Options options = {});

// A PNG of width x height whose pixels depend on seed; noise makes it compress badly (large files).
platform::Bytes makeImage(int width, int height, std::uint32_t seed = 1, bool noise = false);

// Records every log line while it lives.
class CapturedLog final {
 public:
  CapturedLog();
  ~CapturedLog();
  std::vector<std::string> messages(const std::string& category) const;
  std::size_t count(const std::string& category, const std::string& message) const;

 private:
  std::shared_ptr<platform::CapturingLogSink> sink_;
  std::shared_ptr<platform::LogSink> previous_;
};

// Runs main-queue work and polls predicate (which may look outside the process) until it holds or the
// timeout passes; the answer is the predicate's.
bool pumpUntil(platform::ManualMainExecutor& main, const std::function<bool()>& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// What an awaited coroutine produced.
template <class T>
struct Awaited {
  bool done = false;
  std::optional<T> value;
  std::optional<ServiceError> error;
  bool cancelled = false;
};

template <class T>
QCoro::Task<void> captureInto(QCoro::Task<T> task, std::shared_ptr<Awaited<T>> out) {
  try {
    out->value = co_await task;
  } catch (const CancellationError&) {
    out->cancelled = true;
  } catch (const ServiceFailure& failure) {
    out->error = failure.error();
  }
  out->done = true;
}

// Starts task and keeps it running on the main executor until it ends (at most 120 s).
template <class T>
std::shared_ptr<Awaited<T>> start(QCoro::Task<T> task) {
  auto out = std::make_shared<Awaited<T>>();
  [[maybe_unused]] auto runner = captureInto(std::move(task), out);
  return out;
}

template <class T>
Awaited<T> runToEnd(platform::ManualMainExecutor& main, QCoro::Task<T> task) {
  auto out = start(std::move(task));
  main.runUntil([&] { return out->done; }, std::chrono::seconds(120));
  return *out;
}

// Runs a completion-form call and waits for its one result.
template <class T>
struct Delivered {
  int calls = 0;
  std::optional<ServiceResult<T>> result;
  const ServiceError* error() const { return result ? std::get_if<ServiceError>(&*result) : nullptr; }
  const T* value() const { return result ? std::get_if<T>(&*result) : nullptr; }
};

}  // namespace quillet::catalog::testsupport
