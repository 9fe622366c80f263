#include "systemicons/support/OverrideImages.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/Crypto.h"
#include "platform/qt/ImageReader.h"
#include "systemicons/OverrideStoreSupport.h"

namespace quillet::systemicons {
namespace {

using namespace testing;
namespace S = SystemIconService;

TEST(OverrideImagesTest, AnyValidImageBecomesA512PixelPNG) {
  SystemIconsWorld world;
  for (auto [w, h] : {std::pair{1, 1}, std::pair{40, 300}, std::pair{1024, 1024}}) {
    writeBytes(world.base() / "in.png", pngBytes(w, h));
    for (const platform::Bytes& png : {*S::encodeOverrideImage((world.base() / "in.png").string()),
                                       S::loadOverridePNGData((world.base() / "in.png").string())}) {
      auto header = platform::readImageHeader(png);
      ASSERT_TRUE(header && header->pixelWidth && header->pixelHeight);
      EXPECT_EQ(*header->pixelWidth, 512);
      EXPECT_EQ(*header->pixelHeight, 512);
      EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    }
  }
}

TEST(OverrideImagesTest, AFileThatIsNoImageFailsWithTheLoadMessage) {
  SystemIconsWorld world;
  writeText(world.base() / "note.png", "not an image");
  for (const std::string& path : {(world.base() / "note.png").string(), (world.base() / "missing.png").string()}) {
    try {
      S::loadOverridePNGData(path);
      FAIL() << "no error";
    } catch (const platform::ErrorException& e) {
      EXPECT_EQ(e.error().domain, "orvex.Quillet.SystemIcons");
      EXPECT_EQ(e.error().code, 1);
      EXPECT_EQ(e.error().description, "The selected icon image could not be loaded.");
    }
    EXPECT_THROW(S::encodeOverrideImage(path), platform::ErrorException);
  }
}

// What no decoder may ever see as an image: a FIFO (opening it to read would wait for a writer for good), a device
// and a symbolic link (to a valid image). Each is refused at once with the load message. The call runs on a
// thread of its own with a deadline, so that a reader that blocks fails the test instead of hanging it; the FIFO is
// then opened for writing and closed, which lets the blocked reader go on and the thread end.
TEST(OverrideImagesTest, AFifoADeviceAndALinkAreRefusedAtOnceWithTheLoadMessage) {
  SystemIconsWorld world;
  writeBytes(world.base() / "real.png", pngBytes(8, 8));
  const auto fifo = world.base() / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = world.base() / "link.png";
  std::filesystem::create_symlink(world.base() / "real.png", link);
  const auto releaseFifo = [&] {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  };
  struct Case {
    std::string name, path;
  };
  for (const Case& c : {Case{"FIFO", fifo.string()}, Case{"device", "/dev/zero"}, Case{"link", link.string()}}) {
    using Call = std::function<void(const std::string&)>;
    for (const Call& call : {Call([](const std::string& p) { (void)S::encodeOverrideImage(p); }),
                             Call([](const std::string& p) { (void)S::loadOverridePNGData(p); })}) {
      auto outcome = std::make_shared<std::promise<std::string>>();
      auto answer = outcome->get_future();
      std::thread reader([outcome, call, path = c.path] {
        try {
          call(path);
          outcome->set_value("no error");
        } catch (const platform::ErrorException& e) {
          outcome->set_value(e.error().domain + " " + std::to_string(e.error().code) + " " + e.error().description);
        } catch (...) {
          outcome->set_value("another exception");
        }
      });
      const bool answered = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
      if (!answered) {
        ADD_FAILURE() << c.name << ": the read blocked";
        // Unblock a reader waiting for a FIFO writer; keep trying until the thread has given up.
        while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) releaseFifo();
      }
      reader.join();
      EXPECT_EQ(answer.get(), "orvex.Quillet.SystemIcons 1 The selected icon image could not be loaded.") << c.name;
    }
  }
  // The image the link names is fine when named itself.
  EXPECT_TRUE(S::encodeOverrideImage((world.base() / "real.png").string()).has_value());
}

TEST(OverrideImagesTest, RecoveryCandidatesPutTheSavedImageFirstOnceAndStopAt24) {
  auto list = S::legacyRecoveryCandidates(std::string("/s/dir/saved.png"),
                                          {"/s/other.png", "/s/dir/./../dir/saved.png", "/s/other.png", "/s/third.png"});
  EXPECT_EQ(list, (std::vector<SystemIconLegacyRecoveryCandidate>{
                      {"/s/dir/saved.png", false}, {"/s/other.png", true}, {"/s/third.png", true}}));

  std::vector<std::string> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back("/img/" + std::to_string(i) + ".png");
  auto without = S::legacyRecoveryCandidates(std::nullopt, thirty);
  ASSERT_EQ(without.size(), 24u);
  EXPECT_EQ(without.front().imageURL, "/img/0.png");
  EXPECT_EQ(without.back().imageURL, "/img/23.png");
  auto with = S::legacyRecoveryCandidates(std::string("/saved.png"), thirty);
  ASSERT_EQ(with.size(), 24u);
  EXPECT_EQ(with.front(), (SystemIconLegacyRecoveryCandidate{"/saved.png", false}));
  EXPECT_EQ(with.back().imageURL, "/img/22.png");
}

TEST(OverrideImagesTest, GenericCacheKeysHashThePrefixedIdentifier) {
  EXPECT_EQ(S::genericIconCacheKey(""), commandOutput("printf %s 'generic-icon-cache-v1:' | sha256sum | cut -c1-64"));
  EXPECT_EQ(S::genericIconCacheKey("public.plain-text"),
            commandOutput("printf %s 'generic-icon-cache-v1:public.plain-text' | sha256sum | cut -c1-64"));
  EXPECT_NE(S::genericIconCacheKey("public.PNG"), S::genericIconCacheKey("public.png"));
}

}  // namespace
}  // namespace quillet::systemicons
