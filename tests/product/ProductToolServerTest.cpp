// The tool server of the real program, between two local users (see ProductWorld.h): the installed application
// and its agent's proxy (`Quillet --mcp`) run as the ordinary account; another account made the application's
// private socket folder in the shared temporary folder before Quillet started, as a folder anyone may write lets
// it do. The application does not serve there and names the folder's owner in its log; each call of the agent is
// answered by the proxy with that owner, and no second application is started.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "product/ProductWorld.h"
#include "support/RunningPrograms.h"

#if defined(QUILLET_HAS_PRODUCT_WORLD)

namespace quillet::product::testing {
namespace {

using nlohmann::json;
using std::chrono::minutes;

class ProductToolServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = ProductWorld::missingPrerequisites(false);
    if (!missing.empty()) FAIL() << "cannot run the product tests: " << missing;
    world.setUp(ProductWorld::Options{});
  }
  void TearDown() override { world.tearDown(); }

  // The processes of the installed application (the proxy included while it runs), ended ones not yet reaped too.
  std::vector<pid_t> applications() const {
    return quillet::testsupport::processesRunning(world.executable(), {.environmentEntry = {}, .withEnded = true});
  }

  // Runs the agent's proxy as the user with these requests on its standard input, a line each; its replies by id.
  std::map<int, json> callThroughTheProxy(const std::vector<json>& requests,
                                          const std::vector<std::string>& environment) const {
    std::string input;
    for (const json& request : requests) input += shellQuote(request.dump()) + " ";
    std::string command = "printf '%s\\n' " + input + "| env -i";
    for (const std::string& variable : world.userEnvironment(environment)) command += " " + shellQuote(variable);
    for (const std::string& word : world.asUser({world.executable().string(), "--mcp"}))
      command += " " + shellQuote(word);
    const CommandResult ran = shell(command + " 2>" + shellQuote((world.logs / "proxy.err").string()));
    EXPECT_EQ(ran.status, 0) << ran.output << readText(world.logs / "proxy.err");
    std::map<int, json> replies;
    std::istringstream lines(ran.output);
    for (std::string line; std::getline(lines, line);) {
      const json reply = json::parse(line, nullptr, false);
      if (reply.is_object() && reply.contains("id") && reply["id"].is_number_integer()) replies[reply["id"]] = reply;
    }
    return replies;
  }

  ProductWorld world;
};

TEST_F(ProductToolServer, AFolderAnotherUserMadeAtTheSocketsNameIsNamedToTheAgentAndNoSecondApplicationStarts) {
  // A shared temporary folder as /tmp is: anyone may make a name there.
  const fs::path shared = world.workspace / "shared-tmp";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::vector<std::string> environment = {"QUILLET_SHARED_TMPDIR=" + shared.string()};
  const Account other = world.makeAccount("quillet-squat-" + std::to_string(::getpid()));
  const fs::path taken = shared / ("quillet-" + std::to_string(world.user.uid));
  const CommandResult made = shell("/usr/bin/setpriv --reuid=" + std::to_string(other.uid) + " --regid=" +
                                   std::to_string(other.gid) + " --clear-groups /bin/mkdir -m 0777 " +
                                   shellQuote(taken.string()) + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string owner =
      taken.string() + " belongs to another user, " + other.name + " (uid " + std::to_string(other.uid) + ")";

  Process& application = world.launch("application", {}, environment);
  ASSERT_TRUE(world.waitForLog("application", "The local MCP connection’s name is taken: " + owner, minutes(3)))
      << world.diagnostics("application");
  ASSERT_TRUE(world.runsPastItsStartup("application"));

  const json call = {{"jsonrpc", "2.0"}, {"method", "tools/call"},
                     {"params", {{"name", "get_library"}, {"arguments", json::object()}}}};
  json first = call, second = call;
  first["id"] = 2;
  second["id"] = 3;
  const std::map<int, json> replies = callThroughTheProxy(
      {json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
            {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                        {"clientInfo", {{"name", "product-test"}, {"version", "1"}}}}}},
       json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, first, second},
      environment);
  const std::string expected =
      "Quillet can’t open its connection for agents: " + owner + ". Have it removed, then open Quillet and try again.";
  for (const int id : {2, 3}) {
    ASSERT_TRUE(replies.contains(id)) << "no reply to call " << id << readText(world.logs / "proxy.err");
    const json& result = replies.at(id)["result"];
    EXPECT_EQ(result.value("isError", false), true) << result.dump();
    ASSERT_TRUE(result.contains("content") && result["content"].is_array() && !result["content"].empty())
        << result.dump();
    EXPECT_EQ(result["content"][0].value("text", ""), expected);
  }
  // One application, the one the user started; the other user's folder is as that user left it.
  EXPECT_EQ(applications(), std::vector<pid_t>{application.pid()}) << "a second application was started";
  EXPECT_TRUE(application.running()) << world.diagnostics("application");
  struct stat status {};
  ASSERT_EQ(::lstat(taken.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, other.uid);
  EXPECT_TRUE(fs::is_empty(taken));
}

}  // namespace
}  // namespace quillet::product::testing

#endif
