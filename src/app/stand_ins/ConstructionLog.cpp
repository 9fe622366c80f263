/*
 * Keeps one process-wide list of names in call order, with each access under the same mutex.
 */
#include "app/stand_ins/ConstructionLog.h"

#include <mutex>

namespace quillet::app::stand_ins {

namespace {
std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::string>& logEntries() {
  // Built on first use, so recording also works during static initialisation.
  static std::vector<std::string> entries;
  return entries;
}
}  // namespace

void ConstructionLog::record(std::string_view name) {
  std::lock_guard lock(logMutex());
  logEntries().emplace_back(name);
}

std::vector<std::string> ConstructionLog::entries() {
  std::lock_guard lock(logMutex());
  // Copied while the lock is held; later records do not alter the caller's list.
  return logEntries();
}

void ConstructionLog::clear() {
  std::lock_guard lock(logMutex());
  logEntries().clear();
}

}  // namespace quillet::app::stand_ins
