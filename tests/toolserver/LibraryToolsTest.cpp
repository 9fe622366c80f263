// The library tools in the application: the dispatcher's checks, the three reading tools and the two imports,
// over a real icon library on temporary folders, a catalog store over a scripted catalog service and
// application bundles made on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <filesystem>
#include <set>
#include <thread>
#include <fstream>

#include <QByteArray>
#include <QImage>

#include "ToolServerTestSupport.h"
#include "catalog/Handoff.h"
#include "catalog/MarketplaceStore.h"
#include "catalog/NetworkService.h"
#include "library/IconStorage.h"
#include "library/LibraryPersistence.h"
#include "platform/Json.h"
#include "platform/UserDefaults.h"
#include "support/FlockHolder.h"
#include "support/LibraryCompletions.h"
#include "support/TempDir.h"
#include "toolserver/QuilletLibraryTools.h"
#include "toolserver/ToolDefinitions.h"

namespace quillet::toolserver {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using nlohmann::json;

// The catalog: a fixed theme list (or a failure) and fixed assignments, answered later on the main executor.
class ScriptedCatalog final : public catalog::CatalogService {
 public:
  // Completions are posted to this executor and not run inside the fetch, so a caller gets no
  // answer until the queue is drained. In the fixture that happens while `call` waits in runUntil,
  // or in TearDown.
  explicit ScriptedCatalog(platform::MainExecutor& main) : main_(main) {}
  void fetchThemes(catalog::ServiceCompletion<std::vector<library::RemoteTheme>> completion) override {
    // Counted before the failure switch is read, so a request that will fail still shows up. Tests
    // use the count to tell whether a tool went to the catalog at all.
    ++themeRequests;
    if (failThemes) {
      main_.post([completion] { completion(catalog::ServiceError(catalog::NetworkError::of(catalog::NetworkError::Kind::invalidResponse))); });
    } else {
      // The init capture copies the list when the request arrives. A test that changes `themes`
      // afterwards does not alter a reply already queued, and the posted work does not reach back
      // into this object.
      main_.post([completion, themes = themes] { completion(themes); });
    }
  }
  void fetchIcons(std::int64_t, catalog::ServiceCompletion<std::vector<library::RemoteIcon>> completion) override {
    main_.post([completion] { completion(std::vector<library::RemoteIcon>{}); });
  }
  // Builds one assignment for each entry of `assignmentTargets`, in that order, with the target
  // doubling as its label and the requested theme's ID stamped on the data and on every record.
  // With no targets set, the reply is a success with an empty list.
  void fetchAssignments(std::int64_t themeID, bool,
                        catalog::ServiceCompletion<catalog::ThemeAssignmentsData> completion) override {
    catalog::ThemeAssignmentsData data;
    data.themeId = themeID;
    for (const auto& target : assignmentTargets) {
      catalog::RemoteThemeAssignment assignment;
      assignment.targetValue = target;
      assignment.label = target;
      assignment.themeId = themeID;
      data.assignments.push_back(assignment);
    }
    main_.post([completion, data] { completion(data); });
  }
  // Neither starts a download nor calls the completion, so code that waited for one would not be
  // answered. Tests needing catalog pictures put local files in `catalogReferences_`, which the
  // fixture's `prepare` returns.
  std::shared_ptr<platform::URLSessionTask> downloadIcon(const std::string&, catalog::IconDownloadCachePolicy,
                                                         catalog::ServiceCompletion<platform::Bytes>) override {
    return nullptr;
  }

  std::vector<library::RemoteTheme> themes;
  bool failThemes = false;
  int themeRequests = 0;
  std::vector<std::string> assignmentTargets;

 private:
  // Held by reference, so the executor has to outlive the catalog. The fixture declares
  // `executor_` ahead of `catalog_` for that: members are destroyed in reverse order.
  platform::MainExecutor& main_;
};

library::RemoteTheme remoteTheme(std::int64_t id, std::string name, std::int64_t count) {
  library::RemoteTheme theme;
  theme.id = id;
  theme.name = std::move(name);
  theme.iconCount = count;
  return theme;
}

// Makes the smallest bundle the tests need: an Info.plist and placeholder resources. A nullopt
// argument leaves its key out of the plist altogether, which differs from an empty value. Text
// goes into the XML unescaped, so identifiers and icon names must not contain characters such as &
// or <.
void writeBundle(const fs::path& bundle, const std::optional<std::string>& identifier,
                 const std::optional<std::string>& iconFile, const std::vector<std::string>& resources = {}) {
  // The folders come first because an ofstream does not create missing parents; without them the
  // plist and the resources would silently not be written.
  fs::create_directories(bundle / "Contents" / "Resources");
  std::ofstream plist(bundle / "Contents" / "Info.plist");
  plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  if (identifier) plist << "<key>CFBundleIdentifier</key><string>" << *identifier << "</string>";
  if (iconFile) plist << "<key>CFBundleIconFile</key><string>" << *iconFile << "</string>";
  plist << "</dict></plist>\n";
  // Each temporary stream closes at the end of its statement, so the file is complete before the
  // next one starts. The content is four letters and no picture: these tests look at whether the
  // icon file exists and where, not at its pixels.
  for (const auto& name : resources) std::ofstream(bundle / "Contents" / "Resources" / name) << "icns";
}

class LibraryTools : public ::testing::Test {
 protected:
  // The library's folders under the test's root, with no background maintenance.
  library::IconStorage::Options storageOptions() const {
    library::IconStorage::Options options;
    options.customIconsDirectory = root_.path() / "IconAssets";
    options.libraryDirectory = root_.path() / "IconLibrary";
    // The list of legacy folders is given explicitly as empty, so the options name no folder
    // outside the test's root.
    options.legacyAssetDirectories = std::vector<fs::path>{};
    options.startsBackgroundMaintenance = false;
    options.applicationSupportDirectory = root_.path() / "Support";
    options.homeDirectory = root_.path() / "home";
    return options;
  }
  // The order follows the dependencies. The storage takes the defaults, the catalog takes the
  // executor and the marketplace takes the catalog; `makeTools` then dereferences the marketplace
  // and the executor, so it has to come last.
  void SetUp() override {
    platform::MainExecutor::setShared(executor_);
    defaults_ = std::make_unique<platform::UserDefaults>("orvex.Quillet", root_.path() / "Preferences");
    storage_ = std::make_shared<library::IconStorage>(storageOptions(), *defaults_);
    catalog_ = std::make_shared<ScriptedCatalog>(*executor_);
    marketplace_ = std::make_unique<catalog::MarketplaceStore>(catalog_, std::vector<double>{}, false, nullptr,
                                                               executor_.get());
    // The installed applications.
    writeBundle(apps() / "Notes.app", "com.example.notes", "AppIcon", {"AppIcon.icns"});
    // The plist names the icon with its extension, and a file with a doubled extension lies beside
    // it. Listing must take compass.icns as named; code that appended ".icns" first would pick
    // compass.icns.icns instead.
    writeBundle(apps() / "Safari.app", "com.apple.Safari", "compass.icns", {"compass.icns", "compass.icns.icns"});
    // Has a plist but no bundle identifier, so it yields no application record and is absent from
    // the listings.
    writeBundle(apps() / "Broken.app", std::nullopt, std::nullopt);
    // Counted from Reach.app/Contents/Resources, three steps up lead to the Applications folder,
    // so the name resolves to the icon of Notes.app, a file that exists. A check for existence
    // alone would accept it; the record is expected without an iconPath because the file lies
    // outside the bundle.
    writeBundle(apps() / "Reach.app", "com.example.reach", "../../../Notes.app/Contents/Resources/AppIcon.icns");
    // Resolves to the bundle's own Contents folder, which exists and is inside the bundle but is a
    // directory. This record too is expected without an iconPath.
    writeBundle(apps() / "Dots.app", "com.example.dots", "..");
    writeBundle(apps() / "Plain.app", "com.example.plain", std::nullopt);
    // The scan reports seven bundles in this order. Missing.app is never written to disk and
    // Broken.app has no identifier, which leaves the five records the listing tests expect, in the
    // same order.
    scanOrder_ = {"Notes.app", "Safari.app", "Broken.app", "Reach.app", "Dots.app", "Plain.app", "Missing.app"};
    makeTools(nullptr);
  }

  // After the last tool call nothing else drains the executor. Twenty rounds of 5 ms give
  // background work at least 100 ms to post its results, and each round runs what has arrived
  // while the storage, the marketplace and the folders still exist.
  void TearDown() override {
    // Background saves hand their results back before the folders go away.
    for (int round = 0; round < 20; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      executor_->runPending();
    }
  }

  // Builds the tools over the fixture's current objects. A test that replaces `storage_` calls
  // this again so that the tools get the new one. The callbacks capture `this` and write into the
  // fixture's records, so the tools must not outlive the fixture. With a null `loadCatalog` the
  // theme list comes through the marketplace.
  void makeTools(QuilletLibraryTools::LoadCatalog loadCatalog) {
    tools_ = std::make_unique<QuilletLibraryTools>(
        storage_, [this](std::optional<std::int64_t> id) { published_.push_back(id); },
        [this](library::RemoteTheme theme, bool previewOnly) { return prepare(std::move(theme), previewOnly); },
        *marketplace_, std::move(loadCatalog),
        [this](std::function<void(std::vector<std::string>)> completion) {
          // Counts scans so that a test can show that list_apps keeps no earlier answer, and that
          // refused calls do not reach the scanner.
          ++scans_;
          std::vector<std::string> bundles;
          // Completes before returning, with full paths in the order of `scanOrder_`. Names
          // without a bundle on disk are passed on as they are, so it falls to the tools to drop
          // them.
          for (const auto& name : scanOrder_) bundles.push_back((apps() / name).string());
          completion(bundles);
        },
        *executor_);
  }

  // The theme controller's preparation: loads the assignments (as the real one does) and returns references.
  QCoro::Task<std::vector<library::LocalThemeImport::Entry>> prepare(library::RemoteTheme theme, bool previewOnly) {
    // Recorded before anything can fail, so the tests can tell which mode a tool asked for:
    // get_theme asks for a preview, import_theme for the full set.
    preparedPreview_.push_back(previewOnly);
    // The callback holds its own copy of the handoff and resolves it when the assignments have
    // arrived, which lets the coroutine suspend without blocking the thread that must run the
    // reply. After the wait the marketplace has the assignments; through them get_theme can cover
    // com.w, an identifier that no reference carries.
    catalog::Handoff<bool> loaded;
    marketplace_->loadAssignments(theme.id, false, [loaded](auto) { loaded.resolve(true); });
    co_await loaded;
    // Thrown after the assignments have loaded, so the tool meets a failure in preparing the icons
    // and not one in reaching the catalog. The label ends up in the error text the agent reads.
    if (failPreparation_) throw library::LocalLibraryError::invalidImage("Broken Label");
    std::vector<library::LocalThemeImport::Entry> references = catalogReferences_;
    // A preview is cut to its first three references. Four entries in `catalogReferences_` become
    // three for get_theme, whereas a full preparation returns the four.
    if (previewOnly && references.size() > 3) references.resize(3);
    co_return references;
  }

  // Runs one tool call to its end on the test's thread. It starts the coroutine, then drains the
  // executor until a result is stored or 30 seconds pass. A timeout fails the test and returns a
  // null json, which the swap test recognises by `is_object()` being false.
  json call(const json& params) {
    // The slot is shared between this function and the coroutine, so its memory stays valid for
    // whichever of the two lets go of it last.
    auto done = std::make_shared<std::optional<json>>();
    // The lambda captures nothing and takes the task and the slot as parameters. Parameters are
    // moved into the coroutine's frame, whereas captures would live in the lambda object, a
    // temporary that is gone at the end of this statement while the coroutine may still be
    // suspended.
    [[maybe_unused]] auto runner = [](QCoro::Task<json> task, std::shared_ptr<std::optional<json>> out) -> QCoro::Task<void> {
      *out = co_await task;
    }(tools_->callTool(params), done);
    EXPECT_TRUE(executor_->runUntil([&] { return done->has_value(); }, std::chrono::seconds(30)));
    return done->value_or(json());
  }
  json tool(const std::string& name, json arguments) {
    return call(json::object({{"name", name}, {"arguments", std::move(arguments)}}));
  }
  // Unpacks the JSON document that a tool returns as text inside its first content item. The `at`
  // calls throw when that item is missing, so a malformed result ends the test there and does not
  // compare as an empty value.
  static json textValue(const json& result) {
    return platform::json::parse(result.at("content").at(0).at("text").get<std::string>());
  }
  // Checks the error flag without stopping, then returns the text, so a call that succeeded by
  // mistake shows both its full result and the mismatch in wording. A null result from a timed-out
  // call throws in `value`, which needs an object.
  static std::string errorText(const json& result) {
    EXPECT_EQ(result.value("isError", false), true) << result.dump();
    return result.at("content").at(0).at("text").get<std::string>();
  }

  fs::path apps() const { return root_.path() / "Applications"; }
  // Writes a PNG under the test's root and returns its absolute path, as the import tools require.
  // The default of 600 by 300 is larger than the 256-pixel thumbnails of get_theme; tests that
  // import several icons pass differing seeds and smaller sizes.
  std::string image(const std::string& name, int width = 600, int height = 300, std::uint32_t seed = 1) {
    const std::string path = (root_.path() / "images" / name).string();
    writeFile(path, makePng(width, height, seed));
    return path;
  }
  json entry(const std::string& bundle, const std::string& name, const std::string& path) {
    return json::object({{"bundleIdentifier", bundle}, {"name", name}, {"imagePath", path}});
  }

  // Declared first and so destroyed last: the folder is still there while the storage and the
  // tools below are torn down. The same rule keeps `executor_` alive past the catalog and the
  // marketplace, which were given references to it.
  quillet::testsupport::ScopedTempDir root_{"qtools"};
  std::shared_ptr<platform::ManualMainExecutor> executor_ = std::make_shared<platform::ManualMainExecutor>();
  std::unique_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<library::IconStorage> storage_;
  std::shared_ptr<ScriptedCatalog> catalog_;
  std::unique_ptr<catalog::MarketplaceStore> marketplace_;
  std::unique_ptr<QuilletLibraryTools> tools_;
  std::vector<std::string> scanOrder_;
  // One element for each publish, in order: nullopt after an icon import, the local theme's ID
  // after a theme import. Still empty after a refusal, which is how the tests show that a refused
  // import announces nothing.
  std::vector<std::optional<std::int64_t>> published_;
  std::vector<bool> preparedPreview_;
  std::vector<library::LocalThemeImport::Entry> catalogReferences_;
  bool failPreparation_ = false;
  int scans_ = 0;
};

// Shows the order of the checks: the tool's name first, then the argument names against the tool's
// declaration, then the tool's own reading of the values. Several cases are wrong in a way that a
// later stage would word differently, so the text tells which stage answered.
TEST_F(LibraryTools, TheDispatcherRefusesUnknownToolsAndUndeclaredOrMissingArguments) {
  struct Case {
    std::string name;
    json params;
    std::string text;
  };
  // Presence and value are judged apart. A required key holding null counts as present and gets
  // past the dispatcher, so get_theme itself answers "Invalid themeID."; arguments given as an
  // array count as no arguments, so the same key is then reported as missing.
  const Case cases[] = {
      {"no keys", json::object(), "Unknown Quillet tool."},
      {"name missing", json::object({{"arguments", json::object()}}), "Unknown Quillet tool."},
      {"name not text", json::object({{"name", 3}}), "Unknown Quillet tool."},
      {"other case", json::object({{"name", "List_apps"}}), "Unknown Quillet tool."},
      {"unknown", json::object({{"name", "apply_theme"}}), "Unknown Quillet tool."},
      {"undeclared argument", json::parse(R"({"name":"list_apps","arguments":{"filter":"x"}})"),
       "Missing or unsupported tool arguments."},
      {"get_library with any argument", json::parse(R"({"name":"get_library","arguments":{"query":null}})"),
       "Missing or unsupported tool arguments."},
      {"required missing", json::parse(R"({"name":"import_icon","arguments":{"name":"x"}})"),
       "Missing or unsupported tool arguments."},
      {"arguments an array count as none", json::parse(R"({"name":"get_theme","arguments":[1]})"),
       "Missing or unsupported tool arguments."},
      {"required null passes, the tool refuses", json::parse(R"({"name":"get_theme","arguments":{"themeID":null}})"),
       "Invalid themeID."},
      {"themeID 0 without loading the catalog", json::parse(R"({"name":"get_theme","arguments":{"themeID":0}})"),
       "Catalog theme unavailable. Refresh get_library and try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(call(c.params)), c.text) << c.name;
  // A themeID of 0 gets the text for an unavailable catalog theme, yet no request was made: the
  // refusal does not depend on the catalog's list.
  EXPECT_EQ(catalog_->themeRequests, 0);
  // The undeclared `filter` argument was turned down before list_apps began, so no scan was
  // started for it.
  EXPECT_EQ(scans_, 0);
}

// JSON numbers may arrive as doubles, which hold every integer exactly only up to 2 to the 53rd,
// 9007199254740992. That bound itself is accepted, and 9007199254740994 is refused although it
// fits in 64 bits. Negative numbers pass, since local themes have negative IDs.
TEST_F(LibraryTools, IntegerArgumentsAreIntegralNumbersUpTo2To53) {
  const auto read = [](const json& value) { return integerArgument("themeID", json::object({{"themeID", value}})); };
  EXPECT_EQ(read(3.0), 3);
  EXPECT_EQ(read(-4), -4);
  EXPECT_EQ(read(9007199254740992.0), 9007199254740992);
  // Covers a fraction, numeric text, a boolean, a number past the bound, null and an array. Each
  // must throw with the argument's name and code 3; the ADD_FAILURE after the read catches a value
  // that is converted silently, such as true becoming 1.
  for (const json& bad : {json(3.5), json("3"), json(true), json(9007199254740994LL), json(nullptr), json::array()}) {
    try {
      read(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const platform::ErrorException& error) {
      EXPECT_EQ(error.error().description, "Invalid themeID.") << bad.dump();
      EXPECT_EQ(error.error().code, 3);
    }
  }
  // A single space is enough for this reader, which does not trim. Blank names are turned down
  // later, by import_icon's own check and with another message.
  EXPECT_EQ(requiredStringArgument("name", json::object({{"name", " "}})), " ");
}

TEST_F(LibraryTools, ListAppsScansAfreshFiltersAndNeverPointsOutsideTheBundle) {
  const json all = textValue(tool("list_apps", json::object()));
  const std::string notes = (apps() / "Notes.app").string();
  const std::string safari = (apps() / "Safari.app").string();
  // Of the seven bundles scanned, five have records. Reach, Dots and Plain have no iconPath key at
  // all, not an empty one. Array order is compared, key order inside the objects is not.
  const json expected = json::parse(R"([
      {"bundleIdentifier":"com.example.notes","name":"Notes","path":")" + notes + R"(","iconPath":")" + notes +
                                    R"(/Contents/Resources/AppIcon.icns"},
      {"bundleIdentifier":"com.apple.Safari","name":"Safari","path":")" + safari + R"(","iconPath":")" + safari +
                                    R"(/Contents/Resources/compass.icns"},
      {"bundleIdentifier":"com.example.reach","name":"Reach","path":")" + (apps() / "Reach.app").string() + R"("},
      {"bundleIdentifier":"com.example.dots","name":"Dots","path":")" + (apps() / "Dots.app").string() + R"("},
      {"bundleIdentifier":"com.example.plain","name":"Plain","path":")" + (apps() / "Plain.app").string() + R"("}])");
  EXPECT_EQ(all["apps"], expected);
  // Looks at the raw text because parsing loses the order of keys. iconPath directly after
  // bundleIdentifier shows that keys are written alphabetically and without spaces.
  const std::string text = tool("list_apps", json::object())["content"][0]["text"];
  EXPECT_NE(text.find("{\"bundleIdentifier\":\"com.example.notes\",\"iconPath\":"), std::string::npos) << text;

  // Makes a full tool call for each query, so each use adds one to `scans_`.
  const auto names = [&](json arguments) {
    std::vector<std::string> out;
    const json value = textValue(tool("list_apps", std::move(arguments)));
    for (const auto& app : value["apps"]) out.push_back(app["name"]);
    return out;
  };
  // The name is matched without regard to case. The next query, "apple.saf", is found inside
  // com.apple.Safari, so the identifier is searched too and a match may start anywhere in it.
  EXPECT_EQ(names(json::object({{"query", "NOTES"}})), std::vector<std::string>{"Notes"});
  EXPECT_EQ(names(json::object({{"query", "apple.saf"}})), std::vector<std::string>{"Safari"});
  // A query that is not text filters nothing and is no error, so the five records come back.
  // Arguments that are no object, in the next check, likewise count as none.
  EXPECT_EQ(names(json::object({{"query", 5}})).size(), 5u);
  EXPECT_EQ(textValue(call(json::parse(R"({"name":"list_apps","arguments":"x"})")))["apps"].size(), 5u);
  // Two direct calls, three through `names` and the one with text for arguments make six.
  EXPECT_EQ(scans_, 6) << "every call scans again";
}

// Separates two outcomes. A bundle whose icon cannot be found still has a record, without
// iconPath; a missing bundle or one without an identifier has no record. "Bare" comes without an
// extension and is found as Bare.icns.
TEST_F(LibraryTools, ApplicationRecordsTakeTheIconFileOrItsIcnsSibling) {
  writeBundle(apps() / "Bare.app", "com.example.bare", "Bare", {"Bare.icns"});
  EXPECT_EQ(applicationInfo((apps() / "Bare.app").string())->at("iconPath"),
            (apps() / "Bare.app" / "Contents" / "Resources" / "Bare.icns").string());
  writeBundle(apps() / "None.app", "com.example.none", "Gone", {});
  EXPECT_FALSE(applicationInfo((apps() / "None.app").string())->contains("iconPath"));
  EXPECT_FALSE(applicationInfo((apps() / "Missing.app").string()).has_value());
  EXPECT_FALSE(applicationInfo((apps() / "Broken.app").string()).has_value());
}

// Follows the catalog part of get_library through success, failure and a custom loader. A failing
// catalog does not fail the tool: the local icons are still returned, with an empty theme list and
// `catalogAvailable` false.
TEST_F(LibraryTools, GetLibraryListsStandaloneIconsLocalThemesAndTheCatalogWithoutKeepingIt) {
  const auto icon = quillet::testsupport::importIconNow(*storage_, "Mine", library::LibraryURL::file(image("mine.png")));
  ASSERT_TRUE(icon.has_value());
  catalog_->themes = {remoteTheme(12, "Glass", 40)};
  json value = textValue(tool("get_library", json::object()));
  ASSERT_EQ(value["icons"].size(), 1u);
  EXPECT_EQ(value["icons"][0]["name"], "Mine");
  EXPECT_EQ(value["icons"][0]["id"], icon->stringId);
  EXPECT_EQ(value["icons"][0]["imagePath"], icon->localImageURL()->path);
  EXPECT_EQ(value["localThemes"], json::array());
  EXPECT_EQ(value["catalogThemes"], json::parse(R"([{"iconCount":40,"id":12,"name":"Glass"}])"));
  EXPECT_EQ(value["catalogAvailable"], true);
  value = textValue(tool("get_library", json::object()));
  // Two calls led to two requests, and the marketplace's own collections stay empty, so a tool
  // call does not change what the marketplace holds.
  EXPECT_EQ(catalog_->themeRequests, 2) << "the fetched catalog is not kept";
  EXPECT_TRUE(marketplace_->collections().empty());

  catalog_->failThemes = true;
  value = textValue(tool("get_library", json::object()));
  EXPECT_EQ(value["catalogThemes"], json::array());
  EXPECT_EQ(value["catalogAvailable"], false);

  // A catalog loader, when given, alone decides the catalog.
  makeTools([]() -> QCoro::Task<std::vector<library::RemoteTheme>> { co_return std::vector{remoteTheme(7, "Paper", 3)}; });
  // The catalog is still set to fail here. Had the tool turned to it despite the loader, the count
  // would rise or the list would be empty, so an unchanged count together with "Paper" shows that
  // the loader answered alone.
  const int requests = catalog_->themeRequests;
  value = textValue(tool("get_library", json::object()));
  EXPECT_EQ(value["catalogThemes"], json::parse(R"([{"iconCount":3,"id":7,"name":"Paper"}])"));
  EXPECT_EQ(catalog_->themeRequests, requests);
}

// Three pictures are stored in the order Older, In Theme, Newer. The list gives Newer before Older
// and leaves In Theme out, because a local theme uses it; that icon is reached through the theme.
TEST_F(LibraryTools, GetLibraryListsOwnIconsNewestFirstLeavingOutThoseALocalThemeUses) {
  ASSERT_TRUE(quillet::testsupport::importIconNow(*storage_, "Older", library::LibraryURL::file(image("older.png", 64, 64, 1))));
  const json imported = tool("import_theme", json::object({{"name", "Themed"},
                                                            {"entries", json::array({entry("com.t", "In Theme",
                                                                                           image("t.png", 64, 64, 2))})}}));
  ASSERT_FALSE(imported.contains("isError")) << imported.dump();
  ASSERT_TRUE(quillet::testsupport::importIconNow(*storage_, "Caf\u00E9 \u00D7 Newer",
                                                  library::LibraryURL::file(image("newer.png", 64, 64, 3))));
  const json value = textValue(tool("get_library", json::object()));
  std::vector<std::string> names;
  for (const auto& icon : value["icons"]) names.push_back(icon["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Caf\u00E9 \u00D7 Newer", "Older"})) << "valid text passes unchanged";
  ASSERT_EQ(value["localThemes"].size(), 1u);
  EXPECT_EQ(value["localThemes"][0]["name"], "Themed");
}

TEST_F(LibraryTools, GetLibraryWritesTheBytesOfItsValueEncodedAsADocument) {
  // Records whose image text takes each way to a path (plain, percent-escaped, with a query, a web address, none,
  // a bare path) and names that need escaping, in a library written before it loads.
  struct Case {
    std::string name;
    std::optional<std::string> image;
  };
  const std::string assets = (root_.path() / "IconAssets").string();
  const std::vector<Case> cases = {
      {"Plain", library::fileURLString(assets + "/plain.png")},
      {"Caf\u00E9 \"quoted\" / slashed \\ tab\t", library::fileURLString(assets + "/with space \u00E9.png")},
      {"Query", "file://" + assets + "/query.png?size=2#top"},
      {"Authority", "file://host" + assets + "/authority.png"},
      {"Malformed escape", "file://" + assets + "/bad%zz.png"},
      {"Web", std::string("https://example.com/icons/web.png")},
      {"Bad web", std::string("http://exa mple.com/x.png")},
      {"No image", std::nullopt},
      {"Bare path", assets + "/bare.png"},
      {"\u2603 Snow", library::fileURLString(assets + "/\u2603.png")},
  };
  // The tools go first as they were given the same storage, which must be let go of before its
  // library file is written from outside. The new storage built below then reads the snapshot; the
  // old one would have kept its own state.
  tools_.reset();
  storage_.reset();
  library::IconLibrarySnapshot snapshot;
  snapshot.revision = 1;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    library::Icon icon;
    // One digit is appended to complete the last group of the UUID to twelve characters. The ten
    // cases use 0 to 9; an eleventh would append "10" and make the identifier too long.
    icon.id = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
    icon.stringId = "icon-" + std::to_string(i);
    icon.name = cases[i].name;
    icon.iconSet = "custom";
    icon.localImageURLString = cases[i].image;
    snapshot.icons.push_back(std::move(icon));
  }
  fs::create_directories(root_.path() / "IconLibrary");
  writeFile((root_.path() / "IconLibrary" / "library-v1.json").string(), library::encodeSnapshot(snapshot));
  storage_ = std::make_shared<library::IconStorage>(storageOptions(), *defaults_);
  makeTools(nullptr);
  // A local theme that takes one icon of its own out of the list, and a catalog.
  const json imported = tool("import_theme", json::object({{"name", "Th\u00E8me"},
                                                            {"entries", json::array({entry("com.t", "In Theme",
                                                                                           image("t.png", 64, 64, 2))})}}));
  ASSERT_FALSE(imported.contains("isError")) << imported.dump();
  catalog_->themes = {remoteTheme(12, "Glass \"Clear\"", 40), remoteTheme(3, "Paper/Ink", 0)};

  const json result = tool("get_library", json::object());
  ASSERT_FALSE(result.contains("isError")) << result.dump();
  const json value = textValue(result);
  ASSERT_EQ(value["icons"].size(), storage_->standaloneIcons().size());
  std::set<std::string> listed;
  for (const auto& icon : value["icons"]) listed.insert(icon["name"].get<std::string>());
  for (const auto& one : cases) {
    // The library sets aside a record without an image or with one it cannot locate; every other one is listed.
    const bool kept = one.name != "No image" && one.name != "Bad web";
    // Eight of the ten names are expected. Checking each by name also ensures that the "Web" and
    // "Query" branches in the loop further down really meet their records.
    EXPECT_EQ(listed.contains(one.name), kept) << one.name;
  }
  // The bytes of the value built as a document and encoded as every tool result is.
  EXPECT_EQ(compactJSON(result), compactJSON(mcpJSONTextResult(libraryValue(*storage_, catalog_->themes))));
  // `libraryText` has to agree byte for byte with encoding the value from `libraryValue`, so a
  // change to the fields, key order or escaping in one must be made in the other. The comparison
  // is made with two catalog themes and again with none, where the empty list has to be written
  // the same way.
  EXPECT_EQ(libraryText(*storage_, catalog_->themes), compactJSON(libraryValue(*storage_, catalog_->themes)));
  EXPECT_EQ(libraryText(*storage_, {}), compactJSON(libraryValue(*storage_, {})));
  for (const auto& icon : value["icons"]) {
    if (icon["name"] == "Web") {
      // A web address names no local file, so the icon stays in the list with an empty path and is
      // not dropped.
      EXPECT_EQ(icon["imagePath"], "") << icon.dump();
    }
    if (icon["name"] == "Query") {
      // The query and the fragment are cut from the file URL: "/query.png?size=2#top" gives the
      // path "/query.png".
      EXPECT_EQ(icon["imagePath"], assets + "/query.png");
    }
  }
}

TEST_F(LibraryTools, AFailedSaveTellsTheAgentItsCause) {
  // A library whose wait for its lock is short, so that a lock held elsewhere ends the wait within the test.
  library::IconStorage::Options options;
  options.customIconsDirectory = root_.path() / "IconAssets";
  options.libraryDirectory = root_.path() / "IconLibrary";
  options.legacyAssetDirectories = std::vector<fs::path>{};
  options.applicationSupportDirectory = root_.path() / "Support";
  options.homeDirectory = root_.path() / "home";
  options.lockWaitBound = std::chrono::milliseconds(200);
  storage_ = std::make_shared<library::IconStorage>(options, *defaults_);
  makeTools(nullptr);
  const json themeEntries = json::array({entry("com.example.notes", "Notes", image("notes.png", 64, 64, 4))});
  {
    // The lock is held for this block alone. The imports after it run without the holder, on the
    // same storage, so a refused save must not leave the store unable to save.
    quillet::testsupport::FlockHolder holder;
    ASSERT_TRUE(holder.take((root_.path() / "IconLibrary" / "library-v1.lock").string()));
    // The icon and the theme import meet the same lock but word it differently, so each text is
    // compared in full.
    EXPECT_EQ(errorText(tool("import_icon", json::object({{"name", "Rocket"}, {"imagePath", image("rocket.png")}}))),
              "Couldn\u2019t save the icon to your library because another window or process is using it. Try again "
              "in a moment.");
    EXPECT_EQ(errorText(tool("import_theme", json::object({{"name", "Held"}, {"entries", themeEntries}}))),
              "Couldn\u2019t save to the local library because another window or process is using it. Try again in "
              "a moment.");
  }
  // A file where the managed images' folder belongs: the agent is told which name to clear.
  fs::remove_all(root_.path() / "IconAssets");
  // An ordinary file now has the name of the images' folder, so that folder cannot be created. The
  // message gives the last part of the path, "IconAssets", and not the whole path.
  writeFile((root_.path() / "IconAssets").string(), makePng(4, 4, 9));
  EXPECT_EQ(errorText(tool("import_icon", json::object({{"name", "Rocket"}, {"imagePath", image("rocket.png")}}))),
            "Couldn\u2019t save the icon to your library because \u201cIconAssets\u201d is not a file or folder Quillet "
            "can use. Move it out of the way and try again.");
  // With the obstacle gone, the same storage object must create its folder again and save, without
  // being rebuilt.
  fs::remove(root_.path() / "IconAssets");
  const json stored = tool("import_icon", json::object({{"name", "Rocket"}, {"imagePath", image("rocket.png")}}));
  EXPECT_FALSE(stored.contains("isError")) << stored.dump();
  const json theme = tool("import_theme", json::object({{"name", "Later"}, {"entries", themeEntries}}));
  EXPECT_FALSE(theme.contains("isError")) << theme.dump();
}

TEST_F(LibraryTools, ImportIconChecksItsArgumentsAndPublishesTheLocalLibrary) {
  struct Case {
    json arguments;
    std::string text;
  };
  // Two stages with different texts. An empty name or one that is not text is "Missing name."; a
  // name that is present but blank or holds a control character gets the second text, as do a
  // relative path and one starting with a tilde, which is not expanded.
  const Case cases[] = {
      {json::object({{"name", ""}, {"imagePath", "/x.png"}}), "Missing name."},
      {json::object({{"name", 4}, {"imagePath", "/x.png"}}), "Missing name."},
      {json::object({{"name", "A"}, {"imagePath", ""}}), "Missing imagePath."},
      {json::object({{"name", "   "}, {"imagePath", "/x.png"}}), "Use a name and an absolute local imagePath."},
      {json::object({{"name", "A\x01"}, {"imagePath", "/x.png"}}), "Use a name and an absolute local imagePath."},
      {json::object({{"name", "A"}, {"imagePath", "images/x.png"}}), "Use a name and an absolute local imagePath."},
      {json::object({{"name", "A"}, {"imagePath", "~/x.png"}}), "Use a name and an absolute local imagePath."},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(tool("import_icon", c.arguments)), c.text) << c.arguments.dump();
  // Not an image: the store's own message.
  const std::string text = (root_.path() / "notes.txt").string();
  std::ofstream(text) << "hello";
  const std::string refused = errorText(tool("import_icon", json::object({{"name", "Text"}, {"imagePath", text}})));
  ASSERT_TRUE(storage_->lastImportFailure().has_value());
  // The tool hands on the reason the storage recorded and adds no wording of its own, so a change
  // to the storage's message reaches the agent unchanged.
  EXPECT_EQ(refused, *storage_->lastImportFailure());
  EXPECT_TRUE(published_.empty());

  const json result = tool("import_icon", json::object({{"name", "Rocket"}, {"imagePath", image("rocket.png")}}));
  EXPECT_FALSE(result.contains("isError"));
  const std::string answer = result["content"][0]["text"];
  // Checked on the raw text, as parsing would hide that `applied` comes before `icon` and `id`
  // comes first inside it.
  EXPECT_TRUE(answer.starts_with("{\"applied\":false,\"icon\":{\"id\":")) << answer;
  EXPECT_EQ(textValue(result)["icon"]["name"], "Rocket");
  // One publish for the one successful import, with nullopt because a single icon belongs to no
  // theme.
  EXPECT_EQ(published_, (std::vector<std::optional<std::int64_t>>{std::nullopt}));
}

TEST_F(LibraryTools, ImportThemeRefusesInTheOrderOfItsChecks) {
  const std::string a = image("a.png");
  const json one = json::array({entry("com.example.notes", "Notes", a)});
  struct Case {
    json arguments;
    std::string text;
  };
  // The cases fix which check wins. Two theme IDs are refused by the presence of the keys, even
  // when one is null, and before the empty entry list is noticed. A localThemeID of 4 is refused
  // as malformed because local IDs are negative, whereas -5 is well formed but names no theme and
  // gets the message about a vanished one.
  const Case cases[] = {
      {json::object({{"name", "T"}, {"entries", one}, {"localThemeID", nullptr}, {"sourceThemeID", 3}}),
       "Use localThemeID or sourceThemeID, not both."},
      {json::object({{"name", "T"}, {"entries", json::array()}, {"localThemeID", -1}, {"sourceThemeID", nullptr}}),
       "Use localThemeID or sourceThemeID, not both."},
      {json::object({{"name", "T"}, {"entries", one}, {"localThemeID", 4}}),
       "The theme needs a name and a unique app bundle ID for each icon."},
      {json::object({{"name", "T"}, {"entries", json::array({entry("a.b", "A", a), entry("a.b", "B", a)})}}),
       "The theme needs a name and a unique app bundle ID for each icon."},
      {json::object({{"name", "T"}, {"entries", one}, {"sourceThemeID", 0}}),
       "Catalog theme unavailable. Refresh get_library and try again."},
      {json::object({{"name", "T"}, {"entries", one}, {"sourceThemeID", 99}}),
       "Catalog theme unavailable. Refresh get_library and try again."},
      {json::object({{"name", "T"}, {"entries", one}, {"sourceThemeID", nullptr}}), "Invalid sourceThemeID."},
      {json::object({{"name", "T"}, {"entries", one}, {"sourceThemeID", "3"}}), "Invalid sourceThemeID."},
      {json::object({{"name", "T"}, {"entries", one}, {"localThemeID", -5}}),
       "This local theme no longer exists. Refresh the library and try again."},
  };
  // Theme 3 exists, so the text "3" is refused for its type and not for being unknown, and the
  // pair of a null localThemeID and source 3 is refused although that source could be used. Theme
  // 99 is the one that is really absent.
  catalog_->themes = {remoteTheme(3, "Glass", 4)};
  for (const auto& c : cases) EXPECT_EQ(errorText(tool("import_theme", c.arguments)), c.text) << c.arguments.dump();
  // An entry without one of its strings: the decoder's own description.
  const std::string decoder = errorText(
      tool("import_theme", json::object({{"name", "T"}, {"entries", json::array({json::object({{"name", "A"}})})}})));
  // The entry lacks imagePath as well, but the first missing key is the one reported, with its
  // position in the list.
  EXPECT_EQ(decoder, R"(keyNotFound at entries[0].bundleIdentifier: No value associated with key "bundleIdentifier".)");
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(storage_->localThemes().empty());
}

// A NUL would cut the path short at the system call (".../ok.png\0.x" imported ok.png as "<UUID>.x"); it and
// every other control character are refused as an invalid argument, and nothing is imported.
TEST_F(LibraryTools, PathsWithANulOrAnotherControlCharacterAreRefused) {
  const std::string ok = image("ok.png");
  // The first control is built from a counted string because a literal would end at its NUL. The
  // others include the edges of the control ranges: 0x1f, 0x7f, and the UTF-8 bytes of U+0085 and
  // U+009F, which a check of single ASCII bytes would miss.
  const std::string controls[] = {std::string(1, '\0') + ".x", "\t", "\n", "\r", "\x1b", "\x1f", "\x7f",
                                  "\xc2\x85", "\xc2\x9f"};
  for (const auto& control : controls) {
    const std::string path = ok + control;
    SCOPED_TRACE(json(path).dump());
    EXPECT_EQ(errorText(tool("import_icon", json::object({{"name", "Ok"}, {"imagePath", path}}))),
              "Use a name and an absolute local imagePath.");
    // The first entry is good and the second is not. The whole theme has to be refused before the
    // good picture is stored, which the final count of icons confirms.
    EXPECT_EQ(errorText(tool("import_theme",
                             json::object({{"name", "T"},
                                           {"entries", json::array({entry("com.example.notes", "Notes", ok),
                                                                    entry("com.example.dots", "Dots", path)})}}))),
              "The theme needs a name and a unique app bundle ID for each icon.");
  }
  // A path that merely holds other characters beyond ASCII is a path like any other.
  const std::string accented = image("caf\xc3\xa9 \xc2\xa0.png");
  // The name holds U+00A0, the character right after the last control, U+009F, so a range that is
  // one too wide would fail here.
  EXPECT_FALSE(tool("import_icon", json::object({{"name", "Ok"}, {"imagePath", accented}})).contains("isError"));
  // The single icon is the accented one. None of the refused calls above left a picture behind,
  // nor did the valid entry in the refused themes.
  EXPECT_EQ(storage_->allIcons().size(), 1u);
  EXPECT_TRUE(storage_->localThemes().empty());
}

// Whatever sits at the path, the imports answer without the main thread waiting on it: a FIFO nobody writes, a
// directory, a link, a socket, a device. The main thread here is the test's thread, which only ever runs the
// executor's work; a read on it that blocked would hang the call.
TEST_F(LibraryTools, ImportsReadTheFileOffTheMainThreadWhateverKindItIs) {
  const std::string png = image("real.png");
  const fs::path at = root_.path() / "images" / "at.png";
  // `make` puts one kind of object at the shared path, and `imports` says whether both tools are
  // to accept it. The regular file is the one kind expected to succeed; a link is refused even
  // when its target is a good image.
  struct Kind {
    std::string name;
    std::function<void()> make;
    bool imports;
  };
  const Kind kinds[] = {
      {"regular image", [&] { fs::copy_file(png, at); }, true},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
      {"directory", [&] { fs::create_directory(at); }, false},
      {"link to an image", [&] { fs::create_symlink(png, at); }, false},
      {"link to a FIFO",
       [&] {
         const fs::path fifo = root_.path() / "images" / "fifo";
         ::mkfifo(fifo.c_str(), 0600);
         fs::create_symlink(fifo, at);
       },
       false},
      {"socket",
       [&] {
         // Binding creates the socket's entry in the file system, and the entry stays after the
         // descriptor is closed. The address starts zeroed and one byte fewer than its size is
         // copied, so the path ends in a NUL; it has to fit into sun_path, which is why the root's
         // path must be short.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
         ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
         ::close(fd);
       },
       false},
      {"character device (link to /dev/zero)", [&] { fs::create_symlink("/dev/zero", at); }, false},
      {"missing", [] {}, false},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Clears the previous kind, whatever it was. On a link this removes the link and not its
    // target, so real.png survives for the later rounds, and a path with nothing at it is no
    // error.
    fs::remove_all(at);
    fs::remove_all(root_.path() / "images" / "fifo");
    kind.make();
    const json icon = tool("import_icon", json::object({{"name", "At"}, {"imagePath", at.string()}}));
    EXPECT_EQ(!icon.contains("isError"), kind.imports) << icon.dump();
    const json theme = tool("import_theme", json::object({{"name", "At " + kind.name},
                                                           {"entries", json::array({entry("com.example.notes",
                                                                                          "Notes", at.string())})}}));
    EXPECT_EQ(!theme.contains("isError"), kind.imports) << theme.dump();
    if (!kind.imports) {
      // The refusal names the entry's label, "Notes", and is the same for every refused kind, so
      // the agent learns which icon to replace and not what was found at the path.
      EXPECT_EQ(errorText(theme), "Couldn’t read the icon for Notes. Choose a valid local image.");
    }
  }
}

// The file at the path is swapped between an image and a FIFO (renameat2 RENAME_EXCHANGE) while the imports run:
// every call ends, with the image or with a refusal, and the main thread never hangs in an open.
TEST_F(LibraryTools, AFileSwappedForAFIFOUnderTheImportsNeverHangsThem) {
  const fs::path folder = root_.path() / "swap";
  fs::create_directories(folder);
  const fs::path at = folder / "icon.png";
  const fs::path other = folder / "other";
  writeFile(at.string(), makePng(64, 64));
  ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
  // Both are atomic because two threads use them: the test clears the flag that ends the swapper's
  // loop, and the swapper raises the count that the test reads.
  std::atomic<bool> swapping{true};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (swapping) {
      // The exchange is atomic, so the path always names either the image or the FIFO and is never
      // missing in between. It is called by its system call number with the flag for swapping two
      // existing names.
      if (::syscall(SYS_renameat2, AT_FDCWD, at.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int imported = 0;
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    const json icon = tool("import_icon", json::object({{"name", "Swap"}, {"imagePath", at.string()}}));
    // A call that does not finish within the 30 seconds of `call` comes back as a null json.
    // Success and refusal are both objects, so this line tells an ended call from a hanging one.
    ASSERT_TRUE(icon.is_object()) << "import_icon did not end";
    (icon.contains("isError") ? refused : imported) += 1;
    const json theme = tool("import_theme", json::object({{"name", "Swap " + std::to_string(i)},
                                                           {"entries", json::array({entry("com.example.notes",
                                                                                          "Notes", at.string())})}}));
    ASSERT_TRUE(theme.is_object()) << "import_theme did not end";
  }
  // The thread uses the paths, the flag and the counter by reference, so it has to be stopped and
  // joined before they go out of scope.
  swapping = false;
  swapper.join();
  // Without a single successful exchange the imports would have run against a file that never
  // changed, and their passing would say nothing.
  EXPECT_GT(swaps.load(), 0);
  // The tally covers the icon imports, one for each of the 40 rounds. How they divide depends on
  // timing and is left open.
  EXPECT_EQ(imported + refused, 40);
}

TEST_F(LibraryTools, ImportThemeFromTheCatalogPutsTheCatalogsOtherMappingsFirst) {
  catalog_->themes = {remoteTheme(3, "Glass", 3)};
  // The catalog maps com.a, com.b and com.c, and the call supplies com.b and com.d. The caller's
  // com.b replaces the catalog's, so the theme has 3 + 2 - 1 = 4 icons.
  catalogReferences_ = {{"com.a", "A", image("ca.png", 64, 64, 1)},
                        {"com.b", "B", image("cb.png", 64, 64, 2)},
                        {"com.c", "C", image("cc.png", 64, 64, 3)}};
  const json arguments = json::object({{"name", "My Glass"},
                                       {"entries", json::array({entry("com.b", "Mine B", image("b.png", 64, 64, 4)),
                                                                entry("com.d", "Mine D", image("d.png", 64, 64, 5))})},
                                       {"sourceThemeID", 3}});
  const json result = tool("import_theme", arguments);
  ASSERT_FALSE(result.contains("isError")) << result.dump();
  const json value = textValue(result);
  EXPECT_EQ(value["iconCount"], 4);
  EXPECT_EQ(value["applied"], false);
  EXPECT_EQ(value["name"], "My Glass");
  EXPECT_TRUE(std::string(result["content"][0]["text"]).starts_with("{\"applied\":false,\"iconCount\":4,\"name\":"));
  ASSERT_EQ(storage_->localThemes().size(), 1u);
  const library::LocalIconTheme theme = storage_->localThemes()[0];
  EXPECT_EQ(value["themeID"], theme.id);
  // The new theme's ID is below zero, which keeps it apart from the catalog's positive IDs and is
  // what lets one themeID argument serve both kinds.
  EXPECT_LT(theme.id, 0);
  std::vector<std::string> order;
  for (const auto& e : theme.entries) order.push_back(e.bundleIdentifier);
  // The catalog's mappings that were not replaced keep their order and come first, followed by the
  // caller's entries in theirs. com.b therefore moves from second to third place.
  EXPECT_EQ(order, (std::vector<std::string>{"com.a", "com.c", "com.b", "com.d"}));
  // Importing asks for the full preparation, not the preview, which would stop at three
  // references.
  EXPECT_EQ(preparedPreview_, std::vector<bool>{false});
  EXPECT_EQ(published_, (std::vector<std::optional<std::int64_t>>{theme.id}));

  // Merging into that local theme by its ID.
  const json merged = tool("import_theme", json::object({{"name", "My Glass"},
                                                          {"entries", json::array({entry("com.e", "E", image("e.png", 64, 64, 6))})},
                                                          {"localThemeID", theme.id}}));
  ASSERT_FALSE(merged.contains("isError")) << merged.dump();
  // The same ID shows that the entry went into the existing theme and that no second theme was
  // created.
  EXPECT_EQ(textValue(merged)["themeID"], theme.id);
}

TEST_F(LibraryTools, GetThemeOfALocalThemeGivesReferencesMissingAppsAndThreeSmallImages) {
  json entries = json::array();
  const std::vector<std::string> bundles = {"com.example.notes", "com.apple.Safari", "com.x.one", "com.x.two", "com.x.three"};
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    // The pictures are 600 by 300, so they have to be scaled down, and each is given its own seed.
    entries.push_back(entry(bundles[i], "Icon " + std::to_string(i), image("t" + std::to_string(i) + ".png", 600, 300, i + 1)));
  }
  const json imported = tool("import_theme", json::object({{"name", "Five"}, {"entries", entries}}));
  ASSERT_FALSE(imported.contains("isError")) << imported.dump();
  const std::int64_t id = textValue(imported)["themeID"];

  json result = tool("get_theme", json::object({{"themeID", id}}));
  ASSERT_FALSE(result.contains("isError")) << result.dump();
  // One text item followed by three images, although the theme has five icons: all five are
  // described in the text, the first three are shown.
  ASSERT_EQ(result["content"].size(), 4u);
  const json value = textValue(result);
  EXPECT_EQ(value["id"], id);
  EXPECT_EQ(value["name"], "Five");
  // The covered identifiers are sorted, while `referenceIcons` keeps the order of the import, as
  // the check for com.example.notes in first place shows.
  EXPECT_EQ(value["coveredBundleIdentifiers"],
            json::parse(R"(["com.apple.Safari","com.example.notes","com.x.one","com.x.three","com.x.two"])"));
  ASSERT_EQ(value["referenceIcons"].size(), 5u);
  EXPECT_EQ(value["referenceIcons"][0]["bundleIdentifier"], "com.example.notes");
  std::vector<std::string> missing;
  for (const auto& app : value["missingApps"]) missing.push_back(app["bundleIdentifier"]);
  // The installed applications with a record, less those the theme covers: five minus Notes and
  // Safari leaves these three, in scan order.
  EXPECT_EQ(missing, (std::vector<std::string>{"com.example.reach", "com.example.dots", "com.example.plain"}));
  // Starts at 1 because item 0 is the text document.
  for (std::size_t i = 1; i < 4; ++i) {
    const json& item = result["content"][i];
    EXPECT_EQ(item["type"], "image");
    EXPECT_EQ(item["mimeType"], "image/png");
    const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(item["data"].get<std::string>()));
    const QImage decoded = QImage::fromData(png, "PNG");
    // The longer side is brought to 256 and the other follows in proportion: 300 times 256 / 600
    // is 128.
    EXPECT_EQ(decoded.width(), 256);
    EXPECT_EQ(decoded.height(), 128);
  }
  // The first reference's image is gone: its thumbnail is skipped and no later one takes its place.
  fs::remove(value["referenceIcons"][0]["imagePath"].get<std::string>());
  result = tool("get_theme", json::object({{"themeID", id}}));
  // The text and two images. The three thumbnails are chosen before the files are read, so a
  // missing file leaves a gap that the fourth icon does not fill.
  ASSERT_EQ(result["content"].size(), 3u);
  // The icon without its file is still described in the text; just its thumbnail is left out.
  EXPECT_EQ(textValue(result)["referenceIcons"].size(), 5u);

  EXPECT_EQ(errorText(tool("get_theme", json::object({{"themeID", -424242}}))),
            "This local theme no longer exists. Refresh the library and try again.");
}

TEST_F(LibraryTools, GetThemeOfACatalogThemePreparesThreeAndCoversEveryAssignment) {
  catalog_->themes = {remoteTheme(8, "Glass", 5)};
  // Five assignments against four references below: com.w has an assignment and no picture. The
  // difference lets the test tell coverage taken from the assignments from coverage taken from the
  // prepared icons.
  catalog_->assignmentTargets = {"com.example.notes", "com.z", "com.y", "com.x", "com.w"};
  catalogReferences_ = {{"com.example.notes", "N", image("n.png", 40, 80, 1)},
                        {"com.z", "Z", image("z.png", 40, 80, 2)},
                        {"com.y", "Y", image("y.png", 40, 80, 3)},
                        {"com.x", "X", image("x.png", 40, 80, 4)}};
  const json result = tool("get_theme", json::object({{"themeID", 8}}));
  ASSERT_FALSE(result.contains("isError")) << result.dump();
  const json value = textValue(result);
  EXPECT_EQ(preparedPreview_, std::vector<bool>{true});
  // `prepare` was asked for a preview and cut the four references to three, so com.x has no
  // reference icon but is still covered.
  EXPECT_EQ(value["referenceIcons"].size(), 3u);
  EXPECT_EQ(value["coveredBundleIdentifiers"], json::parse(R"(["com.example.notes","com.w","com.x","com.y","com.z"])"));
  // Of the five applications with a record, the theme covers just Notes.
  EXPECT_EQ(value["missingApps"].size(), 4u);
  EXPECT_EQ(result["content"].size(), 4u);
  EXPECT_EQ(QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(result["content"][1]["data"].get<std::string>())), "PNG").size(),
            QSize(40, 80))
      << "small images are not enlarged";

  // Set after a successful call on the same tools, so the failure must come through although the
  // theme was prepared before. The error thrown in `prepare` reaches the agent with its label.
  failPreparation_ = true;
  EXPECT_EQ(errorText(tool("get_theme", json::object({{"themeID", 8}}))),
            "Couldn’t read the icon for Broken Label. Choose a valid local image.");
  catalog_->failThemes = true;
  // Both switches are on by now. The wording is left open; what counts is that the result is
  // marked as an error and carries some text.
  EXPECT_FALSE(errorText(tool("get_theme", json::object({{"themeID", 8}}))).empty());
}

}  // namespace
}  // namespace quillet::toolserver
