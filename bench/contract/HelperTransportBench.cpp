// The helper transport against its floor, in one run and interleaved (random interleaving with repetitions is
// on unless asked otherwise):
// - the health-check round trip through the listener (with the daemon's per-message sender check: root, the
//   verdict cached after the first message) beside a 96-byte echo over a bare socketpair;
// - a 128 MiB install request beside moving the same bytes over a bare socketpair into a buffer.
// Every buffer of the floors is allocated and touched before timing, and one message goes through them untimed
// (where page faults are expensive, as in virtual machines, the kernel's first access to a page it has not
// mapped before costs far more than the copy). Each transport figure is likewise taken after a first message:
// the sender's first examination is not part of it, and for the large request the unit the service gave back
// (as the daemon does once an install is over) receives the next one.
// Targets: the round trip within 1.3x of its floor, the 128 MiB request within 3x.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "contract/HelperClientAuthorisation.h"
#include "contract/HelperProtocol.h"
#include "platform/LargeBuffers.h"
#include "platform/SystemIdentity.h"
#include "platform/XpcConnection.h"

namespace xpc = quillet::platform::xpc;
namespace contract = quillet::contract;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kLarge = 128u * 1024u * 1024u;
const std::string kUnitKey = "00000001-0000-4000-8000-000000000001";

void touch(std::vector<char>& buffer) {
  for (std::size_t i = 0; i < buffer.size(); i += 4096) buffer[i] = static_cast<char>(i);
}

void giveBackPayloads(xpc::Array& arguments) {
  for (auto& argument : arguments) {
    auto* entries = std::get_if<xpc::Dictionary>(&argument.storage);
    if (!entries) continue;
    for (auto& [key, unit] : *entries) {
      if (auto* bytes = std::get_if<quillet::platform::Bytes>(&unit.storage)) {
        quillet::platform::ReusableBuffers::received().give(std::move(*bytes));
      }
    }
  }
}

struct Service {
  std::filesystem::path directory;
  std::unique_ptr<xpc::Listener> listener;
  std::unique_ptr<xpc::Connection> connection;

  // giveBack: the service gives the received units back for the next request, as the daemon does.
  explicit Service(bool giveBack = true) {
    char pattern[] = "/tmp/quillet-bench-XXXXXX";
    directory = ::mkdtemp(pattern);
    const auto socket = directory / "xpc" / "orvex.Quillet.IconHelper";
    contract::HelperClientPolicy policy;
    auto identity = std::make_shared<quillet::platform::StaticSystemIdentity>();
    identity->adminGID = ::getegid();
    policy.systemIdentity = identity;
    listener = std::make_unique<xpc::Listener>(
        socket, contract::makeHelperXPCInterface(),
        contract::makeHelperClientCheck(quillet::platform::codesign::CodeSigning({}), policy),
        [giveBack](const std::string& selector, xpc::Array arguments, xpc::ReplyHandle reply) {
          if (selector == contract::selectors::healthCheck) {
            reply.send({xpc::Value("16:" + std::string(64, 'a')), xpc::Value()});
          } else {
            reply.send({xpc::Value()});
            if (giveBack) giveBackPayloads(arguments);
          }
        });
    listener->activate();
    auto anyService = [](const xpc::PeerIdentity&) { return std::optional<std::string>(); };
    connection = xpc::Connection::connect(socket, contract::makeHelperXPCInterface(), anyService);
    // The first message: the sender is examined once here.
    if (!connection->call(std::string(contract::selectors::healthCheck), {}, 10s).reply) std::abort();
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

// state.range(0): whether the service gives the received unit back (1, the daemon's way; the figure) or drops
// it (0: every request is received into fresh memory, as the first one after an idle period; shown beside).
void BM_LargeRequest128MiB(benchmark::State& state) {
  Service service(state.range(0) != 0);
  const std::string selector(contract::selectors::installIconCacheEntries);
  const quillet::platform::Bytes unit(kLarge, 0x5a);
  const auto request = [&] {
    xpc::Array arguments;
    xpc::Dictionary entries;
    entries.emplace_back(xpc::Value(kUnitKey), xpc::Value(unit));
    arguments.emplace_back(std::move(entries));
    for (auto& text : {std::string("com.example.Editor"), std::string(64, 'c'), std::string("/Applications/Editor.app")}) {
      arguments.emplace_back(text);
    }
    arguments.emplace_back(1);
    return arguments;
  };
  // One request before timing, as the floors send one message first: the steady state of requests that follow
  // one another.
  if (!service.connection->call(selector, request(), 60s).reply) return state.SkipWithError("the request failed");
  for (auto _ : state) {
    state.PauseTiming();
    auto arguments = request();
    state.ResumeTiming();
    auto result = service.connection->call(selector, std::move(arguments), 60s);
    if (!result.reply) state.SkipWithError("the request failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kLarge));
}
BENCHMARK(BM_LargeRequest128MiB)->ArgName("givenBack")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sends the payload once untimed, then once per iteration, each time waiting for the receiver's one-byte
// acknowledgement; then ends the receiver and closes both ends.
void sendLargeMessages(benchmark::State& state, const int fds[2], const std::vector<char>& payload,
                       std::thread& receiver) {
  const auto send = [&] {
    std::size_t done = 0;
    while (done < kLarge) done += static_cast<std::size_t>(::write(fds[0], payload.data() + done, kLarge - done));
    char ack;
    (void)!::read(fds[0], &ack, 1);
  };
  // One message before timing: the kernel's first access to every page of a buffer costs far more than the
  // copy where page faults are expensive (virtual machines), and a buffer in steady use has had it.
  send();
  for (auto _ : state) send();
  ::shutdown(fds[0], SHUT_RDWR);
  receiver.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kLarge));
}

// The same bytes over a bare socketpair into a receive buffer, and a one-byte answer. Both buffers and the
// receiving thread exist before timing.
void BM_LargeFloorSocketpair(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::vector<char> payload(kLarge, 0x5a);
  std::vector<char> received(kLarge);
  touch(payload);
  touch(received);
  std::thread receiver([&] {
    for (;;) {
      std::size_t done = 0;
      while (done < kLarge) {
        const ssize_t n = ::read(fds[1], received.data() + done, kLarge - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
      (void)!::write(fds[1], "k", 1);
    }
  });
  sendLargeMessages(state, fds, payload, receiver);
}
BENCHMARK(BM_LargeFloorSocketpair)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same transfer into a receive buffer allocated for each message, as the transport does when no buffer was
// given back: what the first touch of 128 MiB of fresh memory adds on this machine. Shown beside the floor, not
// used as one.
void BM_LargeSocketpairIntoFreshBuffer(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::vector<char> payload(kLarge, 0x5a);
  touch(payload);
  std::thread receiver([&] {
    for (;;) {
      std::vector<std::uint8_t> received;
      received.reserve(kLarge);
      std::size_t done = 0;
      while (done < kLarge) {
        const std::size_t step = std::min<std::size_t>(8u << 20, kLarge - done);
        received.resize(done + step);
        std::size_t got = 0;
        while (got < step) {
          const ssize_t n = ::read(fds[1], received.data() + done + got, step - got);
          if (n <= 0) return;
          got += static_cast<std::size_t>(n);
        }
        done += step;
      }
      (void)!::write(fds[1], "k", 1);
    }
  });
  sendLargeMessages(state, fds, payload, receiver);
}
BENCHMARK(BM_LargeSocketpairIntoFreshBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> arguments(argv, argv + argc);
  bool configured = false;
  for (int i = 1; i < argc; ++i) {
    configured = configured || std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0 ||
                 std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  }
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repetitions = "--benchmark_repetitions=5";
  if (!configured) {
    arguments.insert(arguments.begin() + 1, interleave.data());
    arguments.insert(arguments.begin() + 2, repetitions.data());
  }
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
