// The rule-root monitor's file event stream made over a root of about --folders=17600,70400 folders (the
// defaults), from its creation until it reports that every folder is watched, beside its floor measured in the
// same iterations: `find <root> -type d` over the same tree (each iteration runs both, one after the other; the
// counters give the medians, "ratio" the stream's median over the floor's).
// Run: build/<config>/bench/rules/stream_creation_bench
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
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
  // 26 x 26 folders, each holding `leaves` folders: about the number of folders asked.
  const int leaves = static_cast<int>(std::max<std::int64_t>(1, (state.range(0) - 703 + 338) / 676));
  std::size_t folders = 1;
  for (int a = 0; a < 26; ++a)
    for (int b = 0; b < 26; ++b)
      for (int c = 0; c < leaves; ++c)
        fs::create_directories(root / ("a" + std::to_string(a)) / ("b" + std::to_string(b)) / ("c" + std::to_string(c)));
  folders += 26 + 26 * 26 + static_cast<std::size_t>(26 * 26 * leaves);
  const std::string find = "find " + quoted(root.string()) + " -type d > /dev/null";
  if (std::system(find.c_str()) != 0) std::abort();  // both start with the tree in the cache

  quillet::bench::Interleaving pair("file event stream over folders", static_cast<std::int64_t>(folders));
  for (auto _ : state) {
    std::mutex lock;
    std::condition_variable changed;
    bool ready = false;
    std::unique_ptr<quillet::platform::FileEventStream> stream;
    pair.operation([&] {
      stream = quillet::platform::FileEventStream::create(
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
      std::unique_lock guard(lock);
      changed.wait(guard, [&] { return ready; });
    });
    if (stream->watchCount() != folders + 1) std::abort();  // and the folder that holds the root
    stream.reset();
    pair.floor([&] {
      if (std::system(find.c_str()) != 0) std::abort();
    });
  }
  pair.report(state);
  state.counters["folders"] = benchmark::Counter(static_cast<double>(folders));
  fs::remove_all(directory);
}

}  // namespace

int main(int argc, char** argv) {
  const auto sizes = quillet::bench::takeSizes(argc, argv, "folders", {17'600, 70'400});
  return quillet::bench::runBenchmarks(argc, argv, [&] {
    for (const auto n : sizes)
      benchmark::RegisterBenchmark("BM_StreamCreationBesideFind", BM_StreamCreationBesideFind)
          ->Arg(n)->Unit(benchmark::kMillisecond)->Iterations(5);
  });
}
