// End to end: the official MCP SDK client (npm, installed into tests/peers) starts `Quillet --mcp`, which talks
// to an application started under temporary roots. The application a test starts is watched until the test stops
// it (RunningChild): its end meanwhile fails the test. Its answers must be its own: the proxy's launcher is a
// stand-in that only records a request to start another instance, and the tool server that answers is the
// application's process (the socket's peer).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ChildProcess.h"
#include "ToolServerTestSupport.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "support/ProcessWatch.h"
#include "support/TempDir.h"
#include "toolserver/SocketTransport.h"
#include "toolserver/ToolDefinitions.h"

namespace quillet::toolserver {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using nlohmann::json;

const std::string kProgram = std::string(QUILLET_BINARY_DIR) + "/Quillet.app/Contents/MacOS/Quillet";

class McpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kProgram)) << "the program is not built";
    const auto [status, output] =
        run(shellQuote(std::string(QUILLET_SOURCE_DIR) + "/tests/peers/install-mcp-client.sh") + " 2>&1");
    ASSERT_EQ(status, 0) << "the MCP SDK client could not be installed: " << output;
    fs::create_directories(root_.path() / "system" / "Applications");
    fs::create_directories(root_.path() / "Library");
    fs::create_directories(root_.path() / "home");
    const fs::path notes = root_.path() / "system" / "Applications" / "Notes.app";
    fs::create_directories(notes / "Contents" / "Resources");
    std::ofstream(notes / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>com.example.notes</string>"
        << "<key>CFBundleIconFile</key><string>AppIcon</string></dict></plist>\n";
    std::ofstream(notes / "Contents" / "Resources" / "AppIcon.icns") << "icns";
  }

  quillet::testing::ChildEnvironment environment() const {
    quillet::testing::ChildEnvironment env = {
        {"QUILLET_PLATFORM_ROOT", (root_.path() / "system").string()},
        {"QUILLET_USER_LIBRARY", (root_.path() / "Library").string()},
        {"HOME", (root_.path() / "home").string()},
        {"QUILLET_SHARED_TMPDIR", root_.path().string()},
        {"QT_QPA_PLATFORM", "offscreen"},
    };
    return env;
  }
  // The application a test starts: with debug logging, which names the end of its start-up replay.
  quillet::testing::ChildEnvironment applicationEnvironment() const {
    quillet::testing::ChildEnvironment env = environment();
    env["QUILLET_LOG_DEBUG"] = "1";
    return env;
  }
  // The proxy's launcher as a stand-in that starts nothing and records each request in launches().
  quillet::testing::ChildEnvironment recordingLauncher() {
    const fs::path launcher = root_.path() / "record-launch";
    std::ofstream(launcher) << "#!/bin/sh\necho \"$*\" >> " << shellQuote(launchesFile().string()) << "\n";
    fs::permissions(launcher, fs::perms::owner_all);
    return {{"QUILLET_OPEN_TOOL", launcher.string()}};
  }
  fs::path launchesFile() const { return root_.path() / "launches"; }
  // The requests to start the application that the proxy made (one line each).
  std::string launches() const {
    std::ifstream file(launchesFile());
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }
  // What the client, the proxy and an application the proxy started wrote to their standard error.
  std::string clientLog() const {
    std::ifstream file(root_.path() / "client.log");
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }
  // The process that serves the tool socket (its peer credentials), or -1 when none answers.
  pid_t servingProcess() {
    try {
      UniqueDescriptor connection(connectMCPSocket(socketPath(), std::chrono::seconds(5)));
      ucred credentials{};
      socklen_t length = sizeof credentials;
      if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return -1;
      return credentials.pid;
    } catch (const platform::ErrorException&) {
      return -1;
    }
  }
  // The application keeps its socket in a folder of its own inside the shared temporary folder.
  std::string socketPath() const {
    return mcpSocketPath("orvex.Quillet", ::getuid(), root_.str() + "/quillet-" + std::to_string(::getuid()));
  }

  // Runs the SDK client with these calls; the program's environment is the client's.
  json client(const json& calls, const quillet::testing::ChildEnvironment& extra = {}) {
    quillet::testing::ChildEnvironment env = environment();
    env.insert(extra.begin(), extra.end());
    // Standard error (the client's, the proxy's and that of an application the proxy starts, which outlives the
    // client) goes to a file, so that the end of the client is the end of its output.
    const std::string log = (root_.path() / "client.log").string();
    const quillet::testing::ChildResult result = quillet::testing::runChild(
        "/bin/sh",
        {"-c", "exec node \"$@\" 2>>" + shellQuote(log), "sh",
         std::string(QUILLET_SOURCE_DIR) + "/tests/peers/mcp_sdk_client.mjs", kProgram, calls.dump()},
        env, "", std::chrono::seconds(180));
    std::ifstream logFile(log);
    const std::string errors((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0) << errors;
    try {
      return platform::json::parse(result.standardOutput);
    } catch (const std::exception&) {
      ADD_FAILURE() << "client output: " << result.standardOutput << "\n" << errors;
      return json::object();
    }
  }

  // Waits until the application's server accepts; stops when the application ends (which fails the test).
  bool serverAnswers(quillet::testing::RunningChild& application) {
    return application.waitUntil(
        [&] {
          try {
            UniqueDescriptor connection(connectMCPSocket(socketPath(), std::chrono::seconds(5)));
            return true;
          } catch (const platform::ErrorException&) {
            return false;
          }
        },
        std::chrono::seconds(60));
  }
  // The application's tool server answers, and no other: the application runs, its process serves the socket
  // and the proxy never asked for another instance.
  ::testing::AssertionResult servedBy(quillet::testing::RunningChild& application) {
    if (!application.isRunning()) return ::testing::AssertionFailure() << "the application ended";
    const pid_t serving = servingProcess();
    if (serving != application.pid())
      return ::testing::AssertionFailure() << "the tool socket is served by process " << serving
                                           << ", not by the application (process " << application.pid() << ")";
    if (!launches().empty())
      return ::testing::AssertionFailure() << "the proxy asked for another instance of the application: " << launches();
    return ::testing::AssertionSuccess();
  }

  static std::string text(const json& result) { return result.at("content").at(0).at("text"); }

  quillet::testsupport::ScopedTempDir root_{"qsdk"};
};

TEST_F(McpClient, HandshakeAndToolListWithoutTheApplicationAndACallThatCannotReachIt) {
  // The launcher stand-in starts nothing, so no server ever answers.
  const json out = client(json::array({json::object({{"name", "get_library"}, {"arguments", json::object()}})}),
                          {{"QUILLET_OPEN_TOOL", "/bin/true"}});
  EXPECT_EQ(out["serverVersion"], json::parse(R"({"name":"quillet","version":"1.0.0"})"));
  EXPECT_EQ(out["capabilities"], json::parse(R"({"tools":{}})"));
  EXPECT_TRUE(out["instructions"].get<std::string>().starts_with("Quillet manages local macOS icons and themes."));
  EXPECT_EQ(out["tools"], mcpToolDefinitions());
  ASSERT_EQ(out["results"].size(), 1u);
  EXPECT_EQ(out["results"][0], json::parse(R"({"content":[{"type":"text","text":"Open Quillet and try again."}],"isError":true})"));
}

TEST_F(McpClient, EveryToolAgainstARunningApplication) {
  quillet::testing::RunningChild application(kProgram, {}, applicationEnvironment());
  ASSERT_TRUE(serverAnswers(application)) << "the application's tool server did not start\n" << application.output();
  ASSERT_TRUE(servedBy(application)) << "before the calls";
  const quillet::testing::ChildEnvironment launcher = recordingLauncher();
  const fs::path png = root_.path() / "rocket.png";
  writeFile(png.string(), makePng(300, 200, 3));
  writeFile((root_.path() / "b.png").string(), makePng(64, 64, 4));
  const json calls = json::parse(R"([
    {"name":"list_apps","arguments":{"query":"notes"}},
    {"name":"import_icon","arguments":{"name":"Rocket","imagePath":")" + png.string() + R"("}},
    {"name":"import_icon","arguments":{"name":"Rocket","imagePath":"rocket.png"}},
    {"name":"import_theme","arguments":{"name":"Mine","entries":[
        {"bundleIdentifier":"com.example.notes","name":"Notes","imagePath":")" + png.string() + R"("},
        {"bundleIdentifier":"com.example.other","name":"Other","imagePath":")" + (root_.path() / "b.png").string() + R"("}]}},
    {"name":"get_library","arguments":{}},
    {"name":"get_theme","arguments":{"themeID":"x"}},
    {"name":"apply_theme","arguments":{}}
  ])");
  const json out = client(calls, launcher);
  ASSERT_TRUE(servedBy(application)) << "after the calls";
  const json& results = out["results"];
  ASSERT_EQ(results.size(), 7u) << out.dump();
  const json apps = platform::json::parse(text(results[0]));
  ASSERT_EQ(apps["apps"].size(), 1u) << apps.dump();
  EXPECT_EQ(apps["apps"][0]["bundleIdentifier"], "com.example.notes");
  EXPECT_TRUE(apps["apps"][0]["iconPath"].get<std::string>().ends_with("Notes.app/Contents/Resources/AppIcon.icns"));

  EXPECT_FALSE(results[1].contains("isError")) << results[1].dump();
  EXPECT_EQ(platform::json::parse(text(results[1]))["icon"]["name"], "Rocket");
  EXPECT_EQ(results[2]["isError"], true);
  EXPECT_EQ(text(results[2]), "Use a name and an absolute local imagePath.");

  ASSERT_FALSE(results[3].contains("isError")) << results[3].dump();
  const json theme = platform::json::parse(text(results[3]));
  EXPECT_EQ(theme["iconCount"], 2);
  EXPECT_EQ(theme["applied"], false);
  const std::int64_t themeID = theme["themeID"];
  EXPECT_LT(themeID, 0);

  const json library = platform::json::parse(text(results[4]));
  ASSERT_EQ(library["localThemes"].size(), 1u);
  EXPECT_EQ(library["localThemes"][0], json::object({{"id", themeID}, {"name", "Mine"}, {"iconCount", 2}}));
  EXPECT_EQ(library["icons"].size(), 1u) << "the theme's own icons are not standalone";

  EXPECT_EQ(text(results[5]), "Invalid themeID.");
  EXPECT_EQ(text(results[6]), "Unknown Quillet tool.");

  // get_theme with image content, through the SDK.
  const json second =
      client(json::array({json::object({{"name", "get_theme"}, {"arguments", json::object({{"themeID", themeID}})}})}),
             launcher);
  ASSERT_TRUE(servedBy(application)) << "after the second client's call";
  const json& content = second["results"][0]["content"];
  ASSERT_EQ(content.size(), 3u) << second.dump().substr(0, 2000);
  EXPECT_EQ(content[1]["type"], "image");
  EXPECT_EQ(content[1]["mimeType"], "image/png");
  EXPECT_FALSE(content[1]["data"].get<std::string>().empty());
  const json value = platform::json::parse(content[0]["text"].get<std::string>());
  EXPECT_EQ(value["coveredBundleIdentifiers"], json::parse(R"(["com.example.notes","com.example.other"])"));
  EXPECT_EQ(value["missingApps"], json::array());
  // The application goes on past its start-up replay, still the one serving.
  EXPECT_TRUE(application.runsPastItsStartup());
  EXPECT_TRUE(servedBy(application)) << "at the end";
}

// The running application with more idle clients, clients that trickle a request and clients that never read
// their reply than its shared work queues have threads: the SDK client's calls, and an import that reads a
// FIFO swapped in at the path, are still answered.
TEST_F(McpClient, ARunningApplicationServesWhileIdleSlowAndNonReadingClientsHang) {
  quillet::testing::RunningChild application(kProgram, {}, applicationEnvironment());
  ASSERT_TRUE(serverAnswers(application)) << "the application's tool server did not start\n" << application.output();
  ASSERT_TRUE(servedBy(application)) << "before the calls";
  std::vector<UniqueDescriptor> held;
  const std::string request = R"({"name":"list_apps","arguments":{}})";
  for (int i = 0; i < 6; ++i) {
    held.push_back(UniqueDescriptor(connectMCPSocket(socketPath(), std::chrono::seconds(5))));  // idle
    UniqueDescriptor slow(connectMCPSocket(socketPath(), std::chrono::seconds(5)));
    const platform::Bytes header = headerOnly(static_cast<std::uint32_t>(request.size()));
    writeAll(slow.get(), header);  // and nothing more
    held.push_back(std::move(slow));
    UniqueDescriptor deaf(connectMCPSocket(socketPath(), std::chrono::seconds(5)));
    writeMCPFrame(platform::byteView(request), deaf.get());  // the reply is never read
    held.push_back(std::move(deaf));
  }
  const fs::path fifo = root_.path() / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const json out = client(json::parse(R"([
    {"name":"get_library","arguments":{}},
    {"name":"import_icon","arguments":{"name":"Pipe","imagePath":")" + fifo.string() + R"("}},
    {"name":"import_theme","arguments":{"name":"Pipe","entries":[
        {"bundleIdentifier":"com.example.notes","name":"Notes","imagePath":")" + fifo.string() + R"("}]}}
  ])"), recordingLauncher());
  ASSERT_TRUE(servedBy(application)) << "after the calls";
  ASSERT_EQ(out["results"].size(), 3u) << out.dump();
  EXPECT_FALSE(out["results"][0].contains("isError")) << out["results"][0].dump();
  EXPECT_EQ(text(out["results"][1]), "That item isn\u2019t a readable image file.");
  EXPECT_EQ(text(out["results"][2]), "Couldn\u2019t read the icon for Notes. Choose a valid local image.");
  held.clear();
  // The application goes on past its start-up replay, still the one serving.
  EXPECT_TRUE(application.runsPastItsStartup());
  EXPECT_TRUE(servedBy(application)) << "at the end";
}

// For its scope this process is the child subreaper of everything started below it: a program its launcher leaves
// behind (the proxy starts the application detached, in a session of its own) becomes a child of this process, so
// that the test can watch it to its end. At the end, the ended children left are reaped and the setting restored.
class AdoptingDescendants final {
 public:
  AdoptingDescendants() {
    ::prctl(PR_GET_CHILD_SUBREAPER, &previous_);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~AdoptingDescendants() {
    ::prctl(PR_SET_CHILD_SUBREAPER, previous_);
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }
  AdoptingDescendants(const AdoptingDescendants&) = delete;
  AdoptingDescendants& operator=(const AdoptingDescendants&) = delete;

 private:
  int previous_ = 0;
};

// The parent of a process (from /proc/<pid>/stat), or -1.
pid_t parentOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

TEST_F(McpClient, TheProxyStartsTheApplicationInTheBackground) {
  const AdoptingDescendants adopting;
  // With debug logging the application names the end of its start-up replay (on the proxy's standard error).
  const json out =
      client(json::array({json::object({{"name", "get_library"}, {"arguments", json::object()}})}), {{"QUILLET_LOG_DEBUG", "1"}});
  ASSERT_EQ(out["results"].size(), 1u);
  EXPECT_FALSE(out["results"][0].contains("isError")) << out["results"][0].dump();
  EXPECT_EQ(platform::json::parse(text(out["results"][0]))["icons"], json::array());
  // The application the proxy started keeps running after it, past its start-up replay; the test watches it from
  // here (its launcher left it to this process) and ends it.
  const pid_t started = servingProcess();
  ASSERT_GT(started, 1) << "no application serves the tool socket\n" << clientLog();
  if (parentOf(started) != ::getpid()) {
    ::kill(started, SIGKILL);
    FAIL() << "the application the proxy started (process " << started << ") is not this test's to watch";
  }
  quillet::testsupport::ProcessWatch application(started, "the application the proxy started",
                                                 [this] { return quillet::testsupport::lastLines(clientLog()); });
  EXPECT_TRUE(application.waitUntil(
      [&] { return clientLog().find(quillet::testsupport::kStartupReplayEnded) != std::string::npos; },
      std::chrono::seconds(60)))
      << "the start-up replay did not end" << (application.running() ? "\n" + clientLog() : "");
  EXPECT_TRUE(application.staysRunning(quillet::testsupport::kHoldPastTheStartup));
  application.stop();
}

}  // namespace
}  // namespace quillet::toolserver
