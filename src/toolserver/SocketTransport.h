#pragma once
// The private Unix-domain socket between the "--mcp" process and the running application: where it lives, its
// address, the options of every socket, the client's connect with its peer check, and the frames (a 4-byte
// big-endian length of 1 to 8,388,608, then that many bytes of JSON). Every failure is the connection error
// (ToolErrors.h), thrown as platform::ErrorException. Nothing here closes a descriptor it was given.
#include <sys/un.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/UniqueFd.h"

namespace quillet::toolserver {

inline constexpr std::size_t kMaximumFrameLength = 8'388'608;
// Path bytes and their NUL: the size of the path field of the platform this protocol was made for.
inline constexpr std::size_t kMaximumSocketPathField = 104;
inline constexpr std::chrono::seconds kSocketTimeout{180};

// "<directory>/quillet-<uid>-<local|release>.sock"; "local" when the identifier ends in ".Local" (case matters).
std::string mcpSocketPath(const std::optional<std::string>& bundleIdentifier, uid_t realUserID,
                          const std::string& directory = "/tmp");
// The folder of the socket, which only its user may enter: the user's runtime folder ($XDG_RUNTIME_DIR, when it
// is an absolute path to a directory of that user that nobody else can enter), otherwise "quillet-<uid>" in the
// shared temporary directory (which the setting QUILLET_SHARED_TMPDIR moves; with it set, always that one).
std::string mcpSocketDirectory(uid_t realUserID);
// Creates the folder "quillet-<uid>" (mode 0700) when it is missing, then checks the folder on an open
// descriptor: a directory, not a link, owned by the user, no access for group or others. A folder of this user
// with wider access is narrowed to 0700. Throws the connection error (EPERM for a folder it refuses).
void prepareMCPSocketDirectory(const std::string& directory, uid_t realUserID);
// What keeps the socket's name from this user, when something does: an entry of another user at the socket's
// folder or at the socket's own name, or an entry of this user there that is not a folder (or not a socket).
// Looked at without following links; nothing is changed. The text names the path, and another user by name and
// uid: "<path> belongs to another user, <name> (uid <n>)", "<path> is not a folder", "<path> is not a socket".
std::optional<std::string> takenMCPSocketName(const std::string& path, uid_t realUserID);
// The path of this process: its bundle's identifier, its real user id and mcpSocketDirectory, read on every
// call.
std::string mcpSocketPath();

// The address of a path of at most 103 bytes; the rest of the field is zero.
sockaddr_un makeMCPSocketAddress(std::string_view path);

// The per-socket settings: receive and send time-outs (each single read or write) and close-on-exec. No
// SIGPIPE comes from the writes here, which all pass MSG_NOSIGNAL. Results are not examined.
void applyMCPSocketOptions(int descriptor, std::chrono::milliseconds timeout = kSocketTimeout);

// A connected descriptor (the caller closes it) whose peer runs under this process's real user id.
int connectMCPSocket(const std::string& path, std::chrono::milliseconds timeout = kSocketTimeout);

// The peer's user id (SO_PEERCRED), or nothing when the kernel does not tell.
std::optional<uid_t> peerUserID(int descriptor);

void writeMCPFrame(platform::ByteView payload, int descriptor);
platform::Bytes readMCPFrame(int descriptor);

// The same frames with one deadline for the whole frame (a peer that trickles bytes or stops reading gains no
// time): every wait is a poll bounded by what is left, every transfer non-blocking. Past the deadline the call
// fails with the connection error (ETIMEDOUT).
using FrameDeadline = std::chrono::steady_clock::time_point;
void writeMCPFrame(platform::ByteView payload, int descriptor, FrameDeadline deadline);
platform::Bytes readMCPFrame(int descriptor, FrameDeadline deadline);

// The byte loops below the frames: EINTR repeats, a short transfer continues, end of file or an error fails.
void writeAll(int descriptor, platform::ByteView bytes);
void readExactly(int descriptor, std::uint8_t* buffer, std::size_t count);

// Owns one descriptor and closes it once.
using UniqueDescriptor = platform::UniqueFd;

}  // namespace quillet::toolserver
