// The IconServices health reset as a process of its own, for the kill-at-every-point sweep: the per-user cache
// directory is real (the live index is moved aside and older stale copies are removed for real); IconServices
// serves placeholders until the first reload, the agent kill and the cache clear only count.
//   HealthResetDriver <cache directory>   exit 0 when the reset answered recovered
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "systemicons/support/IconServicesHealth.h"

using namespace quillet::systemicons;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <cache directory>\n", argv[0]);
    return 64;
  }
  bool placeholders = true;
  IconServicesHealthEnvironment environment;
  environment.iconServicesIndexWasReset = [] { return false; };
  environment.noteIconServicesIndexReset = [] {};
  environment.servesPlaceholderImages = [&] { return placeholders; };
  environment.reloadIconServicesIndex = [&] {
    placeholders = false;
    return true;
  };
  environment.requestIconServicesCacheClear = [] {};
  environment.killIconServicesAgent = [](bool) {};
  const std::filesystem::path cacheDirectory = argv[1];
  environment.darwinUserCacheDirectory = [cacheDirectory] { return std::optional<std::filesystem::path>(cacheDirectory); };
  environment.now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  environment.sleep = [](double) {};
  IconServicesHealthMonitor monitor(environment);
  return monitor.check() == IconServicesHealthOutcome::recovered ? 0 : 1;
}
