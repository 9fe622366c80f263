#include "systemicons/OverrideImages.h"

#include <gtest/gtest.h>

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
