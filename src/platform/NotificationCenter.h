#pragma once
// The default notification centre stand-in: named notifications with optional user information, delivered
// synchronously to the observers on the posting thread (callers post from the thread the observers expect, as
// with the platform's centre). Observers are called outside the centre's lock, so they may post or (un)register.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace quillet::platform {

class NotificationCenter final {
 public:
  using Observer = std::function<void(const nlohmann::json& userInfo)>;

  static NotificationCenter& defaultCenter();

  // Returns a token for removeObserver.
  std::uint64_t addObserver(const std::string& name, Observer observer);
  void removeObserver(std::uint64_t token);
  void post(const std::string& name, const nlohmann::json& userInfo = nlohmann::json());

 private:
  struct Registration {
    std::string name;
    Observer observer;
  };
  std::mutex lock_;
  std::uint64_t nextToken_ = 1;
  std::map<std::uint64_t, Registration> observers_;
};

}  // namespace quillet::platform
