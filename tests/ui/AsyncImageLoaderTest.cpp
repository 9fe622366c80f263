// AsyncImageView's load against a scripted catalog client: the pixel budget, the three failure symbols, a
// cancellation that reaches the network task in either order, and stale results dropped.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <atomic>
#include <deque>

#include "catalog/NetworkService.h"
#include "platform/Dispatch.h"
#include "platform/url/URLSession.h"
#include "ui/BrowserTestCatalog.h"
#include "ui/model/AsyncImageLoader.h"
#include "ui/model/ImageProvider.h"

namespace quillet::ui {
namespace {

using catalog::NetworkError;
using catalog::ServiceError;
using catalog::ServiceResult;

// Counts cancel calls instead of recording a flag, so a test can demand exactly one. Every
// instance reports identifier 1, so tests tell tasks apart by their position in the catalog's
// request list.
class FakeTask final : public platform::URLSessionTask {
 public:
  std::uint64_t taskIdentifier() const override { return 1; }
  void resume() override {}
  void cancel() override { ++cancelled; }
  const platform::URLRequest& originalRequest() const override { return request_; }
  std::atomic<int> cancelled{0};

 private:
  platform::URLRequest request_;
};

// Answers each download when the test says so; the completion is posted to the main executor as the real client does.
class ScriptedCatalog final : public testing::ImageOnlyCatalog {
 public:
  explicit ScriptedCatalog(platform::MainExecutor& main) : main_(main) {}
  using catalog::CatalogService::downloadIcon;
  // Records the request and returns its task without answering, so a load stays pending until the
  // test calls answer(). The entry is stored before the hook below runs, which lets a test still
  // find the task when the load is cancelled in the middle of this call.
  std::shared_ptr<platform::URLSessionTask> downloadIcon(const std::string& reference,
                                                         catalog::IconDownloadCachePolicy policy,
                                                         catalog::ServiceCompletion<platform::Bytes> completion) override {
    EXPECT_EQ(policy, catalog::IconDownloadCachePolicy::useCache);
    requests.push_back({reference, std::move(completion), std::make_shared<FakeTask>()});
    // The caller has not received the task yet, so a cancel made here can only be remembered and
    // must take effect once the task is handed over. The hook must not start another download, or
    // back() below would return that download's task.
    if (cancelWhileStarting) cancelWhileStarting();
    return requests.back().task;
  }
  // Copies the completion into the posted closure, so a later push_back that moves the vector's
  // storage can't invalidate it. The entry stays in the list, which is why the same index can be
  // answered twice. Nothing reaches the loader until the test runs the main executor.
  void answer(std::size_t index, ServiceResult<platform::Bytes> result) {
    auto completion = requests.at(index).completion;
    main_.post([completion, result] { completion(result); });
  }
  struct Request {
    std::string reference;
    catalog::ServiceCompletion<platform::Bytes> completion;
    std::shared_ptr<FakeTask> task;
  };
  std::vector<Request> requests;
  std::function<void()> cancelWhileStarting;

 private:
  platform::MainExecutor& main_;
};

platform::Bytes png(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(Qt::magenta);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return platform::Bytes(bytes.begin(), bytes.end());
}

class AsyncImageLoading : public ::testing::Test {
 protected:
  // The loader gets pointers to the fixture's catalog and decoder, so it must not outlive the
  // fixture; each test keeps its loader local. The scale is passed as a function, 2 unless a case
  // asks for another value.
  AsyncImageLoader::Options options(double scale = 2) {
    return {&catalog_, &decoder_, [scale] { return scale; }};
  }
  bool settle(AsyncImageLoader& loader) {
    return main_->runUntil([&] { return !loader.isLoading(); }, std::chrono::seconds(20));
  }
  // The real client ends every request it started, a cancelled one with the URL layer's "cancelled": what a
  // test left unanswered ends that way here (an answered request ignores a second answer).
  void TearDown() override {
    // Runs after the test body, when its local loaders are already destroyed, so these completions
    // also exercise answers that arrive with no loader left.
    for (std::size_t index = 0; index < catalog_.requests.size(); ++index) {
      catalog_.answer(index, ServiceError(platform::urlError(platform::URLErrorCode::cancelled)));
    }
    main_->runPending();
  }
  // Must stay declared before the catalog and the decoder: both are built from it, and reverse
  // destruction keeps it alive until they are gone.
  std::shared_ptr<platform::ManualMainExecutor> main_ = std::make_shared<platform::ManualMainExecutor>();
  ScriptedCatalog catalog_{*main_};
  ThumbnailImageDecoder decoder_{main_.get()};
};

TEST_F(AsyncImageLoading, BudgetIsSizeTimesScaleAndTheDecoderCapsIt) {
  struct Case {
    double points, scale;
    int requested;
    QSize shown;
  };
  // The source is 1024 pixels wide, larger than any budget here, so the shown size comes from the
  // budget or the cap. 52 points at scale 2 ask for 104; 384 at 2 ask for 768 but show 512, the
  // decoder's cap; 0.2 at 1 is raised to 1 pixel instead of falling to 0.
  for (const Case c : {Case{52, 2, 104, QSize(104, 104)}, Case{384, 2, 768, QSize(512, 512)},
                       Case{64, 1, 64, QSize(64, 64)}, Case{0.2, 1, 1, QSize(1, 1)}}) {
    AsyncImageLoader loader(c.points, options(c.scale));
    loader.load("/icons/1/thumbnail");
    EXPECT_TRUE(loader.isLoading());
    // The catalog collects requests across all cases, so the last entry is the one this loader
    // just made.
    catalog_.answer(catalog_.requests.size() - 1, png(1024, 1024));
    ASSERT_TRUE(settle(loader));
    EXPECT_EQ(loader.requestedPixelSize(), c.requested);
    EXPECT_EQ(loader.image().size(), c.shown);
    EXPECT_FALSE(loader.errorType());
  }
  EXPECT_EQ(catalog_.requests.front().reference, "/icons/1/thumbnail");
}

TEST_F(AsyncImageLoading, FailuresChooseTheirPlaceholder) {
  struct Case {
    const char* what;
    ServiceResult<platform::Bytes> result;
    ImageLoadError expected;
  };
  // The first five results fail in the download. The last one is a successful download whose two
  // bytes can't be decoded, so its error arises one stage later and must still end the load as
  // other.
  const Case cases[] = {
      {"404", ServiceError(NetworkError::notFound("https://c/x")), ImageLoadError::notFound},
      {"500", ServiceError(NetworkError::serverError(500, "https://c/x")), ImageLoadError::serverError},
      {"not an image type", ServiceError(NetworkError::invalidContentType("text/html")), ImageLoadError::other},
      {"invalid path", ServiceError(NetworkError::of(NetworkError::Kind::invalidURL)), ImageLoadError::other},
      {"transport", ServiceError(platform::urlError(platform::URLErrorCode::timedOut)), ImageLoadError::other},
      {"bytes that decode to nothing", platform::Bytes{'n', 'o'}, ImageLoadError::other},
  };
  for (const Case& c : cases) {
    AsyncImageLoader loader(52, options());
    // The scripted catalog never opens the reference, so only the scripted result decides the
    // outcome.
    loader.load("file:///etc/passwd");
    catalog_.answer(catalog_.requests.size() - 1, c.result);
    ASSERT_TRUE(settle(loader)) << c.what;
    EXPECT_EQ(loader.errorType(), c.expected) << c.what;
    EXPECT_TRUE(loader.image().isNull()) << c.what;
  }
  EXPECT_STREQ(imagePlaceholder(ImageLoadError::notFound).symbol, "exclamationmark.triangle");
  EXPECT_STREQ(imagePlaceholder(ImageLoadError::serverError).symbol, "xmark.circle");
  EXPECT_STREQ(imagePlaceholder(ImageLoadError::other).symbol, "photo");
  EXPECT_STREQ(imagePlaceholder(std::nullopt).symbol, "photo");
  EXPECT_EQ(imagePlaceholder(ImageLoadError::notFound).color, QColor(255, 149, 0));
}

TEST_F(AsyncImageLoading, ANewPathCancelsTheRunningDownloadAndItsLateAnswerChangesNothing) {
  AsyncImageLoader loader(52, options());
  loader.load("/a");
  catalog_.answer(0, png(10, 10));
  ASSERT_TRUE(settle(loader));
  EXPECT_FALSE(loader.image().isNull());

  loader.load("/b");  // clears the old image at once
  EXPECT_TRUE(loader.image().isNull());
  EXPECT_TRUE(loader.isLoading());
  loader.load("/c");
  EXPECT_EQ(catalog_.requests[1].task->cancelled, 1);
  // Requests 0, 1 and 2 belong to /a, /b and /c. If this answer for /b were applied, loading would
  // end with an error while /c is still running.
  catalog_.answer(1, ServiceError(platform::urlError(platform::URLErrorCode::cancelled)));
  main_->runPending();
  EXPECT_TRUE(loader.isLoading());
  EXPECT_FALSE(loader.errorType());
  catalog_.answer(2, ServiceError(NetworkError::notFound("/c")));
  ASSERT_TRUE(settle(loader));
  EXPECT_EQ(loader.errorType(), ImageLoadError::notFound);
}

TEST_F(AsyncImageLoading, ADisappearingViewCancelsItsTaskAndKeepsItsState) {
  // Declared outside the loader's block because the connected lambda holds it by reference and it
  // is read after the loader is gone.
  int changes = 0;
  {
    AsyncImageLoader loader(52, options());
    QObject::connect(&loader, &AsyncImageLoader::changed, [&] { ++changes; });
    loader.load("/a");
    loader.cancel();
    EXPECT_EQ(catalog_.requests[0].task->cancelled, 1);
    catalog_.answer(0, png(10, 10));  // arrives anyway: dropped
    main_->runPending();
    // Cancelling doesn't finish the load: the loader stays in its loading state, and the dropped
    // image neither ends it nor emits changed.
    EXPECT_TRUE(loader.isLoading());
    EXPECT_TRUE(loader.image().isNull());
    loader.load("/b");
  }
  // The loader is gone while its download runs; the answer must not touch it.
  catalog_.answer(1, png(10, 10));
  main_->runPending();
  // load("/a") and load("/b") emit once each; the cancel, the dropped answer and the loader's
  // destruction add nothing.
  EXPECT_EQ(changes, 2);  // the two starts only
}

TEST_F(AsyncImageLoading, CancellationBeforeTheTaskIsHandedOverStillCancelsIt) {
  DownloadCancellationBox box;
  // With no task stored yet, the box has to remember the cancel and apply it as soon as setTask
  // supplies one.
  box.cancel();
  auto task = std::make_shared<FakeTask>();
  box.setTask(task);
  EXPECT_EQ(task->cancelled, 1);

  DownloadCancellationBox later;
  auto stored = std::make_shared<FakeTask>();
  later.setTask(stored);
  EXPECT_EQ(stored->cancelled, 0);
  later.cancel();
  EXPECT_EQ(stored->cancelled, 1);

  // Through the loader: the stop arrives while the catalog call is still starting its task.
  AsyncImageLoader loader(52, options());
  // The hook keeps a reference to this local loader, so no download may start after the test body
  // ends; TearDown only answers existing requests.
  catalog_.cancelWhileStarting = [&] { loader.cancel(); };
  loader.load("/a");
  EXPECT_EQ(catalog_.requests[0].task->cancelled, 1);
}

}  // namespace
}  // namespace quillet::ui
