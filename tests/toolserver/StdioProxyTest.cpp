// The "--mcp" proxy on raw bytes: what each input line gets back, byte for byte, and how tool calls travel to
// a server and back (a real socket server of this process stands in for the application).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <QString>

#include "ChildProcess.h"
#include "ToolServerTestSupport.h"
#include "platform/Json.h"
#include "support/TempDir.h"
#include "toolserver/QuilletMCPBridge.h"
#include "toolserver/StdioProxy.h"
#include "toolserver/ToolDefinitions.h"
#include "toolserver/ToolErrors.h"

namespace quillet::toolserver {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using nlohmann::json;

// Runs serveMCPStdio from one file into another and compares the replies as bytes, then runs the
// built program once as a child process. Tool calls travel further: server() opens a bridge at the
// socket path that serve passes to the proxy, and the object it returns must live as long as calls
// are to be answered. Without one, the proxy goes through its launcher and its attempts, which
// serve shortens. Expected replies have their keys in alphabetical order and end with one newline.
const std::string kParseError =
    R"({"error":{"code":-32700,"message":"Invalid JSON-RPC message"},"id":null,"jsonrpc":"2.0"})"
    "\n";

// Each test has its own directory and with it its own socket path, so a server of one test is not
// found by another. Several calls of serve within a test share both.
class Proxy : public ::testing::Test {
 protected:
  // Serves input (a file, so no thread is needed) and returns everything written to standard output.
  std::string serve(const std::string& input, ProxyOptions options = {}) {
    const fs::path in = dir_.path() / "in";
    const fs::path out = dir_.path() / "out";
    {
      // The inner block closes the stream, which writes out its buffer before the proxy opens the
      // file.
      std::ofstream file(in, std::ios::binary | std::ios::trunc);
      file << input;
    }
    const int inFd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    // O_TRUNC drops the output of an earlier call, so each call returns only its own replies.
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    options.input = inFd;
    options.output = outFd;
    // The defaults fill in only what the test left unset; the launcher that does nothing keeps a
    // test from starting a real application.
    if (!options.socketPath) options.socketPath = [this] { return socketPath(); };
    if (!options.launchApplication) options.launchApplication = [] {};
    // Two attempts replace the default so that a failing call ends soon. A test that sets its own
    // number, such as 40, keeps it.
    options.connectAttempts = options.connectAttempts == kConnectAttempts ? 2 : options.connectAttempts;
    options.attemptDelay = std::chrono::milliseconds(1);
    // This returns once the input file is used up, so the output is complete when it is read back
    // below.
    serveMCPStdio(options);
    ::close(inFd);
    ::close(outFd);
    std::ifstream file(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  std::string socketPath() const { return (dir_.path() / "q.sock").string(); }

  // An application stand-in answering every request with reply (or closing, for nullopt).
  std::unique_ptr<QuilletMCPBridge> server(std::function<std::optional<json>(json)> answer) {
    QuilletMCPBridge::Options options;
    options.mainExecutor = &executor_;
    // When answer gives nullopt, the handler returns without calling reply, and the proxy sees a
    // closed connection instead of a result.
    return std::make_unique<QuilletMCPBridge>(
        socketPath(),
        [answer = std::move(answer)](json request, std::function<void(json)> reply) {
          if (auto value = answer(std::move(request))) reply(std::move(*value));
        },
        options);
  }

  quillet::testsupport::ScopedTempDir dir_{"qmcp"};
  // server() gives the bridge a pointer to this member, so a bridge must be gone before the
  // fixture is. The tests hold theirs in local variables, which end first.
  InlineMainExecutor executor_;
};

TEST_F(Proxy, EachLineGetsItsExactReplyBytes) {
  struct Case {
    std::string name;
    std::string line;
    std::string reply;
  };
  // A request needs the version as the string "2.0", or it is a parse error with a null id. A
  // missing id makes it a notification, which gets no reply even for an unknown method or a call
  // without a tool name, while an id that is null still gets one.
  const Case cases[] = {
      {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"string id", R"({"id":"a b","method":"ping","jsonrpc":"2.0"})",
       "{\"id\":\"a b\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"object id", R"({"jsonrpc":"2.0","id":{"b":1,"a":[2]},"method":"ping"})",
       "{\"id\":{\"a\":[2],\"b\":1},\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"crlf", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r", "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"empty line", "", kParseError},
      {"empty object", "{}", kParseError},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kParseError},
      {"numeric version", R"({"jsonrpc":2.0,"id":1,"method":"ping"})", kParseError},
      {"version with blank", R"({"jsonrpc":"2.0 ","id":1,"method":"ping"})", kParseError},
      {"missing version", R"({"id":1,"method":"ping"})", kParseError},
      {"bare string", R"("ping")", kParseError},
      {"bare number", "7", kParseError},
      {"not JSON", "{\"jsonrpc\":", kParseError},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"notification of no method", R"({"jsonrpc":"2.0","method":"nope"})", ""},
      {"notification of a call", R"({"jsonrpc":"2.0","method":"tools/call","params":{}})", ""},
      {"method a number", R"({"jsonrpc":"2.0","id":1,"method":5})",
       "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"},
      {"method missing", R"({"jsonrpc":"2.0","id":1})",
       "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"},
      {"method in other case", R"({"jsonrpc":"2.0","id":1,"method":"Ping"})",
       "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"},
      {"params an array", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":[]})",
       "{\"error\":{\"code\":-32602,\"message\":\"Missing tool parameters\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"},
      {"params missing", R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})",
       "{\"error\":{\"code\":-32602,\"message\":\"Missing tool parameters\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"},
  };
  // The newline is added here, so the "crlf" row ends in \r\n and the "empty line" row is a lone
  // newline.
  for (const auto& c : cases) EXPECT_EQ(serve(c.line + "\n"), c.reply) << c.name;
  // Replies leave in order, and a last line without terminator is served.
  EXPECT_EQ(serve("{}\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}"),
            kParseError + "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// The id comes back byte for byte as the agent wrote it, in every form a JSON number takes (beyond 64 bits,
// beyond a double's range, with fraction and exponent) and for strings with escapes; a number outside the JSON
// grammar is still a parse error.
TEST_F(Proxy, RequestIDsAreEchoedExactlyAsWritten) {
  const std::string ids[] = {"0", "-0", "7", "-7", "9007199254740993", "18446744073709551615",
                             "18446744073709551616", "-9223372036854775809", "123456789012345678901234567890",
                             "1e400", "-1e400", "1e-400", "1E+2", "1e2", "2.50", "0.1", "-0.0", "1.0e0",
                             "1.00000000000000000001", "6.02214076E23", "\"a\\/b\"", "\"\\u0041\"", "\"\""};
  for (const auto& id : ids) {
    EXPECT_EQ(serve(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})" "\n"),
              "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n")
        << id;
    // The same id again with blanks around it and another member after it, this time through an
    // error reply: neither the blanks nor the position may reach the echoed text.
    EXPECT_EQ(serve(R"({ "method" : "nope" , "id" : )" + id + R"( , "jsonrpc":"2.0" })" "\n"),
              "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":" + id +
                  ",\"jsonrpc\":\"2.0\"}\n")
        << id;
  }
  // The key written with an escape is the same key.
  EXPECT_EQ(serve(R"({"jsonrpc":"2.0","\u0069d":1e400,"method":"ping"})" "\n"),
            "{\"id\":1e400,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // An "id" inside another member is not the request's.
  EXPECT_EQ(serve(R"({"jsonrpc":"2.0","params":{"id":5},"id":18446744073709551616,"method":"ping"})" "\n"),
            "{\"id\":18446744073709551616,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // Leading zeros, a bare point, a plus sign, hexadecimal and the names of special values are no
  // JSON numbers. Keeping the id as text must not let them through.
  for (const std::string bad : {"01", "1.", ".5", "+1", "1e", "0x10", "NaN", "Infinity", "-"}) {
    EXPECT_EQ(serve(R"({"jsonrpc":"2.0","id":)" + bad + R"(,"method":"ping"})" "\n"), kParseError) << bad;
  }
  // A tool call forwards and answers with the id as written too (the application is not running here).
  const std::string reply = serve(
      R"({"jsonrpc":"2.0","id":1e400,"method":"tools/call","params":{"name":"get_library","arguments":{}}})" "\n");
  // Only the beginning is compared, since the rest is the error text. The failure stands under
  // "result" and not under "error", because a failed tool call is still an answered request.
  EXPECT_TRUE(reply.starts_with("{\"id\":1e400,\"jsonrpc\":\"2.0\",\"result\":")) << reply;
}

TEST_F(Proxy, TheHandshakeAndTheToolListAreAnsweredWithoutTheApplication) {
  // The version the client asks for is not echoed: the reply below names the proxy's own.
  const std::string reply = serve(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})"
                                  "\n");
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.back(), '\n');
  // The instructions hold line breaks of their own. They must leave as escapes, because a raw
  // newline would split the reply into two messages.
  EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 1);
  const json message = platform::json::parse(reply);
  EXPECT_EQ(message["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(message["result"]["capabilities"], json::parse(R"({"tools":{}})"));
  EXPECT_EQ(message["result"]["serverInfo"], json::parse(R"({"name":"quillet","version":"1.0.0"})"));
  const std::string instructions = message["result"]["instructions"];
  // QString counts UTF-16 units, so a character outside ASCII does not count as its several UTF-8
  // bytes, as it would in instructions.size().
  EXPECT_EQ(QString::fromStdString(instructions).size(), 972);
  EXPECT_EQ(std::count(instructions.begin(), instructions.end(), '\n'), 13);
  EXPECT_TRUE(instructions.ends_with("Use absolute local image paths."));
  EXPECT_TRUE(reply.starts_with("{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"instructions\":"));

  // The cursor is ignored and the whole list comes back in one reply.
  const json list = platform::json::parse(serve(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})"
                                                "\n"));
  EXPECT_EQ(list["result"]["tools"], mcpToolDefinitions());
}

TEST_F(Proxy, TheLineBoundIsCheckedBeforeParsing) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
  const std::string tail = "\"}";
  // The padding takes up what head and tail leave, so that the whole line has exactly the
  // permitted length.
  const std::string exact = head + std::string(kMaximumLineLength - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kMaximumLineLength);
  const std::string ping = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  EXPECT_EQ(serve(exact + "\n"), ping);
  EXPECT_EQ(serve(exact + "\r\n"), ping) << "the carriage return of the terminator does not count";
  const std::string over = head + std::string(kMaximumLineLength + 1 - head.size() - tail.size(), 'x') + tail;
  // The line that is one byte too long costs one parse error, and reading goes on after its
  // newline: the ping behind it is answered.
  EXPECT_EQ(serve(over + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + "\n"), kParseError + ping);
  // Three times the bound without a newline is still one line and gives one error, not one for
  // each filled buffer.
  EXPECT_EQ(serve(std::string(3 * kMaximumLineLength, '{')), kParseError) << "an endless last line";
}

TEST_F(Proxy, ALineReaderKeepsNoMoreThanTheBound) {
  MCPLineReader reader(4);
  std::vector<std::string> lines;
  // A line that is too long is recorded by its flag; what its text then holds is not part of the
  // check.
  const MCPLineReader::Sink sink = [&](MCPLineReader::Line line) { lines.push_back(line.tooLong ? "<long>" : line.text); };
  // The pieces cut lines at awkward places. "abcd\r" is five bytes, but the "\n" after it makes
  // the \r part of the terminator, so the line fits the bound of 4. "abcde" really is too long.
  // From "x\r\r\n" one \r is dropped and the other kept, and the lone "\n" gives an empty line.
  for (const char* piece : {"ab", "cd\n", "abcd\r", "\n", "abcde", "\nx\r\r\n", "\n", "tail"}) reader.feed(piece, sink);
  // "tail" has no newline, so it comes out only through finish.
  reader.finish(sink);
  EXPECT_EQ(lines, (std::vector<std::string>{"abcd", "abcd", "<long>", "x\r", "", "tail"}));
}

// The id 3 is repeated in toolResultLine, and the two have to agree.
const std::string kCall = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_library","arguments":{}}})"
                          "\n";

std::string toolResultLine(const json& result) {
  return compactJSON(json::object({{"id", 3}, {"jsonrpc", "2.0"}, {"result", result}})) + "\n";
}

TEST_F(Proxy, AToolCallIsForwardedAndItsResultReturnedAsItCame) {
  std::optional<json> seen;
  auto application = server([&](json request) {
    // The request is stored before the reply goes out, so it can be looked at as soon as serve has
    // returned.
    seen = request;
    return json::object({{"content", json::array({json::object({{"type", "text"}, {"text", "hi"}})})}, {"z", 1}});
  });
  // The unknown member "z" comes through, so the result is passed on whole and not rebuilt from
  // known fields.
  EXPECT_EQ(serve(kCall), R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"hi","type":"text"}],"z":1}})"
                          "\n");
  // Only the params travel to the application; the id, the method and the version stay with the
  // proxy.
  EXPECT_EQ(seen, json::parse(R"({"name":"get_library","arguments":{}})"));
  // The tool name is not looked at here: an unknown tool goes to the application too.
  seen.reset();
  serve(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})" "\n");
  // Missing arguments are not filled in on the way.
  EXPECT_EQ(seen, json::parse(R"({"name":"nope"})"));
}

TEST_F(Proxy, TransportFailuresBecomeErrorToolResults) {
  {
    // The block ends the server before the next one is opened at the same path, and the cases
    // after the blocks need the path to be without one.
    auto application = server([](json) { return std::nullopt; });
    EXPECT_EQ(serve(kCall), toolResultLine(mcpErrorResult(kConnectionClosedText)));
  }
  {
    // The reply is valid JSON but an array, where a tool result has to be an object.
    auto application = server([](json) { return json::array({1}); });
    EXPECT_EQ(serve(kCall),
              toolResultLine(mcpErrorResult("Couldn’t save to the local library. Check available disk space and try again.")));
  }
  // Nothing listens and the launcher starts nothing: the attempts run out.
  EXPECT_EQ(serve(kCall), toolResultLine(mcpErrorResult("Open Quillet and try again.")));
  // The launcher itself fails: its own description.
  ProxyOptions failing;
  // The error thrown by the launcher ends the call with its own text in place of the general "Open
  // Quillet" sentence.
  failing.launchApplication = [] { platform::throwPosixFileError("/usr/bin/open", ENOENT); };
  EXPECT_EQ(serve(kCall, failing), toolResultLine(mcpErrorResult(std::strerror(ENOENT))));
}

TEST_F(Proxy, AReplyThatIsNotJSONGivesTheParsersDescription) {
  // A raw listener that answers with bytes that are no JSON.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = makeMCPSocketAddress(socketPath());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The listener is ready before the proxy runs: a connection made before the thread reaches
  // accept waits in the queue.
  ASSERT_EQ(::listen(listener, 1), 0);
  std::thread peer([&] {
    UniqueDescriptor connection(::accept(listener, nullptr, nullptr));
    (void)readMCPFrame(connection.get());
    // The frame itself is correct, with a matching length. Only its payload is broken, so the
    // failure belongs to the parser and not to the transport.
    writeMCPFrame(platform::byteView("{not json"), connection.get());
  });
  const json reply = platform::json::parse(serve(kCall));
  peer.join();
  ::close(listener);
  EXPECT_EQ(reply["result"]["isError"], true);
  const std::string text = reply["result"]["content"][0]["text"];
  EXPECT_FALSE(text.empty());
  // The parser's wording is left open; it only has to differ from the text for a lost connection.
  EXPECT_NE(text, kConnectionClosedText);
}

TEST_F(Proxy, TheApplicationIsStartedWhenNoServerAnswersAndThenServes) {
  // Declared outside the launcher so that the server outlives the callback that creates it and is
  // still there for the second call.
  std::unique_ptr<QuilletMCPBridge> application;
  int launches = 0;
  ProxyOptions options;
  options.launchApplication = [&] {
    ++launches;
    application = server([](json) { return json::object({{"content", json::array()}}); });
  };
  // With a delay of 1 ms between them, 40 attempts leave the server just started some time to
  // answer.
  options.connectAttempts = 40;
  EXPECT_EQ(serve(kCall + kCall, options), toolResultLine(json::object({{"content", json::array()}})) +
                                               toolResultLine(json::object({{"content", json::array()}})));
  EXPECT_EQ(launches, 1) << "the second call finds the running server";
}

// The socket's folder, or the socket's name, is another user's: the call is answered with the path and its owner
// and the application is not started, whatever is listening there.
TEST_F(Proxy, ATakenSocketNameIsAnsweredWithItsOwnerAndStartsNothing) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  quillet::testsupport::ScopedAccounts accounts;
  const Account other = peerAccount(accounts);
  const std::string owner = other.name + " (uid " + std::to_string(other.uid) + ")";
  const fs::path folder = dir_.path() / "private";
  const std::string path = (folder / "q.sock").string();
  int launches = 0;
  ProxyOptions options;
  // The path lies one folder deeper than the fixture's own, so the folder can be given away
  // without touching the temporary directory.
  options.socketPath = [&] { return path; };
  options.launchApplication = [&] { ++launches; };
  const auto expected = [&](const std::string& taken) {
    return toolResultLine(mcpErrorResult("Quillet can’t open its connection for agents: " + taken +
                                         " belongs to another user, " + owner +
                                         ". Have it removed, then open Quillet and try again."));
  };
  // The folder.
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), other.uid, other.gid), 0);
  // Both calls get the full answer; the first refusal does not end the proxy or change what the
  // second is told. The folder is named here, not the socket, which does not exist yet.
  EXPECT_EQ(serve(kCall + kCall, options), expected(folder.string()) + expected(folder.string()));
  // A socket of the other user at the name, inside a folder of this user.
  ASSERT_EQ(::chown(folder.c_str(), ::getuid(), ::getgid()), 0);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = makeMCPSocketAddress(path);
  ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(socket);
  // The folder belongs to this user again, so now the socket's name is the one reported.
  ASSERT_EQ(::lchown(path.c_str(), other.uid, other.gid), 0);
  EXPECT_EQ(serve(kCall, options), expected(path));
  // The count covers all three calls: a taken name is answered before the launcher would be used.
  EXPECT_EQ(launches, 0);
}

// The built program: end of input right after a request still gets its reply, then status 0.
TEST(ProxyProgram, EndOfInputRightAfterARequestAnswersItFirst) {
  const std::string program = std::string(QUILLET_BINARY_DIR) + "/Quillet.app/Contents/MacOS/Quillet";
  quillet::testsupport::ScopedTempDir dir("qmcp");
  // The settings keep the program's folders and its socket below the temporary directory, and the
  // offscreen platform lets Qt run without a display. The request has no newline, so its line ends
  // only with the input.
  const quillet::testing::ChildResult result = quillet::testing::runChild(
      program, {"--mcp"},
      {{"QUILLET_PLATFORM_ROOT", (dir.path() / "system").string()},
       {"QUILLET_USER_LIBRARY", (dir.path() / "Library").string()},
       {"QUILLET_SHARED_TMPDIR", dir.path().string()},
       {"QT_QPA_PLATFORM", "offscreen"}},
      R"({"jsonrpc":"2.0","id":"last","method":"ping"})");
  // Checked first and fatally, since the status and output of a child that was stopped would say
  // nothing about the proxy.
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, "{\"id\":\"last\",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(result.standardError, "");
}

}  // namespace
}  // namespace quillet::toolserver
