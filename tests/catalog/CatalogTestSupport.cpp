/*
 * Runs a Python HTTPS server as a child process and drives it over two pipes, one JSON object a
 * line, with helpers that build a client, images and captured logs for the tests. Each command is
 * written and its one reply read before the call returns. Nothing here locks the pipes or the
 * pending text, so calls from two threads could take each other's replies.
 */
#include "CatalogTestSupport.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <QBuffer>
#include <QImage>

namespace quillet::catalog::testsupport {

namespace {

// write may accept only part of the text, so the loop resumes at the first unsent byte. An
// interrupted call is retried.
void writeAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) throw std::runtime_error("the catalog server's input is closed");
    written += static_cast<std::size_t>(count);
  }
}

}  // namespace

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

CatalogServer::CatalogServer() {
  int toChild[2];
  int fromChild[2];
  // Close-on-exec keeps these descriptors out of the Python process. dup2 copies lack the flag, so
  // only the child's stdin and stdout survive; otherwise it would hold its own input's write end
  // open and never see end of file.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  const std::string script = std::string(QUILLET_SOURCE_DIR) + "/tests/peers/catalog_https_server.py";
  const std::string directory = directory_.str();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    // execvp returns only on failure, and _exit then skips the exit handlers inherited from the
    // parent. The parent's readLine sees the output end.
    const char* argv[] = {"python3", script.c_str(), "--dir", directory.c_str(), nullptr};
    ::execvp("python3", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  input_ = toChild[1];
  output_ = fromChild[0];
  // The server's first line announces its ports and certificate files, so construction blocks
  // until it arrives or 90 seconds pass.
  const auto ready = nlohmann::json::parse(readLine(std::chrono::seconds(90)));
  httpsPort_ = ready.at("https_port").get<int>();
  httpPort_ = ready.at("http_port").get<int>();
  authorityPEM_ = readText(ready.at("ca").get<std::string>());
  otherAuthorityPEM_ = readText(ready.at("other_ca").get<std::string>());
}

CatalogServer::~CatalogServer() {
  try {
    // Sent without command, as no reply is awaited. Exceptions are swallowed because one leaving a
    // destructor would terminate the program.
    if (input_ >= 0) writeAll(input_, "{\"op\":\"quit\"}\n");
  } catch (...) {
  }
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  if (pid_ > 0) {
    // Allows about 5 seconds, 50 polls 100 ms apart, before killing the child; waitpid also reaps
    // it.
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

CatalogServer& CatalogServer::shared() {
  static CatalogServer server;  // stopped, and its directory removed, when the program ends
  return server;
}

// Returns one line without its newline. A read can bring more than that, so the rest waits in
// pending_: "a\nb" yields "a" and keeps "b" for the next call.
std::string CatalogServer::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    // Measured against the fixed deadline, so partial reads don't extend the wait. Less than 1 ms
    // left truncates to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the catalog server did not answer in time");
    pollfd entry{output_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[65536];
    const ssize_t count = ::read(output_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) throw std::runtime_error("the catalog server ended");
    pending_.append(buffer, static_cast<std::size_t>(count));
  }
}

nlohmann::json CatalogServer::command(const nlohmann::json& command) {
  // dump escapes newlines inside strings, so a command always fills exactly one line.
  writeAll(input_, command.dump() + "\n");
  return nlohmann::json::parse(readLine(std::chrono::seconds(60)));
}

void CatalogServer::route(nlohmann::json route) {
  route["op"] = "route";
  command(route);
}

void CatalogServer::routeJSON(const std::string& path, const nlohmann::json& body, int status) {
  route({{"path", path},
         {"status", status},
         {"headers", {{"Content-Type", "application/json"}}},
         {"body_text", body.dump()}});
}

void CatalogServer::routeBytes(const std::string& path, platform::ByteView bytes, const std::string& contentType,
                               nlohmann::json extra) {
  // The counter gives each call its own file, body-1, then body-2, so an earlier route's body is
  // not overwritten.
  const std::string file = (directory_.path() / ("body-" + std::to_string(++fileCounter_))).string();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // route is sent.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  nlohmann::json route = {{"path", path}, {"status", 200}, {"body_file", file}};
  route["headers"] = nlohmann::json::array();
  if (!contentType.empty()) route["headers"].push_back({"Content-Type", contentType});
  // Applied last, so extra can replace the defaults: a status of 404 there overrides the 200.
  for (auto& [key, value] : extra.items()) route[key] = value;
  this->route(route);
}

nlohmann::json CatalogServer::log() { return command({{"op", "log"}}); }

std::vector<nlohmann::json> CatalogServer::requestsTo(const std::string& path) {
  std::vector<nlohmann::json> out;
  // Kept in a local because the loop refers into it. Const lookup requires the keys to exist.
  const nlohmann::json received = log();
  for (const auto& request : received["requests"]) {
    if (request["path"] == path) out.push_back(request);
  }
  return out;
}

void CatalogServer::clear() { command({{"op", "clear"}}); }
void CatalogServer::release() { command({{"op", "release"}}); }

// Fills in only what the caller left unset, except mainExecutor, which is always replaced. Passing
// both a base URL and trust anchors avoids starting the shared server.
std::unique_ptr<NetworkService> makeService(platform::MainExecutor& main, std::optional<std::string> baseURL,
                                            NetworkService::Options options) {
  options.mainExecutor = &main;
  if (options.configuration.additionalTrustAnchorsPEM.empty()) {
    options.configuration.additionalTrustAnchorsPEM = CatalogServer::shared().authorityPEM();
  }
  if (!options.bundleValue) {
    options.bundleValue = [](const std::string& key) -> std::optional<std::string> {
      if (key == "CFBundleShortVersionString") return "2.5.1";
      if (key == "CFBundleVersion") return "77";
      return std::nullopt;
    };
  }
  if (!options.applicationName) options.applicationName = "Quillet";
  return std::make_unique<NetworkService>(baseURL ? *baseURL : CatalogServer::shared().url("/api"), std::move(options));
}

// The same arguments give the same pixels. Without noise, seed 1 at x 2, y 3 gives red 14+31=45,
// green 15+17=32, blue 13.
platform::Bytes makeImage(int width, int height, std::uint32_t seed, bool noise) {
  QImage image(width, height, QImage::Format_ARGB32);
  // Adding 1 starts seed 0 at state 1; a zero state would stay zero through the shifts below.
  std::uint32_t state = seed * 2654435761u + 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (noise) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        image.setPixel(x, y, state);
      } else {
        image.setPixel(x, y, qRgba((x * 7 + seed * 31) & 255, (y * 5 + seed * 17) & 255, (seed * 13) & 255, 255));
      }
    }
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return platform::Bytes(bytes.begin(), bytes.end());
}

// Checks the predicate before pumping, so a condition already met runs no tasks. A timeout returns
// false instead of throwing.
bool pumpUntil(platform::ManualMainExecutor& main, const std::function<bool()>& predicate,
               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    main.runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// setSink hands back the sink it replaces, which the destructor restores, so nested captures must
// end in reverse order.
CapturedLog::CapturedLog() : sink_(std::make_shared<platform::CapturingLogSink>()) {
  previous_ = platform::Logger::setSink(sink_);
}

CapturedLog::~CapturedLog() { platform::Logger::setSink(previous_); }

std::vector<std::string> CapturedLog::messages(const std::string& category) const {
  std::vector<std::string> out;
  for (const auto& record : sink_->records()) {
    if (record.category == category) out.push_back(record.message);
  }
  return out;
}

std::size_t CapturedLog::count(const std::string& category, const std::string& message) const {
  std::size_t n = 0;
  // Adds 1 for each message equal to the whole text; a partial match doesn't count.
  for (const auto& line : messages(category)) n += line == message;
  return n;
}

}  // namespace quillet::catalog::testsupport
