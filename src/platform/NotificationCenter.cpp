/*
 * Keeps observers in a map keyed by a rising token, so they are called in order of registration.
 * Posting copies the matching observers under the lock and calls them after releasing it.
 */
#include "platform/NotificationCenter.h"

#include <vector>

namespace quillet::platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

std::uint64_t NotificationCenter::addObserver(const std::string& name, Observer observer) {
  std::lock_guard guard(lock_);
  const std::uint64_t token = nextToken_++;
  observers_[token] = Registration{name, std::move(observer)};
  return token;
}

void NotificationCenter::removeObserver(std::uint64_t token) {
  std::lock_guard guard(lock_);
  observers_.erase(token);
}

void NotificationCenter::post(const std::string& name, const nlohmann::json& userInfo) {
  std::vector<Observer> matching;
  {
    std::lock_guard guard(lock_);
    for (const auto& [token, registration] : observers_) {
      if (registration.name == name) matching.push_back(registration.observer);
    }
  }
  // An observer removed after the copy was made is still called this once, so whatever it captures
  // must outlive that call.
  for (const auto& observer : matching) observer(userInfo);
}

}  // namespace quillet::platform
