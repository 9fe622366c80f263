#pragma once
// The workspace's opening of a URL that names another program's pane (System Settings links). There is no such
// program here: the request is recorded (kept in memory for the process, and logged) so the caller's action is
// observable. Thread safe.
#include <string>
#include <vector>

namespace quillet::platform {

class URLOpener final {
 public:
  static URLOpener& shared();
  // Records the URL; always true (the request was taken).
  bool open(const std::string& url);
  // Every URL recorded so far, oldest first.
  std::vector<std::string> openedURLs() const;

 private:
  URLOpener() = default;
};

}  // namespace quillet::platform
