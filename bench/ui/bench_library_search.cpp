// The library panel's search as the user types, over a library of 10,000 icons, beside its floor measured
// interleaved in the same iteration: the same containment test (one prepared query, the same locale and rules)
// over the same names in a plain loop, counting matches — the unavoidable part of any search. The operation
// adds what a keystroke costs on top: trimming the text, preparing the query and copying the matching icons.
//  - BM_SearchKeystrokeASCII: the prefixes of "blue folder" typed one per iteration (the ASCII path).
//  - BM_SearchKeystrokeAccented: the prefixes of "Café" typed one per iteration (the ICU folding path).
// Reported: the search's time per keystroke, "floorMs" (the floor's mean), "ratio" (search / floor), "matches".
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "library/LibraryRecords.h"
#include "ui/model/LibrarySearch.h"

namespace {

using namespace quillet;
using Clock = std::chrono::steady_clock;

constexpr int kLibrarySize = 10000;

const std::vector<library::Icon>& library10k() {
  static const std::vector<library::Icon> icons = [] {
    const char* words[] = {"Blue Folder", "Café Docs", "Downloads", "Résumé", "Music", "Straße", "Projects",
                           "Photos", "Desktop", "Archive", "Blueprints", "Über Apps"};
    std::vector<library::Icon> out;
    out.reserve(kLibrarySize);
    for (int i = 0; i < kLibrarySize; ++i) {
      library::Icon icon;
      icon.id = "00000000-0000-0000-0000-" + std::to_string(100000000000 + i);
      icon.stringId = "custom." + std::to_string(i);
      icon.name = std::string(words[i % 12]) + " " + std::to_string(i);
      out.push_back(std::move(icon));
    }
    return out;
  }();
  return icons;
}

std::vector<std::string> prefixes(const std::string& word) {
  std::vector<std::string> out;
  for (std::size_t n = 1; n <= word.size(); ++n) {
    // Whole UTF-8 characters only.
    if (n < word.size() && (static_cast<unsigned char>(word[n]) & 0xC0) == 0x80) continue;
    out.push_back(word.substr(0, n));
  }
  return out;
}

void keystrokes(benchmark::State& state, const std::string& word) {
  const std::vector<library::Icon>& icons = library10k();
  std::vector<std::string> names;
  for (const auto& icon : icons) names.push_back(icon.name);  // pre-touched copies for the floor
  const std::vector<std::string> typed = prefixes(word);
  double searchTotal = 0, floorTotal = 0;
  std::size_t rounds = 0, matches = 0;
  for (auto _ : state) {
    const std::string& text = typed[rounds % typed.size()];
    const auto start = Clock::now();
    std::vector<library::Icon> found = ui::matchingIcons(text, icons);
    benchmark::DoNotOptimize(found.data());
    const auto middle = Clock::now();
    const ui::LocalizedContainment query(ui::trimmedSearchText(text));
    std::size_t count = 0;
    for (const std::string& name : names) count += query.matches(name) ? 1 : 0;
    benchmark::DoNotOptimize(count);
    const auto end = Clock::now();
    if (count != found.size()) state.SkipWithError("the search and its floor disagree");
    const double searchSeconds = std::chrono::duration<double>(middle - start).count();
    state.SetIterationTime(searchSeconds);
    searchTotal += searchSeconds;
    floorTotal += std::chrono::duration<double>(end - middle).count();
    matches += found.size();
    ++rounds;
  }
  if (rounds > 0 && floorTotal > 0) {
    state.counters["floorMs"] = 1000.0 * floorTotal / static_cast<double>(rounds);
    state.counters["ratio"] = searchTotal / floorTotal;
    state.counters["matches"] = static_cast<double>(matches) / static_cast<double>(rounds);
  }
}

void BM_SearchKeystrokeASCII(benchmark::State& state) { keystrokes(state, "blue folder"); }
void BM_SearchKeystrokeAccented(benchmark::State& state) { keystrokes(state, "Caf\u00E9"); }

BENCHMARK(BM_SearchKeystrokeASCII)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchKeystrokeAccented)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
