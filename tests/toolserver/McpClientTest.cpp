// End to end: the official MCP SDK client (npm, installed into tests/peers) starts `Quillet --mcp`, which talks
// to an application started under temporary roots. The application a test starts is watched until the test stops
// it (RunningChild): its end meanwhile fails the test. Its answers must be its own: the proxy's launcher is a
// stand-in that only records a request to start another instance, and the tool server that answers is the
// application's process (the socket's peer).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ToolServerTestSupport.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "support/ProcessWatch.h"
#include "support/RunningPrograms.h"
#include "support/TempDir.h"
#include "toolserver/SocketTransport.h"
#include "toolserver/ToolDefinitions.h"
#include "toolserver/ToolErrors.h"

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
  if (quillet::testsupport::parentOf(started) != ::getpid()) {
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

namespace quillet::toolserver {
namespace {

// The programs of this test's world that run now: processes of the program whose environment holds this world's
// shared temporary folder (the application, and any copy of it a launcher started).
std::vector<pid_t> programsOf(const fs::path& world) {
  return quillet::testsupport::processesRunning(kProgram, {"QUILLET_SHARED_TMPDIR=" + world.string()});
}

// What keeps the running application's socket out of reach for the proxy.
enum class Blocked { socketRemoved, folderOfAnotherUser, socketNameOfAnotherUser };

struct UnreachableCase {
  const char* name;
  Blocked blocked;
};

class McpUnreachable : public McpClient, public ::testing::WithParamInterface<UnreachableCase> {};

// The application runs but its socket cannot be reached: its file was removed, or another (real) user made the
// socket's folder, or a socket at its name, before it started. Each call of an agent, through the real launcher,
// is answered, and no second application ever starts: the answer is "Open Quillet and try again." while the
// name is free, and names the path and its owner (user name and uid) when another user holds it, as the
// application's own log does.
TEST_P(McpUnreachable, TheProxyAnswersAndNeverStartsASecondApplication) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make another user";
  const UnreachableCase& row = GetParam();
  quillet::testsupport::ScopedAccounts accounts;
  const Account squatter = peerAccount(accounts);
  const fs::path folder = root_.path() / ("quillet-" + std::to_string(::getuid()));
  const std::string socket = socketPath();
  std::string taken;  // the path another user holds
  if (row.blocked == Blocked::folderOfAnotherUser) {
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), squatter.uid, squatter.gid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    taken = folder.string();
  } else if (row.blocked == Blocked::socketNameOfAnotherUser) {
    fs::create_directory(folder, root_.path());
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(run("/usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' " +
                  shellQuote(socket)).first, 0);
    ASSERT_EQ(::lchown(socket.c_str(), squatter.uid, squatter.gid), 0);
    taken = socket;
  }
  const std::string owner = taken + " belongs to another user, " + squatter.name + " (uid " +
                            std::to_string(squatter.uid) + ")";

  const AdoptingDescendants adopting;  // an application a launcher starts is this test's to end
  quillet::testing::RunningChild application(kProgram, {}, applicationEnvironment());
  if (row.blocked == Blocked::socketRemoved) {
    ASSERT_TRUE(serverAnswers(application)) << application.output();
    ASSERT_EQ(::unlink(socket.c_str()), 0);
  } else {
    EXPECT_TRUE(application.waitForOutput("Couldn’t start the local MCP connection: ", std::chrono::seconds(60)))
        << application.output();
    EXPECT_TRUE(application.waitForOutput(owner, std::chrono::seconds(10))) << application.output();
  }
  const json call = json::object({{"name", "get_library"}, {"arguments", json::object()}});
  const json out = client(json::array({call, call}));
  const std::vector<pid_t> running = programsOf(root_.path());
  for (const pid_t other : running) {
    if (other != application.pid()) ::kill(other, SIGKILL);
  }
  EXPECT_EQ(running, std::vector<pid_t>{application.pid()}) << "a second application was started\n" << clientLog();
  ASSERT_EQ(out["results"].size(), 2u) << out.dump();
  const std::string expected = row.blocked == Blocked::socketRemoved
                                   ? std::string(kOpenQuilletText)
                                   : "Quillet can’t open its connection for agents: " + owner +
                                         ". Have it removed, then open Quillet and try again.";
  for (const json& result : out["results"]) {
    EXPECT_EQ(result.value("isError", false), true) << result.dump();
    EXPECT_EQ(text(result), expected);
  }
  EXPECT_TRUE(application.isRunning());
  if (!taken.empty()) {
    struct stat status {};
    ASSERT_EQ(::lstat(taken.c_str(), &status), 0) << "the other user's entry is left as it was";
    EXPECT_EQ(status.st_uid, squatter.uid);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, McpUnreachable,
    ::testing::Values(UnreachableCase{"SocketRemoved", Blocked::socketRemoved},
                      UnreachableCase{"FolderOfAnotherUser", Blocked::folderOfAnotherUser},
                      UnreachableCase{"SocketNameOfAnotherUser", Blocked::socketNameOfAnotherUser}),
    [](const ::testing::TestParamInfo<UnreachableCase>& info) { return std::string(info.param.name); });

// Two agents call at the same moment while the application does not run: each proxy would start it, and the
// launcher starts it once. Both calls are answered by that one application, or, for the agent whose launch found
// it starting, with "Open Quillet and try again." when it did not open its socket within that agent's attempts
// (a loaded machine); at least the agent that started it is answered.
TEST_F(McpClient, TwoAgentsAtOnceStartOneApplication) {
  const AdoptingDescendants adopting;
  const std::string line =
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"get_library"}})"
      "\n";
  // Standard error goes to the log file: the application a proxy starts keeps it open after the proxy ends.
  const auto agent = [&] {
    return quillet::testing::runChild(
        "/bin/sh", {"-c", "exec \"$0\" --mcp 2>>" + shellQuote((root_.path() / "client.log").string()), kProgram},
        environment(), line);
  };
  quillet::testing::ChildResult results[2];
  {
    std::thread first([&] { results[0] = agent(); });
    std::thread second([&] { results[1] = agent(); });
    first.join();
    second.join();
  }
  const std::vector<pid_t> running = programsOf(root_.path());
  for (const pid_t started : running) ::kill(started, SIGKILL);
  EXPECT_EQ(running.size(), 1u) << "applications started: " << running.size();
  int answered = 0;
  for (const quillet::testing::ChildResult& result : results) {
    EXPECT_FALSE(result.timedOut);
    const json reply = platform::json::parse(result.standardOutput);
    if (!reply["result"].contains("isError")) {
      ++answered;
      continue;
    }
    EXPECT_EQ(text(reply["result"]), kOpenQuilletText) << clientLog();
  }
  EXPECT_GE(answered, 1) << clientLog();
}

// One "--mcp" process of an agent, fed line by line: its standard input and output are pipes of the test, its
// standard error goes to a file (an application it started would hold a pipe open). Input ends, and the process
// is waited for, when the agent goes away.
class Agent final {
 public:
  Agent(const quillet::testing::ChildEnvironment& environment, const fs::path& log) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    std::vector<std::string> variables;
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    if (environment.count("PATH") == 0 && std::getenv("PATH") != nullptr) {
      variables.push_back(std::string("PATH=") + std::getenv("PATH"));
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = kProgram;
    std::string flag = "--mcp";
    char* argv[] = {program.data(), flag.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    input_.reset(input[1]);
    output_.reset(output[0]);
  }
  ~Agent() {
    input_.reset();
    if (pid_ > 0) {
      int status = 0;
      // The proxy ends at the end of its input; one that does not is ended here.
      for (int i = 0; i < 2000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  bool send(const std::string& line) {
    return input_ && ::write(input_.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // The next reply line, or nothing when none came within the bound.
  std::optional<json> reply(std::chrono::seconds bound = std::chrono::seconds(180)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        try {
          return platform::json::parse(line);
        } catch (const std::exception&) {
          ADD_FAILURE() << "not a reply: " << line;
          return std::nullopt;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !output_) return std::nullopt;
      pollfd entry{output_.get(), POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char bytes[65536];
      const ssize_t count = ::read(output_.get(), bytes, sizeof bytes);
      if (count <= 0) return std::nullopt;
      buffer_.append(bytes, static_cast<std::size_t>(count));
    }
  }

 private:
  pid_t pid_ = -1;
  UniqueDescriptor input_;
  UniqueDescriptor output_;
  std::string buffer_;
};

class McpIdleAgents : public McpClient, public ::testing::WithParamInterface<int> {};

// Idle agents hold connections to the running application (up to as many as it serves at once), and 50 agents
// call at the same moment, each through its own "--mcp" process: every proxy has answered a ping first, so that
// all 50 calls leave together. Every call is answered by the application.
TEST_P(McpIdleAgents, FiftyConcurrentCallsAreAllAnswered) {
  const int idleCount = GetParam();
  constexpr int kCalls = 50;
  quillet::testing::RunningChild application(kProgram, {}, applicationEnvironment());
  ASSERT_TRUE(serverAnswers(application)) << "the application's tool server did not start\n" << application.output();
  std::vector<UniqueDescriptor> idle;
  for (int i = 0; i < idleCount; ++i) idle.emplace_back(connectMCPSocket(socketPath(), std::chrono::seconds(30)));
  quillet::testing::ChildEnvironment env = environment();
  const quillet::testing::ChildEnvironment launcher = recordingLauncher();
  env.insert(launcher.begin(), launcher.end());
  std::vector<std::unique_ptr<Agent>> agents;
  for (int i = 0; i < kCalls; ++i) {
    agents.push_back(std::make_unique<Agent>(env, root_.path() / "client.log"));
    ASSERT_TRUE(agents.back()->send(R"({"id":0,"jsonrpc":"2.0","method":"ping"})" "\n"));
  }
  for (int i = 0; i < kCalls; ++i) {
    const std::optional<json> pong = agents[i]->reply(std::chrono::seconds(60));
    ASSERT_TRUE(pong && pong->contains("result")) << "agent " << i << " is not up\n" << clientLog();
  }
  const std::string call =
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"get_library"}})" "\n";
  for (auto& agent : agents) ASSERT_TRUE(agent->send(call));
  int answered = 0;
  for (int i = 0; i < kCalls; ++i) {
    const std::optional<json> reply = agents[i]->reply();
    if (!reply) {
      ADD_FAILURE() << "agent " << i << " got no reply";
      continue;
    }
    const json& toolResult = (*reply)["result"];
    if (toolResult.contains("isError")) {
      ADD_FAILURE() << "agent " << i << ": " << toolResult.dump();
      continue;
    }
    if (platform::json::parse(text(toolResult)).contains("icons")) ++answered;
  }
  EXPECT_EQ(answered, kCalls);
  agents.clear();
  idle.clear();
  EXPECT_TRUE(servedBy(application)) << "at the end";
}

INSTANTIATE_TEST_SUITE_P(Slots, McpIdleAgents, ::testing::Values(16, 32),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Idle";
                         });

}  // namespace
}  // namespace quillet::toolserver
