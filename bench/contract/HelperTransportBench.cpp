// The helper transport against its floor, operation and floor alternating in every iteration:
// - --messages=1,4 (the defaults) health-check round trips through the listener (with the daemon's per-message
//   sender check: root, the verdict cached after the first message) beside as many 96-byte echoes over a bare
//   socketpair;
// - an install request of --request-bytes=8388608,33554432,134217728 (the defaults: 8, 32 and 128 MiB, the most a
//   request may carry) beside moving the same bytes over a bare socketpair into a buffer: the one buffer a
//   received unit given back stands for, or, for a request received into fresh memory, memory allocated for each
//   message with the huge-page advice the transport gives such a buffer (the first touch of its pages is work
//   such a request cannot avoid; at 8 MiB the C library keeps a freed block in its heap, on both sides alike).
// Every other buffer of the floors is allocated and touched before timing, and one message goes through them untimed
// (where page faults are expensive, as in virtual machines, the kernel's first access to a page it has not
// mapped before costs far more than the copy). Each transport figure is likewise taken after a first message:
// the sender's first examination is not part of it, and for the large request the unit the service gave back
// (as the daemon does once an install is over) receives the next one.
// --rounds=21 (the default) rounds of each large request. The round trips run as many rounds as Google Benchmark
// takes for two seconds.
// Each line's figure is the median of the per-round ratios (an operation's round over the floor's round that
// follows it), which a slow stretch of the machine moves far less than the ratio of the two sides' separate
// medians; the medians and the plain totals of both sides are printed beside it.
// Targets: the round trip within 1.3x of its floor, the 128 MiB request within 3x.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "../BenchFloor.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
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

// The rounds of one line, paired: operation[k] ran right before floor[k].
struct PairedRounds {
  std::vector<double> operation, floor;
};
std::map<std::pair<std::string, std::int64_t>, PairedRounds>& pairedRounds() {
  static std::map<std::pair<std::string, std::int64_t>, PairedRounds> rounds;
  return rounds;
}
// Keeps one run's rounds (the last run of a line wins, as in the summary) and reports their paired ratio.
void recordPairs(benchmark::State& state, const std::string& name, std::int64_t size, PairedRounds rounds) {
  std::vector<double> ratios;
  for (std::size_t k = 0; k < rounds.operation.size() && k < rounds.floor.size(); ++k) {
    if (rounds.floor[k] > 0) ratios.push_back(rounds.operation[k] / rounds.floor[k]);
  }
  state.counters["pairedRatio"] = quillet::bench::median(ratios);
  pairedRounds()[{name, size}] = std::move(rounds);
}
void printPairedRatios() {
  for (const auto& [key, rounds] : pairedRounds()) {
    std::vector<double> ratios;
    double operation = 0, floor = 0;
    for (std::size_t k = 0; k < rounds.operation.size() && k < rounds.floor.size(); ++k) {
      operation += rounds.operation[k];
      floor += rounds.floor[k];
      if (rounds.floor[k] > 0) ratios.push_back(rounds.operation[k] / rounds.floor[k]);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s %lld: paired ratio %.2f (median of %zu rounds' operation/floor; lowest %.2f, highest %.2f); "
                "totals: operation %.3f ms, floor %.3f ms, ratio %.2f\n",
                key.first.c_str(), static_cast<long long>(key.second), quillet::bench::median(ratios), ratios.size(),
                ratios.empty() ? 0.0 : ratios.front(), ratios.empty() ? 0.0 : ratios.back(), 1000 * operation,
                1000 * floor, floor > 0 ? operation / floor : 0.0);
  }
  std::fflush(stdout);
}

constexpr std::size_t kLarge = 128u * 1024u * 1024u;
const std::string kUnitKey = "00000001-0000-4000-8000-000000000001";

void touch(std::vector<char>& buffer) {
  for (std::size_t i = 0; i < buffer.size(); i += 4096) buffer[i] = static_cast<char>(i);
}

// The advice the transport gives for a large payload's fresh buffer: its whole huge pages (honoured where
// transparent huge pages are in "madvise" mode), before any byte is touched.
void adviseHugePages(char* data, std::size_t size) {
  const auto range = quillet::platform::wholeHugePages(reinterpret_cast<std::uintptr_t>(data), size);
  if (range.begin < range.end) ::madvise(reinterpret_cast<void*>(range.begin), range.end - range.begin, MADV_HUGEPAGE);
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

// A bare 96-byte echo over a socketpair: the small round trip's floor.
struct EchoPair {
  int fds[2];
  std::thread echo;
  char message[96] = {};
  EchoPair() {
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    echo = std::thread([this] {
      char buffer[96];
      for (;;) {
        const ssize_t n = ::read(fds[1], buffer, sizeof buffer);
        if (n <= 0) break;
        (void)!::write(fds[1], buffer, static_cast<std::size_t>(n));
      }
    });
    roundTrip();  // one message untimed, as the transport's
  }
  void roundTrip() {
    (void)!::write(fds[0], message, sizeof message);
    std::size_t got = 0;
    while (got < sizeof message) got += static_cast<std::size_t>(::read(fds[0], message + got, sizeof message - got));
  }
  ~EchoPair() {
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

// state.range(0) health checks in a row beside as many echoes, alternating in every iteration.
void BM_HealthCheckRoundTripBesideFloor(benchmark::State& state) {
  Service service;
  EchoPair floor;
  const std::string selector(contract::selectors::healthCheck);
  const auto count = state.range(0);
  bool failed = false;
  const std::string name = "health check round trips";
  quillet::bench::Interleaving pair(name, count);
  PairedRounds rounds;
  for (auto _ : state) {
    rounds.operation.push_back(pair.operation([&] {
      for (std::int64_t i = 0; i < count; ++i) failed = !service.connection->call(selector, {}, 10s).reply || failed;
    }));
    state.SetIterationTime(rounds.operation.back());
    rounds.floor.push_back(pair.floor([&] {
      for (std::int64_t i = 0; i < count; ++i) floor.roundTrip();
    }));
  }
  if (failed) state.SkipWithError("the health check failed");
  pair.report(state);
  recordPairs(state, name, count, std::move(rounds));
}

// The same bytes over a bare socketpair into a receive buffer, and a one-byte answer. Both buffers and the
// receiving thread exist before timing, and one message goes through them untimed.
// The bytes of a request moved over a bare socketpair. `fresh`: each message is received into memory allocated for
// it, advised as huge pages as the transport advises its own, and freed after it (not zero-filled: the kernel's
// copy is the first touch of its pages), as a request is received when the service gave no unit back; otherwise
// into one buffer touched before timing.
struct LargeFloor {
  const std::size_t size;
  const bool fresh;
  int fds[2];
  std::vector<char> payload, received;
  std::thread receiver;
  LargeFloor(std::size_t bytes, bool freshMemory)
      : size(bytes), fresh(freshMemory), payload(bytes, 0x5a), received(freshMemory ? 0 : bytes) {
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    touch(payload);
    touch(received);
    receiver = std::thread([this] {
      for (;;) {
        std::unique_ptr<char[]> allocated(fresh ? new char[size] : nullptr);
        if (fresh) adviseHugePages(allocated.get(), size);
        char* into = fresh ? allocated.get() : received.data();
        std::size_t done = 0;
        while (done < size) {
          const ssize_t n = ::read(fds[1], into + done, size - done);
          if (n <= 0) return;
          done += static_cast<std::size_t>(n);
        }
        benchmark::DoNotOptimize(into);
        (void)!::write(fds[1], "k", 1);
      }
    });
    send();
  }
  void send() {
    std::size_t done = 0;
    while (done < size) done += static_cast<std::size_t>(::write(fds[0], payload.data() + done, size - done));
    char ack;
    (void)!::read(fds[0], &ack, 1);
  }
  ~LargeFloor() {
    ::shutdown(fds[0], SHUT_RDWR);
    receiver.join();
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

// state.range(0): whether the service gives the received unit back (1, the daemon's way; the figure) or drops
// it (0: every request is received into fresh memory, as the first one after an idle period; shown beside);
// state.range(1): the request's size. Each iteration sends one request, then the floor's message.
void BM_LargeRequestBesideFloor(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  Service service(state.range(0) != 0);
  const std::string selector(contract::selectors::installIconCacheEntries);
  const quillet::platform::Bytes unit(size, 0x5a);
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
  // Received into fresh memory when the service gives no unit back, as the request is.
  LargeFloor floor(size, state.range(0) == 0);
  bool failed = false;
  const std::string name = state.range(0) ? "request, unit given back (bytes)" : "request into fresh memory (bytes)";
  quillet::bench::Interleaving pair(name, state.range(1));
  PairedRounds rounds;
  for (auto _ : state) {
    auto arguments = request();
    rounds.operation.push_back(pair.operation([&] {
      failed = !service.connection->call(selector, std::move(arguments), 60s).reply || failed;
    }));
    state.SetIterationTime(rounds.operation.back());
    rounds.floor.push_back(pair.floor([&] { floor.send(); }));
  }
  if (failed) state.SkipWithError("the request failed");
  pair.report(state);
  recordPairs(state, name, state.range(1), std::move(rounds));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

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

}  // namespace

int main(int argc, char** argv) {
  const auto messages = quillet::bench::takeSizes(argc, argv, "messages", {1, 4});
  const auto requestBytes = quillet::bench::takeSizes(argc, argv, "request-bytes", {8 << 20, 32 << 20, 128 << 20});
  const auto rounds = quillet::bench::takeSizes(argc, argv, "rounds", {21}).front();
  if (rounds < 1) return 1;
  const int status = quillet::bench::runBenchmarks(argc, argv, [&] {
    for (const auto n : messages)
      benchmark::RegisterBenchmark("BM_HealthCheckRoundTripBesideFloor", BM_HealthCheckRoundTripBesideFloor)
          ->Arg(n)->UseManualTime()->MinTime(2.0);
    for (const auto bytes : requestBytes)
      benchmark::RegisterBenchmark("BM_LargeRequestBesideFloor", BM_LargeRequestBesideFloor)
          ->Args({1, bytes})->Args({0, bytes})->ArgNames({"givenBack", "bytes"})->Unit(benchmark::kMillisecond)
          ->UseManualTime()->Iterations(rounds);
    benchmark::RegisterBenchmark("BM_LargeSocketpairIntoFreshBuffer", BM_LargeSocketpairIntoFreshBuffer)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
  });
  if (status == 0) printPairedRatios();
  return status;
}
