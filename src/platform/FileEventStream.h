#pragma once
// File-system event stream stand-in: watches directory trees with inotify and tells its owner, on a serial
// queue of its own, that something changed under them. Every directory of a tree is watched (directories
// created or moved in later are added as they appear; symbolic links are not followed below a root), and so is
// the folder that holds each root, so that a root that is renamed, moved away, deleted or made anew is seen.
// Events are coalesced: the first one opens a window of the stream's latency, and one delivery follows for
// everything that arrived in it. A delivery carries no detail; it only says "something changed".
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillet::platform {

class FileEventStream final {
 public:
  struct Options {
    std::chrono::milliseconds latency{750};
    // The label of the stream's own serial delivery queue.
    std::string queueLabel = "orvex.Quillet.file-event-stream";
  };
  using Callback = std::function<void()>;

  // Watches the given absolute paths (a path that does not exist yet is watched through its parent). Throws
  // platform::ErrorException (a POSIX error) when the stream cannot be made: no inotify instance, or the
  // system's watch limit reached while watching the trees.
  static std::unique_ptr<FileEventStream> create(const std::vector<std::string>& paths, Options options,
                                                 Callback callback);
  // Stops the stream; a delivery already queued still runs before the destructor returns.
  ~FileEventStream();
  FileEventStream(const FileEventStream&) = delete;
  FileEventStream& operator=(const FileEventStream&) = delete;

  // Starts reading events; throws std::system_error when the reader cannot be started. Once only.
  void start();
  // Ends reading; no new delivery is queued afterwards. Idempotent.
  void stop();
  // How many directories are watched now (trees and the folders holding the roots).
  std::size_t watchCount() const;

 private:
  struct State;
  explicit FileEventStream(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quillet::platform
