// The rule-root monitor's file event stream made over a root of about 17,600 folders, from its creation until
// it reports that every folder is watched, beside its floor measured in the same iterations: `find <root>
// -type d` over the same tree (each iteration runs both, one after the other; the reported time is the
// stream's, the floor is the counter "floor_ms", "ratio" the stream's time over it).
// Run: build/<config>/bench/rules/stream_creation_bench
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/FileEventStream.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path freshDirectory() {
  std::string pattern = (fs::temp_directory_path() / "quillet-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void BM_StreamCreationBesideFind(benchmark::State& state) {
  const fs::path directory = freshDirectory();
  const fs::path root = directory / "root";
  std::size_t folders = 1;
  for (int a = 0; a < 26; ++a)
    for (int b = 0; b < 26; ++b)
      for (int c = 0; c < 25; ++c) fs::create_directories(root / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) / ("c" + std::to_string(c)));
  folders += 26 + 26 * 26 + 26 * 26 * 25;
  const std::string find = "find " + quoted(root.string()) + " -type d > /dev/null";
  if (std::system(find.c_str()) != 0) std::abort();  // both start with the tree in the cache

  double streamSeconds = 0;
  double floorSeconds = 0;
  for (auto _ : state) {
    std::mutex lock;
    std::condition_variable changed;
    bool ready = false;
    auto start = Clock::now();
    auto stream = quillet::platform::FileEventStream::create(
        {root.string()},
        {std::chrono::milliseconds(750), "orvex.Quillet.bench-stream",
         [&](std::optional<quillet::platform::Error> failure) {
           if (failure) std::abort();
           std::lock_guard guard(lock);
           ready = true;
           changed.notify_all();
         },
         {}},
        [] {});
    stream->start();
    {
      std::unique_lock guard(lock);
      changed.wait(guard, [&] { return ready; });
    }
    streamSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (stream->watchCount() != folders + 1) std::abort();  // and the folder that holds the root
    stream.reset();
    start = Clock::now();
    if (std::system(find.c_str()) != 0) std::abort();
    floorSeconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["stream_ms"] = benchmark::Counter(streamSeconds * 1000 / iterations);
  state.counters["floor_ms"] = benchmark::Counter(floorSeconds * 1000 / iterations);
  state.counters["ratio"] = benchmark::Counter(floorSeconds > 0 ? streamSeconds / floorSeconds : 0);
  state.counters["folders"] = benchmark::Counter(static_cast<double>(folders));
  fs::remove_all(directory);
}
BENCHMARK(BM_StreamCreationBesideFind)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
