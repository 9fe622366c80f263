// The helper transport against its floor: a health-check round trip and a 128 MiB request through the
// listener and a client connection, beside the same bytes over a bare socketpair in the same run.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "contract/HelperProtocol.h"
#include "platform/XpcConnection.h"

namespace xpc = quillet::platform::xpc;
namespace contract = quillet::contract;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kLarge = 128u * 1024u * 1024u;

struct Service {
  std::filesystem::path directory;
  std::unique_ptr<xpc::Listener> listener;
  std::unique_ptr<xpc::Connection> connection;

  Service() {
    char pattern[] = "/tmp/quillet-bench-XXXXXX";
    directory = ::mkdtemp(pattern);
    const auto socket = directory / "xpc" / "orvex.Quillet.IconHelper";
    auto anyPeer = [](const xpc::PeerIdentity&) { return std::optional<std::string>(); };
    listener = std::make_unique<xpc::Listener>(
        socket, contract::makeHelperXPCInterface(), anyPeer,
        [](const std::string& selector, xpc::Array, xpc::ReplyHandle reply) {
          if (selector == contract::selectors::healthCheck) {
            reply.send({xpc::Value("16:" + std::string(64, 'a')), xpc::Value()});
          } else {
            reply.send({xpc::Value()});
          }
        });
    listener->activate();
    connection = xpc::Connection::connect(socket, contract::makeHelperXPCInterface(), anyPeer);
  }
  ~Service() {
    connection.reset();
    listener.reset();
    std::filesystem::remove_all(directory);
  }
};

void BM_HealthCheckRoundTrip(benchmark::State& state) {
  Service service;
  const std::string selector(contract::selectors::healthCheck);
  for (auto _ : state) {
    auto result = service.connection->call(selector, {}, 10s);
    if (!result.reply) state.SkipWithError("the health check failed");
  }
}
BENCHMARK(BM_HealthCheckRoundTrip);


void BM_SmallRoundTripFloorSocketpair(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    char buffer[96];
    for (;;) {
      const ssize_t n = ::read(fds[1], buffer, sizeof buffer);
      if (n <= 0) break;
      (void)!::write(fds[1], buffer, static_cast<std::size_t>(n));
    }
  });
  char message[96] = {};
  for (auto _ : state) {
    (void)!::write(fds[0], message, sizeof message);
    std::size_t got = 0;
    while (got < sizeof message) got += static_cast<std::size_t>(::read(fds[0], message + got, sizeof message - got));
  }
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_SmallRoundTripFloorSocketpair);

void BM_LargeRequest128MiB(benchmark::State& state) {
  Service service;
  const std::string selector(contract::selectors::installIconCacheEntries);
  const quillet::platform::Bytes unit(kLarge, 0x5a);
  for (auto _ : state) {
    state.PauseTiming();
    xpc::Array arguments{
        xpc::Value(xpc::Dictionary{{xpc::Value("00000001-0000-4000-8000-000000000001"), xpc::Value(unit)}}),
        xpc::Value("com.example.Editor"), xpc::Value(std::string(64, 'c')), xpc::Value("/Applications/Editor.app"),
        xpc::Value(1)};
    state.ResumeTiming();
    auto result = service.connection->call(selector, std::move(arguments), 60s);
    if (!result.reply) state.SkipWithError("the request failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kLarge));
}
BENCHMARK(BM_LargeRequest128MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LargeFloorSocketpair(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  const std::vector<char> payload(kLarge, 0x5a);
  for (auto _ : state) {
    std::thread receiver([&] {
      std::vector<char> buffer(kLarge);
      std::size_t done = 0;
      while (done < kLarge) {
        const ssize_t n = ::read(fds[1], buffer.data() + done, kLarge - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      (void)!::write(fds[1], "k", 1);
    });
    std::size_t done = 0;
    while (done < kLarge) done += static_cast<std::size_t>(::write(fds[0], payload.data() + done, kLarge - done));
    char ack;
    (void)!::read(fds[0], &ack, 1);
    receiver.join();
  }
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kLarge));
}
BENCHMARK(BM_LargeFloorSocketpair)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
