// The catalog client against a real local HTTPS server whose routes the tests script.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CatalogTestSupport.h"

namespace quillet::catalog {
namespace {

using namespace testsupport;
using nlohmann::json;

// Each test gets a new service and a new manually pumped main executor, while the HTTPS server is
// one shared instance that is cleared between tests. Results reach the test when it runs main_, so
// the test decides when a completion happens, and a service built inside a test must use the same
// executor for deliver to see its answer.
class NetworkServiceServerTest : public ::testing::Test {
 protected:
  // The executor has to exist before makeService, which is handed a reference to it. Clearing the
  // server first keeps routes and counted requests of an earlier test out of this one's
  // expectations.
  void SetUp() override {
    server().clear();
    main_ = std::make_shared<platform::ManualMainExecutor>();
    platform::MainExecutor::setShared(main_);
    service_ = makeService(*main_);
  }
  // The service goes before the last runPending, so work still queued when it is destroyed runs
  // here, while main_ is alive, and not during a later test.
  void TearDown() override {
    server().release();
    service_.reset();
    main_->runPending();
  }

  static CatalogServer& server() { return CatalogServer::shared(); }

  // Runs a completion-form call, checks that nothing was delivered inside the call, and waits for the result.
  template <class T, class Call>
  Delivered<T> deliver(Call call) {
    // Held by shared_ptr and captured by value, because the completion can outlive this frame: if
    // the wait below gives up, a late answer still writes to live memory.
    auto delivered = std::make_shared<Delivered<T>>();
    call([delivered](ServiceResult<T> result) {
      ++delivered->calls;
      delivered->result = std::move(result);
    });
    // This thread is the one that pumps main_, so a correctly queued result cannot have run yet.
    // The check applies to cache hits and immediate refusals too, where answering inline would be
    // easiest.
    EXPECT_EQ(delivered->calls, 0) << "a result was delivered inside the call";
    EXPECT_TRUE(main_->runUntil([&] { return delivered->calls > 0; }, std::chrono::seconds(60)));
    // Runs whatever else is queued after the first answer, so that a second delivery raises calls
    // to 2 and fails the next check instead of going unnoticed.
    main_->runPending();
    EXPECT_EQ(delivered->calls, 1);
    return *delivered;
  }
  // The service passed in must have been built on main_, because deliver pumps no other executor.
  Delivered<std::vector<RemoteTheme>> themes(NetworkService& service) {
    return deliver<std::vector<RemoteTheme>>([&](auto completion) { service.fetchThemes(completion); });
  }
  Delivered<std::vector<RemoteTheme>> themes() { return themes(*service_); }
  Delivered<platform::Bytes> download(const std::string& reference,
                                      IconDownloadCachePolicy policy = IconDownloadCachePolicy::useCache,
                                      std::shared_ptr<platform::URLSessionTask>* task = nullptr) {
    return deliver<platform::Bytes>([&](auto completion) {
      auto started = service_->downloadIcon(reference, policy, completion);
      // Written even when the returned task is null, so a caller that reuses one variable sees the
      // state of the latest call and not of an earlier one.
      if (task) *task = started;
    });
  }
  // Turns an error into comparable text. Null gives "(none)", so comparing the error of a call
  // that unexpectedly succeeded fails readably instead of dereferencing null. Platform errors also
  // get their userInfo as JSON, so tests that expect an exact message from this function are
  // expecting a non-platform error.
  static std::string description(const ServiceError* error) {
    if (!error) return "(none)";
    if (const auto* platformError = error->platformError()) {
      return platformError->description + " " + platformError->userInfo.dump();
    }
    return error->localizedDescription();
  }
  // An envelope of exactly size bytes.
  static std::string envelopeOfSize(std::size_t size) {
    // The unpadded text is 50 bytes, so size must be at least 50; a smaller one would wrap the
    // unsigned subtraction below.
    std::string text = R"({"status":"success","data":{"themes":[]},"pad":""})";
    // The last two characters are the closing quote of "pad" and the brace, so the filler lands
    // inside the string and the JSON stays valid. For size 64 that is 14 letters inserted at index
    // 48.
    text.insert(text.size() - 2, size - text.size(), 'x');
    return text;
  }

  std::shared_ptr<platform::ManualMainExecutor> main_;
  std::unique_ptr<NetworkService> service_;
};

TEST_F(NetworkServiceServerTest, RequestsCarryTheStandardHeadersInOrder) {
  server().routeJSON("/api/themes", {{"status", "success"},
                                     {"data", {{"themes", {{{"id", 1}, {"name", "Ink"}, {"icon_count", 2}},
                                                           {{"id", 2}, {"name", "Sea"}, {"icon_count", 0}}}}}}});
  const auto result = themes();
  ASSERT_TRUE(result.value()) << description(result.error());
  ASSERT_EQ(result.value()->size(), 2u);
  EXPECT_EQ((*result.value())[1].name, "Sea");
  const auto requests = server().requestsTo("/api/themes");
  ASSERT_EQ(requests.size(), 1u);
  // Names are kept in a vector because the map beside it sorts its keys and would lose the order
  // in which the headers arrived.
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
  for (const auto& header : requests[0]["headers"]) {
    names.push_back(header[0]);
    values[header[0]] = header[1];
  }
  EXPECT_EQ(values["X-App-Version"], "2.5.1");
  EXPECT_EQ(values["X-App-Build"], "77");
  EXPECT_EQ(values["X-Platform"], "macOS");
  // Just the prefix is compared, which leaves the text after "macOS " free to differ between
  // machines.
  EXPECT_TRUE(values["User-Agent"].starts_with("Quillet/2.5.1 (77; macOS ")) << values["User-Agent"];
  // A missing header gets the position names.size(), which could satisfy the last comparison
  // below. The value checks above rule that out, since a missing name reads as an empty string
  // there.
  auto position = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  EXPECT_LT(position("X-App-Version"), position("X-App-Build"));
  EXPECT_LT(position("X-App-Build"), position("X-Platform"));
  EXPECT_LT(position("X-Platform"), position("User-Agent"));
}

TEST_F(NetworkServiceServerTest, CatalogBoundHoldsThroughDeclaredLengthsAndChunkedBodies) {
  CapturedLog log;
  // 2 MiB, 2 × 1024 × 1024. The cases sit on both sides of it: exactly this many bytes is
  // accepted, one more is refused.
  const std::size_t limit = 2'097'152;
  const struct {
    const char* name;
    std::size_t size;
    bool chunked;
    // A string and not a number, so that a length with a sign can be sent as well. Without a value
    // the route carries no override.
    std::optional<std::string> declared;
    bool accepted;
  } cases[] = {
      {"exact, declared", limit, false, std::nullopt, true},
      {"one more, declared", limit + 1, false, std::nullopt, false},
      {"exact, chunked", limit, true, std::nullopt, true},
      {"one more, chunked", limit + 1, true, std::nullopt, false},
      {"declared far over a short body", 64, false, std::string("3000000"), false},
      {"declared with a sign", 64, false, std::string("+3000000"), false},
  };
  // The chunked cases announce no total, so the client has to count bytes as they come. The two
  // overridden lengths work the other way round: their 64-byte bodies are far below the limit, so
  // the refusal has to come from the declared value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json route = {{"path", "/api/themes"}, {"status", 200}, {"headers", {{"Content-Type", "application/json"}}},
                  {"body_text", envelopeOfSize(c.size)}, {"chunked", c.chunked}};
    if (c.declared) route["declared_length"] = *c.declared;
    server().route(route);
    const auto result = themes();
    if (c.accepted) {
      EXPECT_TRUE(result.value()) << description(result.error());
    } else {
      ASSERT_TRUE(result.error());
      EXPECT_EQ(result.error()->localizedDescription(), "Response exceeds the 2097152-byte limit");
    }
  }
  // Four of the six cases are refused, and each refusal is logged once.
  EXPECT_EQ(log.count("network", "fetchThemes network error: Response exceeds the 2097152-byte limit"), 4u);
}

TEST_F(NetworkServiceServerTest, StatusAndEnvelopeRules) {
  CapturedLog log;
  // Not found: a fetch reports the status and the endpoint, and logs nothing.
  auto result = themes();
  // No route has been scripted at this point, which is what produces the 404.
  ASSERT_TRUE(result.error());
  EXPECT_EQ(result.error()->localizedDescription(), "Server error 404 for: " + server().url("/api/themes"));
  // "Success" differs from the accepted word in case alone, so the status must match exactly. The
  // data part is valid in both rounds, which leaves the status as the cause of the error.
  for (const char* status : {"Success", "ok"}) {
    server().routeJSON("/api/themes", {{"status", status}, {"data", {{"themes", json::array()}}}});
    result = themes();
    ASSERT_TRUE(result.error());
    EXPECT_EQ(result.error()->localizedDescription(), "Invalid response from server");
  }
  // The second theme has no name. One bad element fails the whole answer; the valid first theme is
  // not returned by itself.
  server().routeJSON("/api/themes", {{"status", "success"},
                                     {"data", {{"themes", {{{"id", 1}, {"name", "Ink"}, {"icon_count", 2}},
                                                           {{"id", 2}, {"icon_count", 0}}}}}}});
  result = themes();
  ASSERT_TRUE(result.error());
  EXPECT_EQ(result.error()->localizedDescription(), "Failed to decode response");
  // The body is a valid success envelope, so the error shows that the HTTP status is judged before
  // the content.
  server().routeJSON("/api/themes", {{"status", "success"}, {"data", {{"themes", json::array()}}}}, 500);
  result = themes();
  EXPECT_EQ(description(result.error()), "Server error 500 for: " + server().url("/api/themes"));
  // The comparison is with the complete list, so it also proves that the 404, both wrong envelope
  // statuses and the 500 logged nothing under "network".
  EXPECT_EQ(log.messages("network"),
            std::vector<std::string>{
                "fetchThemes decode error: The data couldn’t be read because it isn’t in the correct format."});
}

TEST_F(NetworkServiceServerTest, IconsAndAssignmentsUseTheirEndpoints) {
  server().routeJSON("/api/themes/5/icons",
                     {{"status", "success"},
                      {"data", {{"icons", {{{"id", 42}, {"name", "A"}, {"download_url", "/d/42.png"}, {"theme_id", 5}}}}}}});
  server().routeJSON("/api/themes/5/assignments",
                     {{"status", "success"}, {"data", {{"theme_id", 5}, {"assignments", json::array()}}}});
  const auto icons = deliver<std::vector<RemoteIcon>>([&](auto c) { service_->fetchIcons(5, c); });
  ASSERT_TRUE(icons.value()) << description(icons.error());
  // The scripted icon has no thumbnail field, so this path is derived from its id, 42.
  EXPECT_EQ((*icons.value())[0].thumbnailUrl, "/icons/42/thumbnail");
  // The unforced call comes first, so the forced one runs when an answer has just been received.
  // The count of 2 below shows that both went to the server.
  for (const bool force : {false, true}) {
    const auto assignments = deliver<ThemeAssignmentsData>([&](auto c) { service_->fetchAssignments(5, force, c); });
    ASSERT_TRUE(assignments.value()) << description(assignments.error());
    EXPECT_EQ(assignments.value()->themeId, 5);
  }
  EXPECT_EQ(server().requestsTo("/api/themes/5/assignments").size(), 2u);
}

TEST_F(NetworkServiceServerTest, DownloadsCheckTheTypeAndTheImage) {
  CapturedLog log;
  const platform::Bytes png = makeImage(64, 32, 3);
  // The rows with a wrong or missing type carry a valid PNG, so the type alone decides them. In
  // the accepted rows, letter case and parameters after the semicolon do not matter. For size,
  // 4096 pixels per side passes and a width of 4097 fails, even at a height of 1.
  const struct {
    const char* path;
    platform::Bytes body;
    std::string type;
    std::string expected;  // empty: accepted
  } cases[] = {
      {"/i/upper.png", png, "Image/PNG", ""},
      {"/i/params.png", png, "image/png; charset=binary", ""},
      {"/i/json.png", png, "application/json", "Expected an image response, received application/json"},
      {"/i/none.png", png, "", "Expected an image response, received an unknown content type"},
      {"/i/wide.png", makeImage(4097, 1), "image/png",
       "The server returned malformed or excessively large image data"},
      {"/i/text.png", platform::bytesFromString("just some text"), "image/png",
       "The server returned malformed or excessively large image data"},
      {"/i/square.png", makeImage(4096, 4096), "image/png", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The route includes "/api" while the download is given the path alone, so each row also
    // checks that references are resolved against the service's base URL.
    server().routeBytes(std::string("/api") + c.path, c.body, c.type);
    const auto result = download(c.path);
    if (c.expected.empty()) {
      ASSERT_TRUE(result.value()) << description(result.error());
      EXPECT_EQ(*result.value(), c.body);
    } else {
      EXPECT_EQ(description(result.error()), c.expected);
    }
  }
  // For a download, 404 has its own message, unlike the catalog fetch, which reports it as a
  // server error with the number.
  auto result = download("/i/missing.png");
  EXPECT_EQ(description(result.error()), "Resource not found: " + server().url("/api/i/missing.png"));
  server().routeBytes("/api/i/broken.png", png, "image/png", {{"status", 503}});
  result = download("/i/broken.png");
  EXPECT_EQ(description(result.error()), "Server error 503 for: " + server().url("/api/i/broken.png"));
  result = download("ftp://127.0.0.1/x.png");
  EXPECT_EQ(description(result.error()), "Invalid URL");
  // One byte over 16 MiB is declared for a one-byte body, so the refusal rests on the declared
  // length.
  server().route({{"path", "/api/i/huge.png"}, {"headers", {{"Content-Type", "image/png"}}},
                  {"body_text", "x"}, {"declared_length", "16777217"}});
  result = download("/i/huge.png");
  EXPECT_EQ(description(result.error()), "Response exceeds the 16777216-byte limit");
  // Again the complete list: the refused types, the bad images, the 404 and the invalid URL leave
  // no entry.
  EXPECT_EQ(log.messages("network"),
            (std::vector<std::string>{"downloadIcon HTTP 503",
                                      "downloadIcon network error: Response exceeds the 16777216-byte limit"}));
}

TEST_F(NetworkServiceServerTest, TheImageCacheAnswersRepeatsAndForcedReloadsReachTheServer) {
  const platform::Bytes first = makeImage(16, 16, 1);
  const platform::Bytes second = makeImage(16, 16, 2);
  server().routeBytes("/api/i/a.png", first);
  std::shared_ptr<platform::URLSessionTask> task;
  EXPECT_EQ(*download("/i/a.png", IconDownloadCachePolicy::useCache, &task).value(), first);
  EXPECT_TRUE(task);
  // Without the leading slash the reference still finds the entry stored for "/i/a.png", so both
  // spellings share one cache key.
  EXPECT_EQ(*download("i/a.png", IconDownloadCachePolicy::useCache, &task).value(), first);
  EXPECT_FALSE(task) << "a cache hit starts no request";
  EXPECT_EQ(server().requestsTo("/api/i/a.png").size(), 1u);

  server().routeBytes("/api/i/a.png", second);
  EXPECT_EQ(*download("/i/a.png", IconDownloadCachePolicy::reloadIgnoringCache, &task).value(), second);
  EXPECT_TRUE(task);
  EXPECT_EQ(server().requestsTo("/api/i/a.png").size(), 2u);
  EXPECT_EQ(*download("/i/a.png").value(), second) << "the reload replaced the entry";

  // A failed reload leaves the entry as it was.
  server().routeBytes("/api/i/a.png", platform::bytesFromString("{}"), "application/json");
  EXPECT_TRUE(download("/i/a.png", IconDownloadCachePolicy::reloadIgnoringCache).error());
  EXPECT_EQ(*download("/i/a.png").value(), second);
  // Three requests in all: the first load, the successful reload and the refused one. The cached
  // answers in between added none.
  EXPECT_EQ(server().requestsTo("/api/i/a.png").size(), 3u);
}

TEST_F(NetworkServiceServerTest, RedirectsAreFollowedOnlyToHttps) {
  CapturedLog log;
  const platform::Bytes png = makeImage(8, 8, 5);
  server().routeBytes("/api/i/real.png", png);
  // The Location is relative and resolves to the same HTTPS origin, so this redirect is allowed.
  server().route({{"path", "/api/i/moved.png"}, {"status", 302}, {"headers", {{"Location", "/api/i/real.png"}}}});
  const auto followed = download("/i/moved.png");
  ASSERT_TRUE(followed.value()) << description(followed.error());
  EXPECT_EQ(*followed.value(), png);

  // Both redirects below point to the plain-text port, one for an image and one for the catalog,
  // so the rule is checked on both kinds of call.
  server().route({{"path", "/api/i/plain.png"}, {"status", 301},
                  {"headers", {{"Location", server().plainURL("/api/i/real.png")}}}});
  server().route({{"path", "/api/themes"}, {"status", 307},
                  {"headers", {{"Location", server().plainURL("/api/themes")}}}});
  const auto refused = download("/i/plain.png");
  ASSERT_TRUE(refused.error());
  ASSERT_TRUE(refused.error()->platformError());
  EXPECT_TRUE(platform::isURLError(*refused.error()->platformError(),
                                   platform::URLErrorCode::appTransportSecurityRequiresSecureConnection));
  const auto catalog = themes();
  ASSERT_TRUE(catalog.error());
  EXPECT_TRUE(catalog.error()->platformError());
  // The error codes alone would not prove that nothing was sent. The server's log records the
  // scheme of each request, so a redirect followed before being refused would show up here.
  const json received = server().log();
  for (const auto& request : received["requests"]) {
    EXPECT_EQ(request["scheme"], "https") << "a request reached the plain-text port: " << request.dump();
  }
  EXPECT_EQ(log.count("network", "fetchThemes network error: " + catalog.error()->localizedDescription()), 1u);
}

TEST_F(NetworkServiceServerTest, EndlessRedirectsEndAsTransportErrors) {
  // The route redirects to itself, so the client's own redirect cap is what ends the chain.
  server().route({{"path", "/api/i/loop.png"}, {"status", 302}, {"headers", {{"Location", "/api/i/loop.png"}}}});
  const auto result = download("/i/loop.png");
  ASSERT_TRUE(result.error() && result.error()->platformError()) << description(result.error());
  EXPECT_TRUE(platform::isURLError(*result.error()->platformError(), platform::URLErrorCode::httpTooManyRedirects));
  EXPECT_EQ(server().requestsTo("/api/i/loop.png").size(), 17u);  // the first request and 16 redirects
}

TEST_F(NetworkServiceServerTest, CallsFromOtherThreadsAreAnsweredOnTheMainThread) {
  server().routeJSON("/api/themes", {{"status", "success"}, {"data", {{"themes", json::array()}}}});
  // Atomic because a completion on the wrong thread is the very failure being looked for, and
  // several could then run at once.
  std::atomic<int> answers = 0;
  std::atomic<int> offMain = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      service_->fetchThemes([&](ServiceResult<std::vector<RemoteTheme>> result) {
        if (!main_->isMainThread()) ++offMain;
        if (std::holds_alternative<std::vector<RemoteTheme>>(result)) ++answers;
      });
    });
  }
  // Joining before main_ is pumped works because fetchThemes returns without waiting for its
  // answer; a call that blocked on the main thread would hang here.
  for (auto& caller : callers) caller.join();
  // Just successful results are counted, so a single failed call makes this wait run out.
  EXPECT_TRUE(pumpUntil(*main_, [&] { return answers == 4; }));
  EXPECT_EQ(offMain, 0);
}

TEST_F(NetworkServiceServerTest, TheImageBoundHoldsForChunkedBodies) {
  const platform::Bytes image = makeImage(64, 64, 4);
  // 16 MiB exactly, then one byte more.
  for (const std::size_t size : {std::size_t(16'777'216), std::size_t(16'777'217)}) {
    platform::Bytes body = image;
    body.resize(size, 0);  // an image followed by padding: the header still reads as the image
    // With chunks of 1,048,576 bytes, the accepted body is 16 full chunks and the refused one has
    // a single byte left over, so the limit is crossed at the very end of the transfer.
    server().routeBytes("/api/i/big.png", body, "image/png", {{"chunked", true}, {"chunk_size", 1 << 20}});
    // Both rounds use the same path, so without the forced reload the second could be answered
    // from the image cached by the first.
    const auto result = download("/i/big.png", IconDownloadCachePolicy::reloadIgnoringCache);
    if (size == 16'777'216) {
      ASSERT_TRUE(result.value()) << description(result.error());
      EXPECT_EQ(result.value()->size(), size);
    } else {
      EXPECT_EQ(description(result.error()), "Response exceeds the 16777216-byte limit");
    }
  }
}

TEST_F(NetworkServiceServerTest, CertificatesFromUnknownAuthoritiesAreRefused) {
  server().routeJSON("/api/themes", {{"status", "success"}, {"data", {{"themes", json::array()}}}});
  NetworkService::Options other;
  other.configuration = NetworkService::defaultConfiguration();
  other.configuration.additionalTrustAnchorsPEM = server().otherAuthorityPEM();
  // The first round adds no trust anchor, the second adds one from a different authority. Having
  // an extra anchor must not be enough; it has to be the one that signed the server's certificate.
  for (bool withOtherAuthority : {false, true}) {
    NetworkService::Options options = withOtherAuthority ? other : NetworkService::Options{};
    options.mainExecutor = main_.get();
    options.bundleValue = [](const std::string&) { return std::nullopt; };
    NetworkService untrusting(server().url("/api"), options);
    const auto result = themes(untrusting);
    ASSERT_TRUE(result.error());
    ASSERT_TRUE(result.error()->platformError()) << description(result.error());
    EXPECT_TRUE(platform::isURLError(*result.error()->platformError(),
                                     platform::URLErrorCode::serverCertificateUntrusted))
        << result.error()->platformError()->code;
  }
  // The TLS handshake fails before any HTTP request is sent. This has to be checked before the
  // next line, which does reach the route.
  EXPECT_TRUE(server().requestsTo("/api/themes").empty());
  EXPECT_TRUE(themes().value()) << "the service that trusts the test authority still connects";
}

TEST_F(NetworkServiceServerTest, StallingServersTimeOut) {
  server().route({{"path", "/api/themes"}, {"headers", {{"Content-Type", "application/json"}}},
                  {"body_text", envelopeOfSize(100)}, {"stall_after", 10}});
  // Each round shortens one of the two timeouts and leaves the other at its default, so the error
  // can be attributed to the shortened one.
  for (const bool resource : {false, true}) {
    NetworkService::Options options;
    options.configuration = NetworkService::defaultConfiguration();
    if (resource) {
      options.configuration.timeoutIntervalForResource = std::chrono::milliseconds(400);
    } else {
      options.configuration.timeoutIntervalForRequest = std::chrono::milliseconds(300);
    }
    auto impatient = makeService(*main_, std::nullopt, options);
    const auto result = themes(*impatient);
    ASSERT_TRUE(result.error());
    ASSERT_TRUE(result.error()->platformError());
    EXPECT_TRUE(platform::isURLError(*result.error()->platformError(), platform::URLErrorCode::timedOut));
    // A timeout must also remove the task from the loader, not merely report the error.
    EXPECT_EQ(impatient->responseLoader().pendingTaskCount(), 0u);
  }
}

TEST_F(NetworkServiceServerTest, CancellingTheAwaitingTaskCancelsTheTransfer) {
  server().routeBytes("/api/i/slow.png", makeImage(8, 8), "image/png", {{"stall_after", 5}});
  std::stop_source stop;
  auto outcome = start(service_->downloadIcon(std::string("/i/slow.png"), IconDownloadCachePolicy::useCache,
                                              stop.get_token()));
  // Waits until the request has reached the server, so that the stop below interrupts a transfer
  // under way and not one that has yet to start.
  ASSERT_TRUE(pumpUntil(*main_, [&] { return !server().requestsTo("/api/i/slow.png").empty(); }));
  EXPECT_FALSE(outcome->done);
  stop.request_stop();
  ASSERT_TRUE(main_->runUntil([&] { return outcome->done; }, std::chrono::seconds(30)));
  EXPECT_TRUE(outcome->cancelled);
  // The transfer itself has ended; its result is not just being ignored.
  EXPECT_EQ(service_->responseLoader().pendingTaskCount(), 0u);

  // Already cancelled: nothing is requested at all.
  std::stop_source early;
  early.request_stop();
  // The first part already made a request to this path, so the count is compared with its earlier
  // value and not with zero.
  const auto before = server().requestsTo("/api/i/slow.png").size();
  const auto none = runToEnd(*main_, service_->downloadIcon(std::string("/i/slow.png"), IconDownloadCachePolicy::useCache,
                                                            early.get_token()));
  EXPECT_TRUE(none.cancelled);
  EXPECT_EQ(server().requestsTo("/api/i/slow.png").size(), before);

  // Bytes that arrive after the request are dropped: the answer is the cancellation.
  const platform::Bytes png = makeImage(8, 8, 9);
  server().routeBytes("/api/i/fast.png", png);
  std::stop_source late;
  auto racing = start(service_->downloadIcon(std::string("/i/fast.png"), IconDownloadCachePolicy::useCache,
                                             late.get_token()));
  // Let the transfer finish and its delivery wait in the main queue, then cancel before it runs.
  for (int i = 0; i < 3000 && service_->responseLoader().pendingTaskCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Confirms that the loop ended because the transfer finished; otherwise the stop would merely
  // repeat the mid-transfer case above.
  ASSERT_EQ(service_->responseLoader().pendingTaskCount(), 0u);
  late.request_stop();
  ASSERT_TRUE(main_->runUntil([&] { return racing->done; }, std::chrono::seconds(30)));
  EXPECT_TRUE(racing->cancelled);
  EXPECT_FALSE(racing->value);
}

}  // namespace
}  // namespace quillet::catalog
