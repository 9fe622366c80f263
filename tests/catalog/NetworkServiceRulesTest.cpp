// The client's rules that need no server: base URLs, headers, endpoint and download URLs, canonical download
// URLs, the loader's length and bound rules driven through a scripted task, and the image check.
#include <gtest/gtest.h>

#include "CatalogTestSupport.h"
#include "catalog/BoundedResponseLoader.h"
#include "catalog/NetworkService.h"
#include "platform/url/URLComponents.h"

namespace quillet::catalog {
namespace {

using namespace testsupport;

// An accepted text comes back trimmed, with its scheme in lower case and trailing slashes removed
// from a longer path. nullopt is a refusal: a scheme other than https, a missing host, or a query,
// fragment or user part, even an empty one.
TEST(NetworkServiceRules, BaseURLsAreValidatedExactly) {
  const struct {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {" HTTPS://catalog.example.com/api/// \n", "https://catalog.example.com/api"},
      {"https://catalog.example.com", "https://catalog.example.com"},
      {"https://catalog.example.com/", "https://catalog.example.com/"},  // a lone "/" stays
      {"https://catalog.example.com/a//", "https://catalog.example.com/a"},
      {"https://catalog.example.com:8443/v1", "https://catalog.example.com:8443/v1"},
      {"http://catalog.example.com/api", std::nullopt},
      {"https://catalog.example.com/api?x=1", std::nullopt},
      {"https://catalog.example.com/api?", std::nullopt},  // an empty query too
      {"https://catalog.example.com/api#top", std::nullopt},
      {"https://catalog.example.com/api#", std::nullopt},
      {"https://user@catalog.example.com/api", std::nullopt},
      {"https://@catalog.example.com/api", std::nullopt},
      {"https://user:pw@catalog.example.com/api", std::nullopt},
      {"https:///api", std::nullopt},
      {"https:catalog.example.com", std::nullopt},
      {"catalog.example.com/api", std::nullopt},
      {"   ", std::nullopt},
      {"https://catalog example.com", std::nullopt},
      {"ftp://catalog.example.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkService::validatedBaseURL(c.text), c.expected) << c.text;
}

// Disallowed characters become "-", and dashes at both ends are then cut. "My App™" turns into
// "My-App-" and then "My-App"; "™™" leaves nothing, so the fallback "App" is used.
TEST(NetworkServiceRules, ProductTokenKeepsOnlyTheAllowedCharacters) {
  EXPECT_EQ(NetworkService::productToken("My App™"), "My-App");
  EXPECT_EQ(NetworkService::productToken("Quillet"), "Quillet");
  EXPECT_EQ(NetworkService::productToken("™™"), "App");
  EXPECT_EQ(NetworkService::productToken(""), "App");
  EXPECT_EQ(NetworkService::productToken("-a.b_c-"), "a.b_c");
  EXPECT_EQ(NetworkService::productToken("ae\xCC\x81x"), "a-x");  // one user-perceived character, one "-"
}

TEST(NetworkServiceRules, StandardRequestCarriesTheFourHeadersInOrder) {
  // Declared before the service, which keeps its address in the options; locals are destroyed in
  // reverse order, so the executor outlives the service.
  platform::ManualMainExecutor main;
  NetworkService::Options options;
  options.mainExecutor = &main;
  options.applicationName = "My App™";
  // Supplies no bundle values, so the version 1.0.0 and build 1 expected below are the client's
  // own fallbacks.
  options.bundleValue = [](const std::string&) { return std::nullopt; };
  NetworkService service("https://catalog.example.com/api", options);
  const platform::URLRequest request = service.standardRequest("https://catalog.example.com/api/themes");
  // Fatal on purpose: the lines below index the headers up to 3.
  ASSERT_EQ(request.headers.size(), 4u);
  EXPECT_EQ(request.headers[0], (std::pair<std::string, std::string>{"X-App-Version", "1.0.0"}));
  EXPECT_EQ(request.headers[1], (std::pair<std::string, std::string>{"X-App-Build", "1"}));
  EXPECT_EQ(request.headers[2], (std::pair<std::string, std::string>{"X-Platform", "macOS"}));
  EXPECT_EQ(request.headers[3].first, "User-Agent");
  // Just the beginning is compared; what follows "macOS " is left open, so the test does not
  // depend on the system it runs on.
  EXPECT_TRUE(request.headers[3].second.starts_with("My-App/1.0.0 (1; macOS ")) << request.headers[3].second;
  EXPECT_EQ(request.timeoutInterval, std::chrono::seconds(15));
  EXPECT_EQ(request.httpMethod, "GET");
}

TEST(NetworkServiceRules, EndpointsAndRelativeReferencesLandBelowTheBasePath) {
  platform::ManualMainExecutor main;
  NetworkService::Options options;
  options.mainExecutor = &main;
  NetworkService service("https://catalog.example.com/api", options);
  EXPECT_EQ(service.endpointURL({"themes"}), "https://catalog.example.com/api/themes");
  EXPECT_EQ(service.endpointURL({"themes", "42", "assignments"}), "https://catalog.example.com/api/themes/42/assignments");
  // A path segment is percent-encoded here, while the same raw space in a download reference is
  // refused at the end of this test.
  EXPECT_EQ(service.endpointURL({"a b"}), "https://catalog.example.com/api/a%20b");
  // A leading slash does not jump to the root of the host, as standard reference resolution would;
  // "/api" stays in front.
  EXPECT_EQ(service.resolveDownloadURL("/icons/42/thumbnail"), "https://catalog.example.com/api/icons/42/thumbnail");
  EXPECT_EQ(service.resolveDownloadURL("icons/1.png?v=2"), "https://catalog.example.com/api/icons/1.png?v=2");
  // An absolute reference comes back letter for letter. Lower-casing the scheme and host is left
  // to canonicalDownloadURL().
  EXPECT_EQ(service.resolveDownloadURL("HTTPS://CDN.example.com/x.png"), "HTTPS://CDN.example.com/x.png");
  EXPECT_EQ(service.resolveDownloadURL("http://cdn.example.com/x.png"), "http://cdn.example.com/x.png");
  EXPECT_EQ(service.resolveDownloadURL("ftp://cdn.example.com/x.png"), std::nullopt);
  EXPECT_EQ(service.resolveDownloadURL("file:///etc/passwd"), std::nullopt);
  EXPECT_EQ(service.resolveDownloadURL("icons/a b.png"), std::nullopt);
}

// Different spellings of one address must give one text. Scheme and host are lower-cased, dot
// segments resolved and the scheme's default port dropped, while the query stays. Fragments, user
// parts and encoded dots, slashes or backslashes are refused.
TEST(NetworkServiceRules, CanonicalDownloadURLs) {
  platform::ManualMainExecutor main;
  NetworkService::Options options;
  options.mainExecutor = &main;
  NetworkService service("https://catalog.example.com/api", options);
  // Port 443 is dropped for https but kept for http, where the default is 80. In
  // "icons/../../x.png" the first ".." undoes "icons" and the second "api", so the result lies
  // above the base path.
  const struct {
    const char* reference;
    std::optional<std::string> expected;
  } cases[] = {
      {"https://CDN.Example.com/a/./b/../c.png", "https://cdn.example.com/a/c.png"},
      {"HTTPS://cdn.example.com:443/c.png", "https://cdn.example.com/c.png"},
      {"http://cdn.example.com:80/c.png", "http://cdn.example.com/c.png"},
      {"https://cdn.example.com:8443/c.png", "https://cdn.example.com:8443/c.png"},
      {"http://cdn.example.com:443/c.png", "http://cdn.example.com:443/c.png"},
      {"https://cdn.example.com/c.png?size=2", "https://cdn.example.com/c.png?size=2"},
      {"https://cdn.example.com/c.png#frag", std::nullopt},
      {"https://cdn.example.com/a%2E%2E/c.png", std::nullopt},
      {"https://cdn.example.com/a%2fc.png", std::nullopt},
      {"https://cdn.example.com/a%5Cc.png", std::nullopt},
      {"https://user@cdn.example.com/c.png", std::nullopt},
      {"https:///c.png", std::nullopt},
      {"ftp://cdn.example.com/c.png", std::nullopt},
      {"/icons/7/thumbnail", "https://catalog.example.com/api/icons/7/thumbnail"},
      {"icons/../../x.png", "https://catalog.example.com/x.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(service.canonicalDownloadURL(c.reference), c.expected) << c.reference;
}

TEST(NetworkServiceRules, ContentLengthTexts) {
  // Surrounding spaces and a sign are accepted, but the rest must be digits. 9223372036854775807
  // is the largest 64-bit signed value; one more has no value instead of wrapping round.
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {{"12", 12},       {"  12 ", 12}, {"+12", 12},  {"-1", -1}, {"12a", std::nullopt},
               {"", std::nullopt}, {"+", std::nullopt}, {"9223372036854775807", 9223372036854775807LL},
               {"9223372036854775808", std::nullopt}, {"1 2", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(BoundedResponseLoader::parseContentLength(c.text), c.value) << c.text;

  platform::HTTPURLResponse response;
  EXPECT_EQ(BoundedResponseLoader::declaredLength(response), std::nullopt);
  // The lower-case name shows that the header is found regardless of case.
  response.headerFields = {{"content-length", "3000000"}};
  EXPECT_EQ(BoundedResponseLoader::declaredLength(response), 3'000'000);  // also without an expected length
  response.expectedContentLength = 5'000'000;
  EXPECT_EQ(BoundedResponseLoader::declaredLength(response), 5'000'000);  // the larger candidate
  // A negative length parses as a number but is no usable candidate, so the expected length of 10
  // decides.
  response.headerFields = {{"Content-Length", "-1"}};
  response.expectedContentLength = 10;
  EXPECT_EQ(BoundedResponseLoader::declaredLength(response), 10);
}

// A task the tests drive by hand through the loader's delegate calls.
class ScriptedTask final : public platform::URLSessionTask {
 public:
  explicit ScriptedTask(std::uint64_t id) : id_(id) {}
  std::uint64_t taskIdentifier() const override { return id_; }
  // Starts nothing: the tests play the session's part and call the loader's delegate methods
  // themselves.
  void resume() override {}
  // Counts the calls and reports nothing back. A real session would follow with a cancelled error,
  // which the tests pass to didComplete() by hand.
  void cancel() override { ++cancels; }
  const platform::URLRequest& originalRequest() const override { return request_; }
  int cancels = 0;

 private:
  std::uint64_t id_;
  platform::URLRequest request_;
};

// Counts calls apart from the result, because a second completion would otherwise just overwrite
// the first unnoticed.
struct LoaderRun {
  int calls = 0;
  std::optional<ServiceResult<BoundedResponse>> result;
};

TEST(BoundedResponseLoaderRules, ABodyOfExactlyTheLimitIsAcceptedAndOneByteMoreCancels) {
  for (const std::size_t size : {std::size_t(100), std::size_t(101)}) {
    BoundedResponseLoader loader;
    ScriptedTask task(1);
    LoaderRun run;
    loader.registerTask(task, 100, [&](ServiceResult<BoundedResponse> result) {
      ++run.calls;
      run.result = std::move(result);
    });
    platform::HTTPURLResponse response;
    response.statusCode = 200;
    // The response declares no length, so it has to be let through; the limit can be applied only
    // to the bytes as they arrive.
    ASSERT_EQ(loader.didReceiveResponse(task, response), platform::ResponseDisposition::allow);
    const platform::Bytes first(60, 1);
    // 60 + 40 = 100 just fits and 60 + 41 = 101 does not. Neither piece exceeds the limit alone,
    // so the loader has to add them up.
    const platform::Bytes second(size - 60, 2);
    loader.didReceiveData(task, first);
    loader.didReceiveData(task, second);
    if (size == 101) loader.didReceiveData(task, first);  // after a failure: dropped
    const bool passed = task.cancels > 0;
    loader.didComplete(task, passed ? std::optional(platform::urlError(platform::URLErrorCode::cancelled)) : std::nullopt);
    loader.didComplete(task, std::nullopt);  // a second completion finds no state
    EXPECT_EQ(run.calls, 1);
    if (size == 100) {
      EXPECT_FALSE(passed);
      ASSERT_TRUE(std::holds_alternative<BoundedResponse>(*run.result));
      EXPECT_EQ(std::get<BoundedResponse>(*run.result).data.size(), 100u);
    } else {
      // Still one, although another piece arrived after the limit was passed.
      EXPECT_EQ(task.cancels, 1);
      ASSERT_TRUE(std::holds_alternative<ServiceError>(*run.result));
      const auto& error = std::get<ServiceError>(*run.result);
      ASSERT_TRUE(error.networkError());
      // The session reported a cancellation, but the caller hears why the loader cancelled.
      EXPECT_EQ(error.localizedDescription(), "Response exceeds the 100-byte limit");
    }
  }
}

TEST(BoundedResponseLoaderRules, CompletionPrefersTheRecordedFailureThenTheSessionErrorThenTheBody) {
  BoundedResponseLoader loader;
  ScriptedTask task(7);
  LoaderRun run;
  loader.registerTask(task, 10, [&](ServiceResult<BoundedResponse> result) { run.result = std::move(result); });
  platform::HTTPURLResponse response;
  response.headerFields = {{"Content-Length", " 3000000 "}};
  // The declared 3000000 bytes exceed the limit of 10, so the transfer is refused before a byte of
  // the body arrives.
  EXPECT_EQ(loader.didReceiveResponse(task, response), platform::ResponseDisposition::cancel);
  loader.didComplete(task, platform::urlError(platform::URLErrorCode::cancelled));
  EXPECT_EQ(std::get<ServiceError>(*run.result).localizedDescription(), "Response exceeds the 10-byte limit");

  // The same task can be registered again, because its completion removed the earlier state. This
  // time no failure was recorded, so the session's own error comes through.
  loader.registerTask(task, 10, [&](ServiceResult<BoundedResponse> result) { run.result = std::move(result); });
  loader.didComplete(task, platform::urlError(platform::URLErrorCode::timedOut));
  EXPECT_EQ(std::get<ServiceError>(*run.result).localizedDescription(), "The request timed out.");

  loader.registerTask(task, 10, [&](ServiceResult<BoundedResponse> result) { run.result = std::move(result); });
  loader.didComplete(task, std::nullopt);  // no response ever arrived
  EXPECT_EQ(std::get<ServiceError>(*run.result).localizedDescription(), "Invalid response from server");

  loader.registerTask(task, 10, [&](ServiceResult<BoundedResponse> result) { run.result = std::move(result); });
  response.headerFields = {{"Content-Length", "4"}};
  // The loader passes on a status other than 200 together with the body; judging it is left to the
  // caller.
  response.statusCode = 201;
  EXPECT_EQ(loader.didReceiveResponse(task, response), platform::ResponseDisposition::allow);
  loader.didReceiveData(task, platform::bytesFromString("abcd"));
  loader.didComplete(task, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<BoundedResponse>(*run.result));
  EXPECT_EQ(std::get<BoundedResponse>(*run.result).data, platform::bytesFromString("abcd"));
  EXPECT_EQ(std::get<BoundedResponse>(*run.result).response.statusCode, 201);
  // Four registrations and four completions leave nothing behind.
  EXPECT_EQ(loader.pendingTaskCount(), 0u);
}

TEST(BoundedResponseLoaderRules, RedirectsAreFollowedOnlyToHttps) {
  BoundedResponseLoader loader;
  ScriptedTask task(3);
  LoaderRun run;
  loader.registerTask(task, 10, [&](ServiceResult<BoundedResponse> result) { run.result = std::move(result); });
  platform::URLRequest proposed;
  // The upper-case scheme shows that the comparison with https ignores case.
  proposed.url = "HTTPS://cdn.example.com/next";
  EXPECT_TRUE(loader.willPerformRedirection(task, {}, proposed));
  EXPECT_EQ(task.cancels, 0);
  for (const char* target : {"http://cdn.example.com/next", "ftp://cdn.example.com/next", "not a url"}) {
    proposed.url = target;
    EXPECT_FALSE(loader.willPerformRedirection(task, {}, proposed)) << target;
  }
  // Each refused target cancels the task once more, and the accepted one did not.
  EXPECT_EQ(task.cancels, 3);
  loader.didComplete(task, platform::urlError(platform::URLErrorCode::cancelled));
  // A platform error this time, unlike the length failures: the recorded refusal replaces the
  // cancellation reported by the session.
  const platform::Error* error = std::get<ServiceError>(*run.result).platformError();
  ASSERT_TRUE(error);
  EXPECT_TRUE(platform::isURLError(*error, platform::URLErrorCode::appTransportSecurityRequiresSecureConnection));
}

TEST(NetworkServiceRules, ImageCheckReadsTheHeaderAndBoundsBothSides) {
  // 4096 is allowed on both sides at once. The next two images exceed it on one side each, so
  // checking just the width or just the height would let one of them pass.
  EXPECT_TRUE(NetworkService::isValidIconImageData(makeImage(4096, 4096)));
  EXPECT_FALSE(NetworkService::isValidIconImageData(makeImage(4097, 1)));
  EXPECT_FALSE(NetworkService::isValidIconImageData(makeImage(1, 4097)));
  EXPECT_TRUE(NetworkService::isValidIconImageData(makeImage(1, 1)));
  EXPECT_FALSE(NetworkService::isValidIconImageData(platform::bytesFromString("<html>not an image</html>")));
  EXPECT_FALSE(NetworkService::isValidIconImageData({}));
}

TEST(URLTexts, ParseResolveAndRemoveDotSegments) {
  using platform::URLComponents;
  const auto url = URLComponents::parse("https://u:p@Host.example:8443/a/b?q=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->user, "u");
  EXPECT_EQ(url->password, "p");
  // Parsing leaves the case of the host alone and keeps the port as text, so string() below can
  // give back the input exactly.
  EXPECT_EQ(url->host, "Host.example");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "f");
  EXPECT_EQ(url->string(), "https://u:p@Host.example:8443/a/b?q=1#f");
  // "%zz" is not a valid percent escape, and the next text holds raw bytes outside ASCII; both are
  // refused, not repaired.
  EXPECT_FALSE(URLComponents::parse("https://h/a%zz"));
  EXPECT_FALSE(URLComponents::parse("https://h/\xC3\xA9"));
  // "." vanishes, the first ".." takes away "c" and the second "b", which leaves "/a/g". At the
  // root, ".." has nothing to remove, and at the end it leaves the slash.
  EXPECT_EQ(platform::removeDotSegments("/a/b/c/./../../g"), "/a/g");
  EXPECT_EQ(platform::removeDotSegments("/../x"), "/x");
  EXPECT_EQ(platform::removeDotSegments("/a/b/.."), "/a/");
  // The trailing slash matters: "api" counts as a directory, so "../x" climbs out of it to "/x".
  // Without the slash, "api" would be the last segment and be replaced.
  const auto base = URLComponents::parse("https://h/api/");
  const auto resolved = platform::resolveReference(*base, *URLComponents::parse("../x?y"));
  EXPECT_EQ(resolved->string(), "https://h/x?y");
  // A reference starting with "//" brings its own host and takes just the scheme from the base.
  EXPECT_EQ(platform::resolveReference(*base, *URLComponents::parse("//other/p"))->string(), "https://other/p");
}

}  // namespace
}  // namespace quillet::catalog
