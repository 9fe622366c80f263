// End to end: the official MCP SDK client (npm, installed into tests/peers) starts `Quillet --mcp`, which talks
// to an application started under temporary roots.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ChildProcess.h"
#include "ToolServerTestSupport.h"
#include "platform/Error.h"
#include "platform/Json.h"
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

  // Waits until the application's server accepts (the application was started by us or by the proxy).
  bool serverAnswers() {
    for (int attempt = 0; attempt < 600; ++attempt) {
      try {
        UniqueDescriptor connection(connectMCPSocket(socketPath(), std::chrono::seconds(5)));
        return true;
      } catch (const platform::ErrorException&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return false;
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
  quillet::testing::RunningChild application(kProgram, {}, environment());
  ASSERT_TRUE(serverAnswers()) << "the application's tool server did not start";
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
  const json out = client(calls);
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
  const json second = client(json::array({json::object({{"name", "get_theme"}, {"arguments", json::object({{"themeID", themeID}})}})}));
  const json& content = second["results"][0]["content"];
  ASSERT_EQ(content.size(), 3u) << second.dump().substr(0, 2000);
  EXPECT_EQ(content[1]["type"], "image");
  EXPECT_EQ(content[1]["mimeType"], "image/png");
  EXPECT_FALSE(content[1]["data"].get<std::string>().empty());
  const json value = platform::json::parse(content[0]["text"].get<std::string>());
  EXPECT_EQ(value["coveredBundleIdentifiers"], json::parse(R"(["com.example.notes","com.example.other"])"));
  EXPECT_EQ(value["missingApps"], json::array());
  EXPECT_TRUE(application.isRunning());
}

// The running application with more idle clients, clients that trickle a request and clients that never read
// their reply than its shared work queues have threads: the SDK client's calls, and an import that reads a
// FIFO swapped in at the path, are still answered.
TEST_F(McpClient, ARunningApplicationServesWhileIdleSlowAndNonReadingClientsHang) {
  quillet::testing::RunningChild application(kProgram, {}, environment());
  ASSERT_TRUE(serverAnswers()) << "the application's tool server did not start";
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
  ])"));
  ASSERT_EQ(out["results"].size(), 3u) << out.dump();
  EXPECT_FALSE(out["results"][0].contains("isError")) << out["results"][0].dump();
  EXPECT_EQ(text(out["results"][1]), "That item isn\u2019t a readable image file.");
  EXPECT_EQ(text(out["results"][2]), "Couldn\u2019t read the icon for Notes. Choose a valid local image.");
  held.clear();
  EXPECT_TRUE(application.isRunning());
}

TEST_F(McpClient, TheProxyStartsTheApplicationInTheBackground) {
  const json out = client(json::array({json::object({{"name", "get_library"}, {"arguments", json::object()}})}));
  ASSERT_EQ(out["results"].size(), 1u);
  EXPECT_FALSE(out["results"][0].contains("isError")) << out["results"][0].dump();
  EXPECT_EQ(platform::json::parse(text(out["results"][0]))["icons"], json::array());
  // The application the proxy started keeps running after it; end it by its process id.
  UniqueDescriptor connection(connectMCPSocket(socketPath(), std::chrono::seconds(5)));
  ucred credentials{};
  socklen_t length = sizeof credentials;
  ASSERT_EQ(::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length), 0);
  connection.reset();
  ASSERT_GT(credentials.pid, 1);
  EXPECT_EQ(::kill(credentials.pid, SIGKILL), 0);
}

}  // namespace
}  // namespace quillet::toolserver
