#pragma once
// Entries a user or a hostile process can leave at one of a store's names, for the tests that plant them: a socket
// (bound at a short name beside the name, since a socket address is short, then renamed to it) and a character
// device that reads as empty and takes every write (the numbers of /dev/null; a FIFO where this process may not
// make devices).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

namespace quillet::testsupport {

inline void plantSocket(const std::filesystem::path& name) {
  const std::filesystem::path bound = name.parent_path() / "s";
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(bound.string().size(), sizeof address.sun_path);
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", bound.c_str());
  EXPECT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(socket);
  std::filesystem::rename(bound, name);
}

inline void plantDeviceOrFifo(const std::filesystem::path& name) {
  if (::mknod(name.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) return;
  ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
}

}  // namespace quillet::testsupport
