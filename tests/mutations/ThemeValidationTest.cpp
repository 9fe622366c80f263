// All-or-nothing validation of a theme's assignment list: every rule at its limit (accepted) and just past it
// (the whole set rejected).
#include <gtest/gtest.h>

#include <functional>

#include "mutations/ThemeAssignmentValidation.h"
#include "mutations/ThemeManifestDigest.h"
#include "platform/Crypto.h"

namespace quillet::mutations {
namespace {

using catalog::RemoteThemeAssignment;
using catalog::ThemeAssignmentsData;

constexpr const char* kBase = "https://catalog.example";

// Stands in for the catalog client's canonical form: a path resolves against the base, an https URL gets its host
// in lower case, anything else has none.
std::optional<std::string> fakeCanonical(std::string_view text) {
  if (text.starts_with("/")) return std::string(kBase) + std::string(text);
  if (!text.starts_with("https://")) return std::nullopt;
  std::string url(text);
  const std::size_t pathStart = url.find('/', 8);
  // Only the host is lowered, since the path of a URL is case-sensitive. With no slash after the
  // host, pathStart is npos and the minimum falls back to the length of the text.
  for (std::size_t i = 8; i < std::min(pathStart, url.size()); ++i) url[i] = static_cast<char>(std::tolower(url[i]));
  return url;
}

// Writes n in decimal at the right end of 64 zeros: digestOf(12) is 62 zeros and then "12".
// Decimal digits are also lower-case hexadecimal digits, so the result has the form of a SHA-256
// text, and different numbers give different digests.
std::string digestOf(int n) {
  std::string digest(64, '0');
  const std::string number = std::to_string(n);
  digest.replace(64 - number.size(), number.size(), number);
  return digest;
}

// A theme and its assignment data that agree with each other. Tests spoil one detail of this set,
// so a refusal can be traced to that detail; any new field has to start out valid here as well.
struct Fixture {
  library::RemoteTheme theme;
  ThemeAssignmentsData data;

  explicit Fixture(int count = 3) {
    theme.id = 42;
    theme.assignmentVersion = 7;
    data.themeId = 42;
    data.assignmentVersion = 7;
    // Counting from 1 keeps the assignment ids positive, because id 0 is refused. All identifying
    // fields derive from i, so no two assignments share an id, an icon, a catalog key, a URL or a
    // target.
    for (int i = 1; i <= count; ++i) {
      RemoteThemeAssignment a;
      a.id = i;
      // Assignment 1 gets icon 101, so an assignment id and an icon id are never equal within one
      // entry, and mixing the two up would show.
      a.iconId = 100 + i;
      a.themeId = 42;
      a.assetSHA256 = digestOf(i);
      a.catalogKey = "icon-" + std::to_string(i);
      a.downloadUrl = "/icons/" + std::to_string(i) + "/download";
      a.thumbnailUrl = "/icons/" + std::to_string(i) + "/thumbnail";
      a.label = "App " + std::to_string(i);
      a.priority = i;
      a.targetKind = "application_bundle";
      a.targetValue = "com.example.app" + std::to_string(i);
      data.assignments.push_back(a);
    }
    // Set here and not in refresh(), so that a case which changes the icon count keeps its value
    // when expectAll refreshes afterwards.
    theme.iconCount = count;
    refresh();
  }

  // Announces the count and digest of the assignments as they now stand.
  void refresh() {
    // Taken from the list itself, so a test may add or remove assignments and then call this
    // function.
    theme.assignmentCount = static_cast<std::int64_t>(data.assignments.size());
    const auto digest = RemoteAssetIntegrity::assignmentManifestSHA256(data.assignments);
    // When the list has no digest, 64 letters f take its place. Both fields then stay filled and
    // equal, and a refusal does not come from an absent announcement.
    theme.assignmentManifestSHA256 = digest.value_or(std::string(64, 'f'));
    // The digest is announced twice, by the theme and by the data. Copying it keeps the two equal;
    // the cases about disagreeing digests break this on purpose.
    data.assignmentManifestSHA256 = theme.assignmentManifestSHA256;
  }

  // References into the list: they stay good only while no assignment is added or removed and the
  // fixture is not replaced.
  RemoteThemeAssignment& first() { return data.assignments[0]; }
  // Needs a fixture of at least two assignments; the default of three is enough.
  RemoteThemeAssignment& second() { return data.assignments[1]; }
  // An empty result means that the whole set was refused; the reason is not reported, which is why
  // each case changes one thing only.
  std::optional<ValidatedThemeManifest> validate() const { return validateAssignments(theme, data, fakeCanonical); }
};

// The limit tests build their texts with this: kCombiningE repeated 100 times is 300 bytes but 100
// clusters.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// One row of a table: the name is printed when the expectation fails, and the change is applied to
// a fresh valid fixture.
struct Case {
  const char* name;
  std::function<void(Fixture&)> change;
  bool refreshDigest = true;  // announce the changed list's digest, so that only the rule under test can fail
};

// Runs each case on its own fixture, so no change leaks into the next one. A failed expectation
// does not stop the loop, so one run reports every case that misbehaves.
void expectAll(const std::vector<Case>& cases, bool accepted) {
  for (const auto& c : cases) {
    Fixture fixture;
    c.change(fixture);
    // This has to follow the change, or the digest would describe the list before it and every
    // altered list would be refused for that alone. Cases that tamper with the announced count or
    // digest switch it off, because it would overwrite their work.
    if (c.refreshDigest) fixture.refresh();
    EXPECT_EQ(fixture.validate().has_value(), accepted) << c.name;
  }
}

// Three bytes and two code points for one cluster, which separates a limit counted in clusters
// from one counted in bytes or code points.
const std::string kCombiningE = "e\xcc\x81";                       // e + combining acute: one cluster
// Eight bytes and two code points for one cluster. A row of flags also tests that the indicators
// are paired: 200 of them count as 100.
const std::string kFlag = "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7";  // two regional indicators: one cluster
// The zero-width joiner is a format character, so joined emoji never pass as a label.
const std::string kJoined = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9";

TEST(ThemeValidationTest, AValidSetComesBackInReceivedOrderWithCanonicalURLs) {
  Fixture fixture;
  // The list now runs 3, 2, 1. A validation that sorted by id or priority would return app1 first
  // and fail the checks below.
  std::swap(fixture.data.assignments[0], fixture.data.assignments[2]);
  // The swap changed the list after the constructor had announced its digest, so the digest is
  // announced again for the new order.
  fixture.refresh();
  const auto manifest = fixture.validate();
  // Stops the test when there is no manifest, since the lines below dereference it.
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->assignmentVersion, 7);
  EXPECT_EQ(manifest->assignmentManifestSHA256, *fixture.data.assignmentManifestSHA256);
  ASSERT_EQ(manifest->assignments.size(), 3u);
  EXPECT_EQ(manifest->assignments[0].bundleIdentifier, "com.example.app3");
  // The received path resolved against the base, while the remote part of the same entry keeps the
  // path as it came.
  EXPECT_EQ(manifest->assignments[0].canonicalDownloadURL, "https://catalog.example/icons/3/download");
  EXPECT_EQ(manifest->assignments[0].assetSHA256, digestOf(3));
  EXPECT_EQ(manifest->assignments[0].remote.downloadUrl, "/icons/3/download");  // as received
  EXPECT_EQ(manifest->assignments[2].bundleIdentifier, "com.example.app1");
}

// The validation tells the digest which labels and download URLs need no escaping (found by its own checks): a set
// that mixes plain texts with texts that need escapes is accepted under the digest of its escaped text, and refused
// under the digest of a text written without the escapes.
TEST(ThemeValidationTest, TheDigestEscapesExactlyTheTextsThatNeedIt) {
  // Each row puts one label and one download URL into an otherwise plain set. The long label has
  // 40 plain letters before its quotation mark, so a check that looked only at the beginning of
  // the text would miss it.
  const struct {
    const char* name;
    std::string label;
    std::string url;
  } cases[] = {
      {"plain", "App", "/icons/9/download"},
      {"quotation mark in the label", "The \"App\"", "/icons/9/download"},
      {"backslash in the label", "Back\\slash", "/icons/9/download"},
      {"accent in the label", "Caf\xc3\xa9", "/icons/9/download"},
      {"emoji in the label", "Smile \xf0\x9f\x98\x80", "/icons/9/download"},
      {"quotation mark in the URL", "App", "/icons/9/\"download\""},
      {"backslash in the URL", "App", "/icons/9\\download"},
      {"accent in the URL", "App", "/icons/caf\xc3\xa9/download"},
      {"long label, escape at its end", std::string(40, 'x') + "\"", "/icons/9/download"},
  };
  for (const auto& c : cases) {
    // Four assignments with the second one altered: plain entries stand before and after it, so
    // the digest has to switch between the two ways of writing within one list.
    Fixture fixture(4);
    fixture.data.assignments[1].label = c.label;
    fixture.data.assignments[1].downloadUrl = c.url;
    // Announces the digest of the properly escaped text, under which each row must be accepted.
    fixture.refresh();
    const auto manifest = fixture.validate();
    ASSERT_TRUE(manifest) << c.name;
    EXPECT_EQ(manifest->assignmentManifestSHA256, *RemoteAssetIntegrity::assignmentManifestSHA256(fixture.data.assignments))
        << c.name;

    // The same text with the label and URL unescaped: a different digest, which the validation refuses (unless
    // nothing needed escaping, when the two agree).
    std::string unescaped = *RemoteAssetIntegrity::canonicalManifestText(fixture.data.assignments);
    // The escaped texts are appended to these, so they must start empty. They come without
    // surrounding quotation marks, which the search below adds itself.
    std::string escapedLabel, escapedURL;
    RemoteAssetIntegrity::appendEscapedJSONString(c.label, escapedLabel);
    RemoteAssetIntegrity::appendEscapedJSONString(c.url, escapedURL);
    // True when escaping changed neither text. For the label The "App" each quotation mark gains a
    // backslash, so the two forms differ and this is false.
    const bool plain = escapedLabel == c.label && escapedURL == c.url;
    for (const auto& [from, to] : {std::pair{escapedLabel, c.label}, std::pair{escapedURL, c.url}}) {
      // The quotation marks are part of the search, so that only a complete JSON string matches:
      // the label App is not found inside "App 1", the label of the first assignment.
      const std::size_t at = unescaped.find("\"" + from + "\"");
      // Without a match the position would be npos, and the replacement below would throw instead
      // of naming the case.
      ASSERT_NE(at, std::string::npos) << c.name;
      // One past the match skips the opening quotation mark; only the text between the marks is
      // exchanged. When nothing needed escaping, this writes the same bytes back and the hash
      // stays the same.
      unescaped.replace(at + 1, from.size(), to);
    }
    // The theme and the data both announce the hash of the unescaped text. As they agree with each
    // other, a refusal can only come from comparing it with the digest computed from the list.
    fixture.theme.assignmentManifestSHA256 = platform::sha256Hex(std::string_view(unescaped));
    fixture.data.assignmentManifestSHA256 = fixture.theme.assignmentManifestSHA256;
    EXPECT_EQ(fixture.validate().has_value(), plain) << c.name;
  }
}

TEST(ThemeValidationTest, EveryRuleAtItsLimitIsAccepted) {
  expectAll(
      {
          {"catalog key of 100 bytes", [](Fixture& f) { f.first().catalogKey = "0" + std::string(98, 'a') + "_"; }},
          {"catalog key with - . _", [](Fixture& f) { f.first().catalogKey = "9a-b.c_d"; }},
          {"label of 100 clusters of 3 bytes", [](Fixture& f) { f.first().label = repeated(kCombiningE, 100); }},
          {"label of 100 flags", [](Fixture& f) { f.first().label = repeated(kFlag, 100); }},
          {"label with inner spaces", [](Fixture& f) { f.first().label = "My  App"; }},
          {"priority 0", [](Fixture& f) { f.first().priority = 0; }},
          {"priority 1000000", [](Fixture& f) { f.first().priority = 1'000'000; }},
          {"id 2147483647", [](Fixture& f) { f.first().id = 2147483647; }},
          {"icon id 2147483647", [](Fixture& f) { f.first().iconId = 2147483647; }},
          {"upper case and underscores", [](Fixture& f) { f.first().targetValue = "Com.Example_App.My-App2"; }},
          {"bundle identifier of 255", [](Fixture& f) { f.first().targetValue = "a." + std::string(253, 'b'); }},
          {"download URL of 2048 bytes",
           [](Fixture& f) { f.first().downloadUrl = "https://cdn.example/" + std::string(2048 - 20, 'x'); }},
          {"thumbnail URL of 2048 bytes",
           [](Fixture& f) { f.first().thumbnailUrl = "https://cdn.example/" + std::string(2048 - 20, 'y'); }},
          {"shared icon with one identity",
           [](Fixture& f) {
             // The second assignment takes over the whole identity of icon 101: digest, catalog
             // key, download URL and thumbnail. Its own id, label and target stay, so it is a
             // second use of one icon and not a duplicate assignment.
             auto& b = f.second();
             b.iconId = f.first().iconId;
             b.assetSHA256 = f.first().assetSHA256;
             b.catalogKey = f.first().catalogKey;
             b.downloadUrl = "https://CATALOG.example/icons/1/download";  // the same canonical form
             b.thumbnailUrl = f.first().thumbnailUrl;
           }},
          {"fewer icons than announced", [](Fixture& f) { f.theme.iconCount = 1024; }},
          {"version 2147483647", [](Fixture& f) { f.theme.assignmentVersion = f.data.assignmentVersion = 2147483647; }},
          {"1024 assignments",
           [](Fixture& f) {
             // Replaces the whole fixture, so the theme's announced assignment and icon counts
             // grow to 1024 together with the list.
             f = Fixture(1024);
           }},
      },
      true);
}

TEST(ThemeValidationTest, EveryRuleJustPastItsLimitRejectsTheWholeSet) {
  // One step past the limits above: a key of 1 + 100 = 101 bytes, an identifier of 2 + 254 = 256,
  // a URL of 20 + 2029 = 2049. The URL limit also holds for the canonical form: "/" and 2040
  // letters are 2041 bytes as received, but with the 23 bytes of the base they become 2064.
  expectAll(
      {
          // Catalog keys.
          {"catalog key of 101 bytes", [](Fixture& f) { f.first().catalogKey = "0" + std::string(100, 'a'); }},
          {"catalog key absent", [](Fixture& f) { f.first().catalogKey.reset(); }},
          {"catalog key empty", [](Fixture& f) { f.first().catalogKey = ""; }},
          {"catalog key begins with -", [](Fixture& f) { f.first().catalogKey = "-icon"; }},
          {"catalog key begins with _", [](Fixture& f) { f.first().catalogKey = "_icon"; }},
          {"catalog key with upper case", [](Fixture& f) { f.first().catalogKey = "iCon"; }},
          {"catalog key with slash", [](Fixture& f) { f.first().catalogKey = "icon/1"; }},
          {"catalog key padded", [](Fixture& f) { f.first().catalogKey = "icon "; }},
          // Labels.
          {"label of 101 clusters", [](Fixture& f) { f.first().label = repeated(kCombiningE, 101); }},
          {"label of 101 letters", [](Fixture& f) { f.first().label = std::string(101, 'a'); }},
          {"label empty", [](Fixture& f) { f.first().label = ""; }},
          {"label with a tab", [](Fixture& f) { f.first().label = "My\tApp"; }},
          {"label with a format character", [](Fixture& f) { f.first().label = "My\xe2\x80\x8b" "App"; }},
          {"label with trailing space", [](Fixture& f) { f.first().label = "My App "; }},
          {"label with leading line break", [](Fixture& f) { f.first().label = "\nMy App"; }},
          // Numbers.
          {"priority -1", [](Fixture& f) { f.first().priority = -1; }},
          {"priority 1000001", [](Fixture& f) { f.first().priority = 1'000'001; }},
          {"id 0", [](Fixture& f) { f.first().id = 0; }},
          {"id 2147483648", [](Fixture& f) { f.first().id = 2147483648; }},
          {"icon id 0", [](Fixture& f) { f.first().iconId = 0; }},
          {"icon id 2147483648", [](Fixture& f) { f.first().iconId = 2147483648; }},
          {"assignment of another theme", [](Fixture& f) { f.first().themeId = 43; }},
          {"data of another theme", [](Fixture& f) { f.data.themeId = 43; for (auto& a : f.data.assignments) a.themeId = 43; }},
          // Targets.
          {"another target kind", [](Fixture& f) { f.first().targetKind = "application"; }},
          {"bundle identifier with trailing space", [](Fixture& f) { f.first().targetValue = "com.example.app1 "; }},
          {"bundle identifier of one piece", [](Fixture& f) { f.first().targetValue = "example"; }},
          {"two dots in a row", [](Fixture& f) { f.first().targetValue = "com..example"; }},
          {"leading dot", [](Fixture& f) { f.first().targetValue = ".com.example"; }},
          {"trailing dot", [](Fixture& f) { f.first().targetValue = "com.example."; }},
          {"piece begins with -", [](Fixture& f) { f.first().targetValue = "com.-example"; }},
          {"piece ends with -", [](Fixture& f) { f.first().targetValue = "com.example-"; }},
          {"piece ends with _", [](Fixture& f) { f.first().targetValue = "com_.example"; }},
          {"non-ASCII letter", [](Fixture& f) { f.first().targetValue = "com.ex\xc3\xa4mple"; }},
          {"bundle identifier of 256", [](Fixture& f) { f.first().targetValue = "a." + std::string(254, 'b'); }},
          // URLs.
          {"download URL of 2049 bytes",
           [](Fixture& f) { f.first().downloadUrl = "https://cdn.example/" + std::string(2049 - 20, 'x'); }},
          {"thumbnail URL of 2049 bytes",
           [](Fixture& f) { f.first().thumbnailUrl = "https://cdn.example/" + std::string(2049 - 20, 'y'); }},
          {"canonical form past 2048 bytes", [](Fixture& f) { f.first().downloadUrl = "/" + std::string(2040, 'x'); }},
          {"download URL empty", [](Fixture& f) { f.first().downloadUrl = ""; }},
          {"download URL padded", [](Fixture& f) { f.first().downloadUrl = " /icons/1/download"; }},
          {"download URL with a control", [](Fixture& f) { f.first().downloadUrl = "/icons/1/\x7f"; }},
          {"download URL without canonical form", [](Fixture& f) { f.first().downloadUrl = "ftp://cdn.example/a"; }},
          {"thumbnail URL without canonical form", [](Fixture& f) { f.first().thumbnailUrl = "http://cdn.example/a"; }},
          // Digests and figures.
          {"asset digest in upper case", [](Fixture& f) { f.first().assetSHA256.emplace(64, 'A'); }},
          {"asset digest absent", [](Fixture& f) { f.first().assetSHA256.reset(); }},
          {"manifest digest of the data in upper case",
           [](Fixture& f) {
             f.refresh();
             // Only the data's copy changes; the theme keeps the lower-case digest. A refresh
             // after the change would write both again, so the case turns it off.
             for (auto& c : *f.data.assignmentManifestSHA256) c = static_cast<char>(std::toupper(c));
           },
           false},
          {"manifest digest the theme does not announce",
           [](Fixture& f) {
             f.refresh();
             // The theme still announces the digest of the list, so only the agreement between the
             // two announcements is broken.
             f.data.assignmentManifestSHA256 = std::string(64, '0');
           },
           false},
          {"version absent", [](Fixture& f) { f.data.assignmentVersion.reset(); }},
          {"version other than announced", [](Fixture& f) { f.data.assignmentVersion = 8; }},
          {"version 2147483648", [](Fixture& f) { f.theme.assignmentVersion = f.data.assignmentVersion = 2147483648; }},
          {"one assignment more than announced",
           [](Fixture& f) {
             f.refresh();
             f.theme.assignmentCount = *f.theme.assignmentCount + 1;
           },
           false},
          {"one assignment fewer than announced",
           [](Fixture& f) {
             f.refresh();
             f.theme.assignmentCount = *f.theme.assignmentCount - 1;
           },
           false},
          {"more icons than announced", [](Fixture& f) { f.theme.iconCount = 2; }},
          {"the received list hashes to another digest",
           [](Fixture& f) {
             f.refresh();
             // Renamed after the digests were announced: theme and data still agree, and the label
             // is acceptable in itself, but the list no longer hashes to what they announce.
             f.first().label = "Renamed";
           },
           false},
          // Duplicates and icon identity.
          {"duplicate assignment id", [](Fixture& f) { f.second().id = f.first().id; }},
          {"duplicate bundle identifier",
           [](Fixture& f) {
             f.second().targetValue = f.first().targetValue;
             // The different priority shows that two assignments for one application are refused
             // even when the priority could rank them.
             f.second().priority = 999;
           }},
          {"shared icon with another thumbnail",
           [](Fixture& f) {
             // Everything that identifies the icon is shared except the thumbnail, so only the
             // comparison of thumbnails can refuse this set.
             auto& b = f.second();
             b.iconId = f.first().iconId;
             b.assetSHA256 = f.first().assetSHA256;
             b.catalogKey = f.first().catalogKey;
             b.downloadUrl = f.first().downloadUrl;
             b.thumbnailUrl = "/icons/other/thumbnail";
           }},
          {"shared icon with another asset digest",
           [](Fixture& f) {
             // The digest is the one field not copied: the second assignment keeps digestOf(2)
             // while claiming icon 101, whose digest is digestOf(1).
             auto& b = f.second();
             b.iconId = f.first().iconId;
             b.catalogKey = f.first().catalogKey;
             b.downloadUrl = f.first().downloadUrl;
             b.thumbnailUrl = f.first().thumbnailUrl;
           }},
          {"two icons with one catalog key", [](Fixture& f) { f.second().catalogKey = f.first().catalogKey; }},
          {"two icons with one canonical download URL",
           [](Fixture& f) { f.second().downloadUrl = "https://Catalog.EXAMPLE/icons/1/download"; }},
      },
      false);
}

// The identity checks read what earlier assignments left (their canonical URLs inside the manifest being built):
// at the largest set, the last assignment sharing the first one's icon is compared with the first entry as
// received, after every other entry was added.
TEST(ThemeValidationTest, AtTheLargestSetTheLastAssignmentIsComparedWithTheFirst) {
  const struct {
    const char* name;
    std::function<void(RemoteThemeAssignment&)> change;
    bool accepted;
  } cases[] = {
      {"the same icon", [](RemoteThemeAssignment&) {}, true},
      {"another thumbnail", [](RemoteThemeAssignment& b) { b.thumbnailUrl = "/icons/other/thumbnail"; }, false},
      {"another download URL", [](RemoteThemeAssignment& b) { b.downloadUrl = "/icons/other/download"; }, false},
      {"another catalog key", [](RemoteThemeAssignment& b) { b.catalogKey = "icon-other"; }, false},
      {"another asset digest", [](RemoteThemeAssignment& b) { b.assetSHA256 = digestOf(999999); }, false},
      {"the same canonical download URL in another spelling",
       [](RemoteThemeAssignment& b) { b.downloadUrl = "https://CATALOG.example/icons/1/download"; }, true},
  };
  for (const auto& c : cases) {
    Fixture f(1024);
    // Both references point into the list, so a change in the table must alter fields only and
    // never add or remove entries.
    RemoteThemeAssignment& last = f.data.assignments.back();
    const RemoteThemeAssignment& first = f.first();
    // The last assignment first becomes an exact second use of the first one's icon. The case then
    // changes one field, so a refusal points at that field. The set holds 1023 different icons
    // against 1024 announced, which is allowed.
    last.iconId = first.iconId;
    last.assetSHA256 = first.assetSHA256;
    last.catalogKey = first.catalogKey;
    last.downloadUrl = first.downloadUrl;
    last.thumbnailUrl = first.thumbnailUrl;
    c.change(last);
    // Comes after the change, so that the digest matches the altered list and only the identity
    // rule can refuse it.
    f.refresh();
    const auto manifest = f.validate();
    EXPECT_EQ(manifest.has_value(), c.accepted) << c.name;
    if (manifest) {
      ASSERT_EQ(manifest->assignments.size(), 1024u) << c.name;
      EXPECT_EQ(manifest->assignments.front().canonicalDownloadURL, std::string(kBase) + "/icons/1/download");
      // In the case with another spelling, CATALOG.example is lowered to the same host, so the
      // last entry carries the very same canonical URL as the first.
      EXPECT_EQ(manifest->assignments.back().canonicalDownloadURL, std::string(kBase) + "/icons/1/download");
    }
  }
}

// The duplicate and identity checks at the largest set, with identifiers a large power of two apart (the keys
// that crowd one place of a table indexed by their low bits): distinct ones pass, the last assignment repeating
// the first one's value is found.
TEST(ThemeValidationTest, DuplicatesAreFoundAmongIdentifiersThatShareTheirLowBits) {
  // In each refused row the last assignment repeats one value of the first, with 1022 entries
  // between them, so a lookup that lost an early entry would wrongly accept the set.
  const struct {
    const char* name;
    std::function<void(Fixture&)> change;
    bool accepted;
  } cases[] = {
      {"all distinct", [](Fixture&) {}, true},
      {"the last assignment id repeated", [](Fixture& f) { f.data.assignments.back().id = f.first().id; }, false},
      {"the last bundle identifier repeated",
       [](Fixture& f) { f.data.assignments.back().targetValue = f.first().targetValue; }, false},
      {"the last catalog key repeated for another icon",
       [](Fixture& f) { f.data.assignments.back().catalogKey = f.first().catalogKey; }, false},
      {"the last download URL repeated for another icon",
       [](Fixture& f) { f.data.assignments.back().downloadUrl = f.first().downloadUrl; }, false},
      {"the last icon repeated with another digest",
       [](Fixture& f) {
         // The last assignment claims the first one's icon with the same key and URLs but keeps
         // digestOf(1024), so only the digest contradicts the first entry.
         RemoteThemeAssignment& last = f.data.assignments.back();
         last.iconId = f.first().iconId;
         last.catalogKey = f.first().catalogKey;
         last.downloadUrl = f.first().downloadUrl;
         last.thumbnailUrl = f.first().thumbnailUrl;
       },
       false},
  };
  for (const auto& c : cases) {
    Fixture f(1024);
    for (std::size_t i = 0; i < f.data.assignments.size(); ++i) {
      // Ids become multiples of 1048576, so their low 20 bits are all zero. The largest, 1024 <<
      // 20, is 1073741824 and still within the limit of 2147483647. The cast comes before the
      // shift to make it a 64-bit one.
      f.data.assignments[i].id = static_cast<std::int64_t>(i + 1) << 20;
      // The low 20 bits of every icon id are 7, so these crowd together as well; the largest is
      // 1073741831.
      f.data.assignments[i].iconId = (static_cast<std::int64_t>(i + 1) << 20) + 7;
    }
    // Runs after the renumbering, so a case that copies the first id copies the new one; earlier,
    // the loop would have overwritten it.
    c.change(f);
    f.refresh();
    const auto manifest = f.validate();
    EXPECT_EQ(manifest.has_value(), c.accepted) << c.name;
    if (manifest) {
      EXPECT_EQ(manifest->assignments.size(), 1024u) << c.name;
    }
  }
}

TEST(ThemeValidationTest, RuleHelpersDecideAlone) {
  // One letter is enough: a key has no minimum length beyond not being empty.
  EXPECT_EQ(validatedCatalogKey(std::string("a")), "a");
  EXPECT_EQ(validatedCatalogKey(std::nullopt), std::nullopt);
  EXPECT_TRUE(isValidThemeBundleIdentifier("a.b"));
  EXPECT_FALSE(isValidThemeBundleIdentifier(""));
  // A single dot splits into two empty pieces, whereas "a.b" has two pieces of one letter each.
  EXPECT_FALSE(isValidThemeBundleIdentifier("."));
  EXPECT_TRUE(isValidAssignmentLabel(repeated(kFlag, 100)));
  EXPECT_FALSE(isValidAssignmentLabel(repeated(kFlag, 101)));
  // Refused for the joiner between the two emoji, not for its length.
  EXPECT_FALSE(isValidAssignmentLabel(kJoined));
  EXPECT_EQ(canonicalCatalogURL("/a", fakeCanonical), "https://catalog.example/a");
  // fakeCanonical would accept this path, as it begins with a slash; the line break is refused by
  // canonicalCatalogURL itself.
  EXPECT_EQ(canonicalCatalogURL("/a\n", fakeCanonical), std::nullopt);
  // Without a canonicaliser no URL has a canonical form, so nothing validates.
  EXPECT_EQ(canonicalCatalogURL("/a", CatalogURLCanonicalizer{}), std::nullopt);
  const Fixture fixture;
  EXPECT_FALSE(validateAssignments(fixture.theme, fixture.data, CatalogURLCanonicalizer{}));
}

}  // namespace
}  // namespace quillet::mutations
