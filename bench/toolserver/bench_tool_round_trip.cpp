// The tool server's round trip: one "tools/call" of get_library over a library of --icons=1000,10000,40000 icons
// (the defaults), as
// the "--mcp" process handles it (connect, frame out, the application's server reads it, the tools run on the main actor,
// the reply frame back, parsed and written as the reply line), timed beside its floor in every iteration: a
// bare AF_UNIX connection to a listener, with the work the call cannot avoid: the request encoded and framed,
// parsed by the listener, get_library's result made from the same icons as the tool's floor below makes it (their
// records encoded as the result's text), encoded and framed back, parsed by the caller and written as the reply
// line.
// The benchmark's time is the round trip's; the counters floorMs, ratio and floorSyncMs give the floor's median,
// the quotient of the medians and the floor's time per sync (also printed at the end). The main actor is this thread, which serves posted work while the call runs on another.
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "catalog/MarketplaceStore.h"
#include "library/IconStorage.h"
#include "library/LibraryPersistence.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/UserDefaults.h"
#include "toolserver/QuilletLibraryTools.h"
#include "toolserver/QuilletMCPBridge.h"
#include "toolserver/StdioProxy.h"
#include "toolserver/ToolDefinitions.h"

namespace {

using namespace quillet;
using nlohmann::json;
namespace fs = std::filesystem;

fs::path freshDirectory() {
  std::string pattern = (fs::temp_directory_path() / "qmcp-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

class NoCatalog final : public catalog::CatalogService {
 public:
  void fetchThemes(catalog::ServiceCompletion<std::vector<library::RemoteTheme>> completion) override {
    completion(std::vector<library::RemoteTheme>{});
  }
  void fetchIcons(std::int64_t, catalog::ServiceCompletion<std::vector<library::RemoteIcon>> completion) override {
    completion(std::vector<library::RemoteIcon>{});
  }
  void fetchAssignments(std::int64_t, bool, catalog::ServiceCompletion<catalog::ThemeAssignmentsData> completion) override {
    completion(catalog::ThemeAssignmentsData{});
  }
  std::shared_ptr<platform::URLSessionTask> downloadIcon(const std::string&, catalog::IconDownloadCachePolicy,
                                                         catalog::ServiceCompletion<platform::Bytes>) override {
    return nullptr;
  }
};

// A library document of count custom icons, written where the store will load it.
void writeLibrary(const fs::path& root, std::size_t count) {
  library::IconLibrarySnapshot snapshot;
  snapshot.revision = 1;
  for (std::size_t i = 0; i < count; ++i) {
    library::Icon icon;
    icon.id = platform::makeUUIDString();
    icon.stringId = platform::makeUUIDString();
    icon.name = "Icon number " + std::to_string(i);
    icon.iconSet = "custom";
    icon.localImageURLString = library::fileURLString((root / "IconAssets" / (icon.stringId + ".png")).string());
    snapshot.icons.push_back(std::move(icon));
  }
  fs::create_directories(root / "IconLibrary");
  ::chmod((root / "IconLibrary").c_str(), 0700);
  const platform::Bytes bytes = library::encodeSnapshot(snapshot);
  const int fd = ::open((root / "IconLibrary" / "library-v1.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

// The floor's part of get_library: the icons' records written with the same encoder as the text of a tool result
// (straight from the records, as the tool writes its text), that result as a document (a tool's result carries
// its value as JSON text, which the reply encodes again as a string: every tool result pays both encodings).
json libraryResultFloor(const std::vector<library::Icon>& all) {
  static const platform::json::EncodedKey id("id"), imagePath("imagePath"), name("name");
  platform::json::TextWriter out;
  out.beginObject();
  out.key("icons");
  out.beginArray();
  for (const library::Icon& icon : all) {
    out.beginObject();
    out.key(id);
    out.string(icon.stringId);
    out.key(imagePath);
    out.string(icon.localImageURLString.value_or(""));
    out.key(name);
    out.string(icon.name);
    out.endObject();
  }
  out.endArray();
  out.endObject();
  json content = json::object();
  content["type"] = "text";
  content["text"] = out.take();
  json result = json::object();
  result["content"] = json::array();
  result["content"].push_back(std::move(content));
  return result;
}

// The floor's peer: per connection, reads one frame, parses it, and answers with get_library's floor result built
// from the icons and encoded.
class EchoServer final {
 public:
  EchoServer(std::string path, std::vector<library::Icon> icons) : path_(std::move(path)), icons_(std::move(icons)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = toolserver::makeMCPSocketAddress(path_);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
      std::abort();
    }
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        toolserver::UniqueDescriptor connection(client);
        try {
          const platform::Bytes request = toolserver::readMCPFrame(client);
          benchmark::DoNotOptimize(platform::json::parse(platform::stringFromBytes(request)));
          const std::string encoded = toolserver::compactJSON(libraryResultFloor(icons_));
          toolserver::writeMCPFrame(platform::byteView(encoded), client);
        } catch (const std::exception&) {
        }
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  std::vector<library::Icon> icons_;
  int listener_ = -1;
  std::thread thread_;
};

// The application object (once per process) and a fresh main executor for one benchmark.
std::shared_ptr<platform::ManualMainExecutor> startApplication() {
  static int argc = 1;
  static char name[] = "bench_tool_round_trip";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* application =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  (void)application;
  auto executor = std::make_shared<platform::ManualMainExecutor>();
  platform::MainExecutor::setShared(executor);
  return executor;
}

// The library's folders below root, with no background maintenance.
library::IconStorage::Options storageOptions(const fs::path& root) {
  library::IconStorage::Options options;
  options.customIconsDirectory = root / "IconAssets";
  options.libraryDirectory = root / "IconLibrary";
  options.legacyAssetDirectories = std::vector<fs::path>{};
  options.startsBackgroundMaintenance = false;
  options.applicationSupportDirectory = root / "Support";
  options.homeDirectory = root / "home";
  return options;
}

void BM_ToolCallRoundTrip(benchmark::State& state) {
  auto executor = startApplication();

  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path root = freshDirectory();
  writeLibrary(root, count);
  {
    platform::UserDefaults defaults("orvex.Quillet", root / "Preferences");
    auto storage = std::make_shared<library::IconStorage>(storageOptions(root), defaults);
    if (storage->standaloneIcons().size() != count) {
      state.SkipWithError("the library did not load its icons");
      return;
    }
    catalog::MarketplaceStore marketplace(std::make_shared<NoCatalog>(), {}, false, nullptr, executor.get());
    auto tools = std::make_shared<toolserver::QuilletLibraryTools>(
        storage, nullptr, nullptr, marketplace,
        []() -> QCoro::Task<std::vector<library::RemoteTheme>> { co_return std::vector<library::RemoteTheme>{}; },
        [](std::function<void(std::vector<std::string>)> completion) { completion({}); }, *executor);
    const std::string socketPath = (root / "tool.sock").string();
    toolserver::QuilletMCPBridge::Options bridgeOptions;
    bridgeOptions.mainExecutor = executor.get();
    toolserver::QuilletMCPBridge bridge(
        socketPath,
        [tools](json request, std::function<void(json)> reply) {
          tools->callTool(std::move(request)).then([reply](json result) { reply(std::move(result)); });
        },
        bridgeOptions);

    toolserver::ProxyOptions proxy;
    proxy.socketPath = [socketPath] { return socketPath; };
    proxy.launchApplication = [] { std::abort(); };
    const json message = json::parse(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_library","arguments":{}}})");
    const auto roundTrip = [&] {
      std::promise<std::string> promise;
      std::future<std::string> line = promise.get_future();
      std::thread caller([&] {
        promise.set_value(toolserver::mcpReplyLine(*toolserver::handleMCPMessage(message, proxy)));
        executor->post([] {});  // wakes the main actor's wait below once the line is there
      });
      executor->runUntil([&] { return line.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                         std::chrono::minutes(1));
      caller.join();
      return line.get();
    };

    // The floor exchanges the same bytes: the request frame out, the application's reply frame back.
    const std::string first = roundTrip();
    if (first.find("\"isError\"") != std::string::npos) {
      state.SkipWithError("the call failed");
      return;
    }
    const json answer = platform::json::parse(first);
    const std::string replyPayload = toolserver::compactJSON(answer["result"]);
    const std::string echoPath = (root / "echo.sock").string();
    EchoServer echo(echoPath, storage->allIcons());  // a copy of the icons, made before the rounds

    bench::Interleaving pair("tools/call get_library round trip", static_cast<std::int64_t>(count));
    for (auto _ : state) {
      state.SetIterationTime(pair.operation([&] { benchmark::DoNotOptimize(roundTrip()); }));
      pair.floor([&] {
        toolserver::UniqueDescriptor connection(toolserver::connectMCPSocket(echoPath));
        const std::string request = toolserver::compactJSON(message["params"]);
        toolserver::writeMCPFrame(platform::byteView(request), connection.get());
        const platform::Bytes reply = toolserver::readMCPFrame(connection.get());
        json line = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", platform::json::parse(platform::stringFromBytes(reply))}};
        benchmark::DoNotOptimize(toolserver::compactJSON(line));
      });
    }
    pair.report(state);
    state.counters["replyBytes"] = static_cast<double>(replyPayload.size());
  }
  executor->runPending();
  fs::remove_all(root);
}


// The get_library tool alone, in the application (no transport): the call on the main actor and the compact text
// of its result, over the same sizes. "usPerIcon" shows whether the cost grows with the library faster
// than the library does; the floor is the same icons' records written with the same encoder as the text of a tool
// result (straight from the records, no document of them), and that result encoded in turn (a tool's result carries its value as JSON text, which the reply
// encodes as a string: every tool result pays both encodings).
void BM_GetLibraryTool(benchmark::State& state) {
  auto executor = startApplication();
  const auto count = static_cast<std::size_t>(state.range(0));
  const fs::path root = freshDirectory();
  writeLibrary(root, count);
  {
    platform::UserDefaults defaults("orvex.Quillet", root / "Preferences");
    auto storage = std::make_shared<library::IconStorage>(storageOptions(root), defaults);
    catalog::MarketplaceStore marketplace(std::make_shared<NoCatalog>(), {}, false, nullptr, executor.get());
    auto tools = std::make_shared<toolserver::QuilletLibraryTools>(
        storage, nullptr, nullptr, marketplace,
        []() -> QCoro::Task<std::vector<library::RemoteTheme>> { co_return std::vector<library::RemoteTheme>{}; },
        [](std::function<void(std::vector<std::string>)> completion) { completion({}); }, *executor);
    const json params = json::parse(R"({"name":"get_library","arguments":{}})");
    bench::Interleaving pair("get_library tool", static_cast<std::int64_t>(count));
    for (auto _ : state) {
      state.SetIterationTime(pair.operation([&] {
        std::optional<json> result;
        tools->callTool(params).then([&](json value) { result = std::move(value); });
        executor->runUntil([&] { return result.has_value(); }, std::chrono::minutes(1));
        benchmark::DoNotOptimize(toolserver::compactJSON(*result));
      }));
      pair.floor([&] { benchmark::DoNotOptimize(platform::json::encode(libraryResultFloor(storage->allIcons()))); });
    }
    const auto figures = pair.report(state);
    state.counters["usPerIcon"] = 1e6 * figures.operationSeconds / static_cast<double>(count);
  }
  executor->runPending();
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  const auto sizes = bench::takeSizes(argc, argv, "icons", {1000, 10000, 40000});
  return bench::runBenchmarks(argc, argv, [&] {
    for (const auto n : sizes)
      benchmark::RegisterBenchmark("BM_GetLibraryTool", BM_GetLibraryTool)
          ->Arg(n)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);
    for (const auto n : sizes)
      benchmark::RegisterBenchmark("BM_ToolCallRoundTrip", BM_ToolCallRoundTrip)
          ->Arg(n)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);
  });
}
