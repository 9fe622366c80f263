// Files that reach the panel from outside, without widgets: the dropped-item conversion (file URLs only), the
// image type test, the drop's provider choice and silent failures, and the theme file read with its 1 MiB
// bound, its refusal of links, folders and pipes (without blocking), and its decoding errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QMimeData>

#include "library/LibraryRecords.h"
#include "platform/Dispatch.h"
#include "ui/LibraryPanelTestSupport.h"
#include "ui/model/LibraryImport.h"

namespace quillet::ui {
namespace {

namespace fs = std::filesystem;
using testing::writeText;

// Each row feeds one alternative of the dropped item to the conversion: nothing, a parsed URL, raw
// bytes, text, or an unsupported object. The expected path is the decoded one, so a%20b.png comes
// out as "a b.png". An empty host and localhost both count as this machine, while any other host
// is refused even with the file scheme.
TEST(LibraryImportRules, OnlyFileURLsComeOutOfADroppedItem) {
  const struct {
    DroppedItem item;
    std::optional<fs::path> url;
    const char* why;
  } cases[] = {
      {std::monostate{}, std::nullopt, "no item"},
      {QUrl(QStringLiteral("file:///tmp/a%20b.png")), fs::path("/tmp/a b.png"), "a file URL"},
      {QUrl(QStringLiteral("file://localhost/tmp/x.png")), fs::path("/tmp/x.png"), "a file URL on localhost"},
      {QUrl(QStringLiteral("https://example.com/x.png")), std::nullopt, "a web URL"},
      {QUrl(QStringLiteral("ftp://example.com/x.png")), std::nullopt, "another scheme"},
      {QUrl(QStringLiteral("file://server/share/x.png")), std::nullopt, "a file URL on another host"},
      {QByteArray("file:///tmp/y.icns"), fs::path("/tmp/y.icns"), "the bytes of a file URL"},
      {QByteArray("https://example.com/y.png"), std::nullopt, "the bytes of a web URL"},
      {QByteArray("\x01\x02 not a url"), std::nullopt, "bytes that form no URL"},
      {QString(QStringLiteral("file:///tmp/z.png")), fs::path("/tmp/z.png"), "a text holding a file URL"},
      {QString(QStringLiteral("http://[::1")), std::nullopt, "a text that does not parse"},
      {QString(QStringLiteral("/tmp/plain/path.png")), std::nullopt, "a bare path is not a URL"},
      {UnsupportedDroppedObject{}, std::nullopt, "another kind of object"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failing one, and the reason
  // printed with it tells which row that was.
  for (const auto& c : cases) EXPECT_EQ(fileURLFromDroppedItem(c.item), c.url) << c.why;
}

// The comparison ignores case, and a name without a usable extension is refused whether the dot is
// absent ("noextension") or nothing follows it ("a."). An unknown extension such as zzqx gives
// false rather than an error.
TEST(LibraryImportRules, ImagesAndIconImagesAreSupportedByExtension) {
  const struct {
    const char* name;
    bool supported;
  } cases[] = {{"a.png", true},  {"a.PNG", true},   {"a.jpeg", true},   {"a.icns", true},   {"a.tiff", true},
               {"a.txt", false}, {"a.json", false}, {"noextension", false}, {"a.zzqx", false}, {"a.", false}};
  // The test creates none of these files, so the answer has to come from the name alone.
  for (const auto& c : cases) EXPECT_EQ(isSupportedImageFile(c.name), c.supported) << c.name;
  EXPECT_TRUE(isThemeFile("theme.JSON"));
  EXPECT_TRUE(isThemeFile("theme.json"));
  // Only the last extension decides: theme.json.png ends in png and so is not a theme file.
  EXPECT_FALSE(isThemeFile("theme.json.png"));
}

// Two records tell the stages of a drop apart: loads shows which providers were asked for data,
// delivered shows which paths came through to the import. A test can therefore see a drop that was
// accepted and loaded but delivered nothing.
class LibraryImportDrops : public ::testing::Test {
 protected:
  // A provider that offers the types and answers its load with the item (synchronously, as a test double).
  DropItemProvider provider(std::vector<std::string> types, DroppedItem item, std::optional<platform::Error> error = {}) {
    DropItemProvider p;
    p.typeIdentifiers = std::move(types);
    // The item and the error are captured by value because the parameters of provider() are gone
    // by the time the load runs. The captured this means that a provider must not be used after
    // its fixture.
    p.loadItem = [this, item, error](const std::string& type,
                                     std::function<void(DroppedItem, std::optional<platform::Error>)> done) {
      loads.push_back(type);
      // Both values are passed on together, which lets a case pair a perfectly good file URL with
      // a load error.
      done(item, error);
    };
    return p;
  }
  // Returns the handler's immediate answer, which says only that the drop was accepted. What
  // became of the item is read from delivered afterwards.
  bool drop(const std::vector<DropItemProvider>& providers) {
    const bool accepted =
        handleIconDrop(providers, [this](fs::path url) { delivered.push_back(std::move(url)); }, executor);
    // Deliveries are posted to the executor, so without this drain delivered would still be empty
    // when the caller checks it. One drain is enough here because the test providers answer inside
    // the load call.
    executor.runPending();
    return accepted;
  }

  platform::ManualMainExecutor executor;
  std::vector<std::string> loads;
  std::vector<fs::path> delivered;
};

// The first provider holds text that spells a valid file URL, yet it is passed over because its
// type identifier is not the file URL one. The choice is made by declared type, before any data is
// loaded.
TEST_F(LibraryImportDrops, TheFirstFileURLProviderIsLoadedAndTheRestAreNotLookedAt) {
  const bool accepted = drop({provider({"public.utf8-plain-text"}, QString("file:///tmp/t.png")),
                              provider({kFileURLTypeIdentifier}, QUrl(QStringLiteral("file:///tmp/first.png"))),
                              provider({kFileURLTypeIdentifier}, QUrl(QStringLiteral("file:///tmp/second.png")))});
  EXPECT_TRUE(accepted);
  // Exactly one entry proves both that the text provider was skipped and that the second file URL
  // was never requested.
  EXPECT_EQ(loads, std::vector<std::string>{kFileURLTypeIdentifier});
  EXPECT_EQ(delivered, std::vector<fs::path>{"/tmp/first.png"});
}

// Acceptance depends only on whether a file URL provider is present. The rows below all offer one,
// so each drop returns true, and the only sign of a failure is that no path is delivered.
TEST_F(LibraryImportDrops, FailuresAfterAcceptanceAreSilentAndADropWithoutFileURLsIsRefused) {
  EXPECT_FALSE(drop({provider({"public.utf8-plain-text"}, QString("x"))}));
  EXPECT_FALSE(drop({}));
  // The load error row carries an image URL that would otherwise be delivered, so only the error
  // can be what stops it.
  const struct {
    DroppedItem item;
    std::optional<platform::Error> error;
    const char* why;
  } cases[] = {{QUrl(QStringLiteral("https://example.com/x.png")), std::nullopt, "a web URL never reaches the import"},
               {QUrl(QStringLiteral("file:///tmp/notes.txt")), std::nullopt, "a plain-text file"},
               {QUrl(QStringLiteral("file:///tmp/none")), std::nullopt, "no extension"},
               {QUrl(QStringLiteral("file:///tmp/x.png")), platform::Error{"d", 1, {}, "load failed"}, "a load error"},
               {std::monostate{}, std::nullopt, "an empty load"}};
  // delivered is not cleared between rows, so each check also covers the rows before it.
  for (const auto& c : cases) {
    EXPECT_TRUE(drop({provider({kFileURLTypeIdentifier}, c.item, c.error)})) << c.why;
    EXPECT_TRUE(delivered.empty()) << c.why;
  }
  EXPECT_TRUE(drop({provider({kFileURLTypeIdentifier}, QUrl(QStringLiteral("file:///tmp/theme.json")))}));
  EXPECT_EQ(delivered, std::vector<fs::path>{"/tmp/theme.json"}) << "a theme file goes on to the theme import";
}

// Here the providers come from real drop data instead of the fixture's test double, so the load is
// asynchronous and the test has to wait for it.
TEST_F(LibraryImportDrops, TheURLsOfDroppedDataBecomeFileURLProvidersLoadedOffTheMainThread) {
  QMimeData data;
  data.setUrls({QUrl(QStringLiteral("https://example.com/web.png")), QUrl::fromLocalFile("/tmp/local.png")});
  const std::vector<DropItemProvider> providers = dropItemProviders(data);
  // Both URLs become providers, the web one included, since filtering happens after the load. The
  // assertion stops the test before providers[1] is read from a shorter list.
  ASSERT_EQ(providers.size(), 2u);
  // Only the first is looked at: a web URL, which is accepted and then ends silently.
  EXPECT_TRUE(handleIconDrop(providers, [this](fs::path url) { delivered.push_back(url); }, executor));
  // The load completes on a background queue and posts nothing for a web URL; a file URL is posted.
  EXPECT_TRUE(handleIconDrop({providers[1]}, [this](fs::path url) { delivered.push_back(url); }, executor));
  // Pumps the executor until the posted path arrives, with twenty seconds as the limit. A single
  // runPending could come too early, before the background load has posted anything.
  ASSERT_TRUE(executor.runUntil([this] { return !delivered.empty(); }, std::chrono::seconds(20)));
  executor.runPending();
  EXPECT_EQ(delivered, std::vector<fs::path>{"/tmp/local.png"});
  QMimeData text;
  // Plain text that spells a file URL is not a URL list, so it yields no provider at all.
  text.setText(QStringLiteral("file:///tmp/x.png"));
  EXPECT_TRUE(dropItemProviders(text).empty());
}

// ---- theme files ----

class LibraryImportFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part of the name keeps runs apart, so files left by one run cannot affect
    // another.
    dir = fs::temp_directory_path() / ("quillet-import-" + rules::UUID::random().string());
    fs::create_directories(dir);
  }
  void TearDown() override {
    // The error_code overload reports failure without throwing, so a cleanup problem cannot end
    // the test with an exception.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // Fills the file with spaces, which is no valid theme. That is enough here because readThemeFile
  // returns bytes and leaves decoding to decodeThemeFile.
  fs::path fileOfSize(const std::string& name, std::size_t size) {
    const fs::path path = dir / name;
    writeText(path, std::string(size, ' '));
    return path;
  }
  // Runs the body and turns whatever it throws into the message a user would see. A body that
  // returns normally gives "no failure", which matches none of the expected messages, so a missing
  // exception fails the comparison.
  static std::string failure(const std::function<void()>& body) {
    try {
      body();
    } catch (...) {
      return themeImportFailureMessage(std::current_exception());
    }
    return "no failure";
  }
  fs::path dir;
};

TEST_F(LibraryImportFiles, AThemeFileOfExactlyOneMebibyteIsReadAndOneByteMoreIsRefusedBeforeReading) {
  // 1'048'576 is 1024 × 1024, and the bound is inclusive: this size is read whole, while 1'048'577
  // is refused below. An empty file is also read without complaint, and it is decoding that
  // rejects empty content.
  EXPECT_EQ(readThemeFile(fileOfSize("exact.json", 1'048'576)).size(), 1'048'576u);
  EXPECT_EQ(readThemeFile(fileOfSize("empty.json", 0)).size(), 0u);
  const std::string tooLarge = "This theme is too large. Import up to 512 icons and 256 MB at a time.";
  EXPECT_EQ(failure([&] { readThemeFile(fileOfSize("over.json", 1'048'577)); }), tooLarge);
  try {
    // Relies on over.json, left in the folder by the check above, and looks at the error's kind
    // this time instead of its message.
    readThemeFile(dir / "over.json");
    FAIL() << "read a file over the bound";
  } catch (const library::LocalLibraryError& error) {
    EXPECT_EQ(error.kind(), library::LocalLibraryError::Kind::tooLarge);
  }
}

// Each refusal must carry the POSIX code that belongs to its cause. The link is refused with ELOOP
// even though its target is an ordinary ten-byte file that could be read.
TEST_F(LibraryImportFiles, LinksFoldersPipesAndMissingFilesAreRefusedWithTheirFileErrors) {
  const fs::path target = fileOfSize("real.json", 10);
  fs::create_symlink(target, dir / "link.json");
  fs::create_directory(dir / "folder.json");
  // Nothing ever opens this pipe for writing, so a plain blocking open for reading would hang the
  // test here instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  const struct {
    const char* name;
    int code;
  } cases[] = {{"link.json", ELOOP}, {"folder.json", EINVAL}, {"pipe.json", EINVAL}, {"missing.json", ENOENT}};
  for (const auto& c : cases) {
    try {
      readThemeFile(dir / c.name);
      // Records the failure and goes on to the next name, so one file that is wrongly read does
      // not hide the others.
      ADD_FAILURE() << c.name << " was read";
    } catch (const platform::ErrorException& error) {
      EXPECT_TRUE(platform::isPosixError(error.error(), c.code)) << c.name << ": " << error.error().code;
      // The expected text is taken from strerror at run time, so the check holds whatever wording
      // the system uses.
      EXPECT_EQ(error.error().description, std::string(std::strerror(c.code))) << c.name;
    }
  }
}

TEST_F(LibraryImportFiles, ThemeFilesDecodeOrFailWithTheFormatError) {
  const std::string valid =
      R"({"name":"Pastel","entries":[{"bundleIdentifier":"com.example.A","name":"A","imagePath":"a.png"}]})";
  const library::LocalThemeImport request = decodeThemeFile(platform::byteView(valid));
  EXPECT_EQ(request.name, "Pastel");
  ASSERT_EQ(request.entries.size(), 1u);
  EXPECT_EQ(request.entries[0].imagePath, "a.png");
  // The inputs fail at different depths: no content, cut-off JSON, a list where an object belongs,
  // a name of the wrong type, and a missing name. All must end in the same message.
  for (const char* bad : {"", "{", "[]", R"({"name":3,"entries":[]})", R"({"entries":[]})"}) {
    EXPECT_EQ(failure([&] { decodeThemeFile(platform::byteView(bad)); }),
              "The data couldn’t be read because it isn’t in the correct format.")
        << bad;
  }
  // Drops the folder and only the last extension, so the inner ".large" stays part of the icon's
  // name.
  EXPECT_EQ(importedIconName("/x/Sun Rise.large.png"), "Sun Rise.large");
}

}  // namespace
}  // namespace quillet::ui
