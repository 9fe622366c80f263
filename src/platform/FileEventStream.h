#pragma once
// File-system event stream stand-in: watches directory trees with inotify and tells its owner, on a serial
// queue of its own, that something changed under them. Every directory of a tree is watched (directories
// created or moved in later are added as they appear, those moved out are dropped; symbolic links are not
// followed below a root), and so is the folder that holds each root, so that a root that is renamed, moved
// away, deleted or made anew is seen. When the kernel's event queue overflows, the trees are walked again.
// Events are coalesced: the first one opens a window of the stream's latency, and one delivery follows for
// everything that arrived in it. A delivery carries no detail; it only says "something changed".
//
// The trees are walked on the stream's own reader thread, never on the caller's: start() returns at once and
// the stream reports on its queue, once, when the first walk ended (ready) or failed.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace quillet::platform {

// The stream's walk of a directory tree, depth first from top: enter(directory, followsLinks) is asked about each
// directory before it is listed (false: it is not listed); the directory is then opened, without following a
// symbolic link (top follows one when followTopLink), and each of its entries other than "." and ".." goes to
// entry(the directory's descriptor, the entry's name, its type as listed), which answers whether it is a directory
// to walk into. A directory that cannot be opened or listed is passed over. Whatever enter or entry throws ends the
// walk (between two directories for enter).
using WalkEnter = std::function<bool(const std::string& directory, bool followsLinks)>;
using WalkEntry = std::function<bool(int directoryFd, const char* name, unsigned char type)>;
void walkDirectoryTree(const std::string& top, bool followTopLink, const WalkEnter& enter, const WalkEntry& entry);
// Whether an entry listed in the directory is a directory itself: its type as listed, or lstat's when the file
// system did not say (a symbolic link is not one).
bool isDirectoryEntry(int directoryFd, const char* name, unsigned char type);

class FileEventStream final {
 public:
  // Called once on the delivery queue: absent error when every tree is watched, else the system limit that
  // kept the stream from watching them (the stream then delivers nothing more).
  using ReadyCallback = std::function<void(std::optional<Error> failure)>;
  struct Options {
    std::chrono::milliseconds latency{750};
    // The label of the stream's own serial delivery queue.
    std::string queueLabel = "orvex.Quillet.file-event-stream";
    ReadyCallback onReady;
    // Called on the reader thread each time it is about to read events; tests hold the reader with it.
    std::function<void()> willRead;
  };
  using Callback = std::function<void()>;

  // Makes the inotify instance for the given absolute paths (a path that does not exist yet is watched
  // through its parent); nothing is walked yet. Throws platform::ErrorException (a POSIX error) when no
  // inotify instance can be made.
  static std::unique_ptr<FileEventStream> create(const std::vector<std::string>& paths, Options options,
                                                 Callback callback);
  // Stops the stream; a delivery already queued still runs before the destructor returns.
  ~FileEventStream();
  FileEventStream(const FileEventStream&) = delete;
  FileEventStream& operator=(const FileEventStream&) = delete;

  // Starts the reader, which walks the trees and then reads events; throws std::system_error when the reader
  // cannot be started. Once only.
  void start();
  // Ends reading (and a walk under way); no new delivery is queued afterwards. Idempotent.
  void stop();
  // How many directories are watched now (trees and the folders holding the roots).
  std::size_t watchCount() const;
  // True once the first walk of the trees ended successfully.
  bool isReady() const;
  // How many times the trees were walked again after the kernel's event queue overflowed.
  std::size_t rescanCount() const;

 private:
  struct State;
  explicit FileEventStream(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quillet::platform
