// The folder browser's rules without widgets: the listing on real folders (hidden items, folders, packages,
// links, Finder order, also past a long common start of the keys, missing and unreadable folders, the latter also
// for an unprivileged user), the load state machine, the state texts, the filter, which refresh notifications
// concern a folder, selection and history, rubber-band hit testing and the drop rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>
#include <utility>

#include "platform/FileURL.h"
#include "platform/Unicode.h"
#include "support/OtherUserCopies.h"
#include "support/ScopedAccounts.h"
#include "ui/model/FolderContentModel.h"

namespace quillet::ui {
namespace {

namespace fs = std::filesystem;

// Exercises the folder browser's model without widgets, on real temporary folders for the listing
// and on made-up values for the other rules. Listing tests build a folder, load it through one
// helper and compare names written with a trailing slash for folders, so one comparison covers
// order, hidden items and folder marks. State tests hand the ticket from begin to complete or
// spinnerElapsed and read the state that results. The remaining tests call functions on plain
// values or count the signals of the bindings object. One listing test starts this program again
// as another user and therefore needs root.
class TemporaryFolder {
 public:
  // mkdtemp replaces the X characters in place, so the pattern must be a writable string, and it
  // holds the real path afterwards. A constructor cannot use the fatal ASSERT macros, so a failure
  // aborts the program.
  TemporaryFolder() {
    std::string pattern = (fs::path(::testing::TempDir()) / "folder-content-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  // The owner's rights are restored first, because a test may have changed the folder's mode and
  // removal needs them. Both calls take an error code so that nothing is thrown from the
  // destructor.
  ~TemporaryFolder() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The temporary stream closes at the end of the statement, so the file is on disk when touch
// returns.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Appends a slash to items marked as directories, so the expected lists also check that mark and
// not just the names.
std::vector<std::string> namesOf(const std::vector<FolderItem>& items) {
  std::vector<std::string> names;
  for (const FolderItem& item : items) names.push_back(item.name() + (item.isDirectory ? "/" : ""));
  return names;
}

// Loads a real folder: the path differs from the combined list's key, so the empty application
// list is a mere placeholder. Failure descriptions go to the vector when one is given and are
// dropped otherwise.
FolderLoadOutcome list(const fs::path& path, std::vector<std::string>* logged = nullptr) {
  return loadContents(
      path.string(), "COMBINED_APPLICATIONS", [] { return std::vector<std::string>{}; },
      [logged](const std::string& description) {
        if (logged) logged->push_back(description);
      });
}

// ---- listing ----

TEST(FolderContentListing, SkipsHiddenItemsMarksFoldersAndSortsInFinderOrder) {
  TemporaryFolder folder;
  for (const char* name : {"File10", "file2", "File1", ".hidden", "b.txt", "A.txt", "Report 9.pdf", "report 10.pdf"}) {
    touch(folder.path() / name);
  }
  fs::create_directory(folder.path() / "Sub");
  fs::create_directories(folder.path() / "Tool.app" / "Contents");
  fs::create_directory(folder.path() / ".git");
  // A link to a folder counts as a folder and is expected as "LinkToSub/". The link below it leads
  // nowhere, yet it is still listed, as a plain item.
  fs::create_directory_symlink(folder.path() / "Sub", folder.path() / "LinkToSub");
  fs::create_symlink(folder.path() / "nowhere", folder.path() / "Dangling");

  std::vector<std::string> logged;
  const FolderLoadOutcome outcome = list(folder.path(), &logged);
  ASSERT_EQ(outcome.kind, FolderLoadOutcome::Kind::contents);
  // Digit runs compare as numbers, so File1, file2, File10 follow 1, 2, 10, and "Report 9.pdf"
  // comes before "report 10.pdf". Folders are not grouped: "LinkToSub/" stands between files. The
  // package Tool.app carries the folder mark too.
  EXPECT_EQ(namesOf(outcome.contents),
            (std::vector<std::string>{"A.txt", "b.txt", "Dangling", "File1", "file2", "File10", "LinkToSub/",
                                      "Report 9.pdf", "report 10.pdf", "Sub/", "Tool.app/"}));
  EXPECT_EQ(outcome.contents.front().path, (folder.path() / "A.txt").string());
  EXPECT_TRUE(logged.empty());
}

TEST(FolderContentListing, AnEmptyFolderOrOneOfHiddenItemsListsNothing) {
  TemporaryFolder folder;
  // A default outcome stands for a successful listing without items, so this comparison also rules
  // out a failure kind.
  EXPECT_EQ(list(folder.path()), FolderLoadOutcome{});
  touch(folder.path() / ".DS_Store");
  touch(folder.path() / "Icon\r");  // the folder's custom icon, invisible as in the Finder
  EXPECT_EQ(list(folder.path()), FolderLoadOutcome{});
}

TEST(FolderContentListing, MissingFoldersAreMissingWithoutALogAndOtherFailuresAreUnreadableAndLogged) {
  TemporaryFolder folder;
  touch(folder.path() / "file");
  fs::create_symlink(folder.path() / "gone", folder.path() / "dangling");
  // What is missing depends on the path, not on one error code: "file/below" runs through a
  // regular file and counts as missing, while "file" itself exists but cannot be listed and counts
  // as unreadable. An empty path is missing too.
  const struct {
    fs::path path;
    FolderLoadOutcome::Kind kind;
    bool logs;
  } cases[] = {
      {folder.path() / "gone", FolderLoadOutcome::Kind::missing, false},
      {folder.path() / "dangling", FolderLoadOutcome::Kind::missing, false},
      {folder.path() / "file" / "below", FolderLoadOutcome::Kind::missing, false},
      {fs::path(), FolderLoadOutcome::Kind::missing, false},
      {folder.path() / "file", FolderLoadOutcome::Kind::unreadable, true},  // not a directory
  };
  for (const auto& c : cases) {
    // A fresh vector for each case, so the count below belongs to this path alone.
    std::vector<std::string> logged;
    EXPECT_EQ(list(c.path, &logged).kind, c.kind) << c.path;
    EXPECT_EQ(logged.size(), c.logs ? 1u : 0u) << c.path;
  }
  std::vector<std::string> logged;
  list(folder.path() / "file", &logged);
  ASSERT_EQ(logged.size(), 1u);
  // The logged description is the system's own text for the error, without the path or a prefix.
  EXPECT_EQ(logged[0], std::string(std::strerror(ENOTDIR)));
}

TEST(FolderContentListing, TheCombinedListKeepsTheManagersOrderAndMarksBundlesAsFolders) {
  // The path equals the key here, so the items come from the callback and no folder is read. Zed
  // stays before Alpha, which shows that this list is not sorted by name.
  const FolderLoadOutcome outcome = loadContents(
      "COMBINED_APPLICATIONS", "COMBINED_APPLICATIONS",
      [] { return std::vector<std::string>{"/Applications/Zed.app", "/Applications/Alpha.app"}; }, nullptr);
  EXPECT_EQ(outcome.contents, (std::vector<FolderItem>{{"/Applications/Zed.app", true}, {"/Applications/Alpha.app", true}}));
}

// A folder without read permission for an unprivileged user: the listing runs in a child under that user.
TEST(FolderContentListing, AFolderTheUserMayNotReadIsUnreadable) {
  // With the variable set, this process is the child started further down. It lists the given
  // folder and leaves through _Exit with 0 for unreadable or 3 for anything else, so the root
  // check and the account setup below are not run again.
  if (const char* child = std::getenv("QUILLET_FOLDER_LISTING_CHILD")) {
    const FolderLoadOutcome outcome = list(child);
    std::_Exit(outcome.kind == FolderLoadOutcome::Kind::unreadable ? 0 : 3);
  }
  ASSERT_EQ(::geteuid(), 0u) << "the case runs a child as an unprivileged user, which needs root";
  // An account of this run only, removed when the case ends (also when a check fails midway).
  const std::string name = "quillet-list-" + std::to_string(::getpid());
  quillet::testsupport::ScopedAccounts accounts;
  // The name is registered before useradd runs, so the clean-up covers the account even if an
  // assertion below ends the test early.
  accounts.user(name);
  ASSERT_TRUE(quillet::testsupport::ScopedAccounts::expectRan(
      "useradd --system --no-create-home --shell /usr/sbin/nologin --user-group " + name));
  const passwd* user = ::getpwnam(name.c_str());
  ASSERT_NE(user, nullptr);
  // getpwnam returns a pointer to storage that a later lookup may overwrite, so the two ids are
  // copied out at once.
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  TemporaryFolder folder;
  // Others may pass through this folder but not read it. The child can therefore reach Locked by
  // its path, and the refusal comes from Locked itself.
  fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::others_exec);
  const fs::path locked = folder.path() / "Locked";
  fs::create_directory(locked);
  touch(locked / "inside");
  fs::permissions(locked, fs::perms::owner_all);  // 0700, owned by root
  // The child is a copy of this program that the user can run: the build may lie where only root can enter.
  const quillet::testsupport::OtherUserCopies copies("quillet-listing-child");
  const std::string self = copies.file(fs::read_symlink("/proc/self/exe")).string();
  // setpriv switches user and group and drops the supplementary groups, so no right of root's
  // groups remains. The filter limits the child to this one test, and its output is discarded
  // because the exit code carries the answer.
  const std::string command = "QUILLET_FOLDER_LISTING_CHILD='" + locked.string() + "' setpriv --reuid=" +
                              std::to_string(uid) + " --regid=" + std::to_string(gid) +
                              " --clear-groups '" + self +
                              "' --gtest_filter=FolderContentListing.AFolderTheUserMayNotReadIsUnreadable "
                              ">/dev/null 2>&1";
  // system returns a wait status, not an exit code, so it has to be unpacked: a child ended by a
  // signal must not pass for one that exited with 0.
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // The same folder read by its owner lists.
  EXPECT_EQ(namesOf(list(locked).contents), std::vector<std::string>{"inside"});
}

TEST(FolderContentListing, FinderOrderComparesDigitRunsByValueAndIgnoresCase) {
  std::vector<FolderItem> items;
  for (const char* name : {"img12.png", "IMG2.png", "img1.png", "Zebra", "apple", "Apple"}) {
    items.push_back({std::string("/f/") + name, false});
  }
  // "Apple" and "apple" have equal keys, so their bytes decide: A is 0x41 and a is 0x61, which
  // puts the capital first. The three images follow 1, 2, 12 whatever the case of their letters.
  sortInFinderOrder(items);
  const std::vector<std::string> names = namesOf(items);
  // Case never decides before the letters do; equal keys fall back to the bytes so the order is total.
  EXPECT_EQ(names, (std::vector<std::string>{"Apple", "apple", "img1.png", "IMG2.png", "img12.png",
                                             "Zebra"}));
}

// Names whose collation keys agree over their first bytes (one long common start) and part only further on, or
// not at all: the order still follows the whole key, and names of one key follow their bytes.
TEST(FolderContentListing, FinderOrderHoldsBeyondALongCommonStart) {
  // Each entry must sort after the one above it. A name comes before its own extensions, 9 before
  // 10, and digits before letters.
  const std::vector<std::string> ordered{
      "Quarterly",
      "Quarterly Summary",
      "Quarterly Summary 9",
      "Quarterly Summary 10",
      "Quarterly Summary a",
      "Quarterly Summary B",          // the key decides, not the bytes ("B" < "a")
      "QUARTERLY SUMMARY c",          // equal keys: by bytes
      "Quarterly Summary c",
      "Quarterly Summary e",
      "Quarterly Summary \xC3\xA9",   // an accent counts after the letter and before the next one
      "Quarterly Summary f",
      "Quarterly Summary f 2",
  };
  // Fed in reverse and in an interleaved order, both through the sort alone and through a listing of a folder.
  std::vector<std::string> interleaved;
  // Takes the even positions 0, 2, 4 and so on, then the odd ones, so neighbours in the expected
  // order start far apart.
  for (std::size_t i = 0; i < ordered.size(); i += 2) interleaved.push_back(ordered[i]);
  for (std::size_t i = 1; i < ordered.size(); i += 2) interleaved.push_back(ordered[i]);
  // Both inputs must give the same result, which shows that the order of these distinct names does
  // not depend on how they arrive.
  for (const std::vector<std::string>& input :
       {std::vector<std::string>(ordered.rbegin(), ordered.rend()), interleaved}) {
    std::vector<FolderItem> items;
    for (const std::string& name : input) items.push_back({"/f/" + name, false});
    sortInFinderOrder(items);
    EXPECT_EQ(namesOf(items), ordered);
  }
  TemporaryFolder folder;
  for (const std::string& name : interleaved) touch(folder.path() / name);
  // The folder returns its entries in an order of its own, so this passes only if the listing
  // sorts them by the same rule.
  EXPECT_EQ(namesOf(list(folder.path()).contents), ordered);
}

// Items of one name (from different folders, or the same item twice) keep the order they came in, also among
// enough others that the sort does more than insert.
TEST(FolderContentListing, FinderOrderKeepsItemsOfOneNameInTheirOrder) {
  std::vector<FolderItem> items, expected;
  for (int i = 0; i < 100; ++i) {
    // 37 shares no factor with 100, so the 100 folder numbers are all different but scrambled: 0,
    // 37, 74, 11 and so on. A sort that fell back to the whole path would reorder the items and
    // fail. Every third one is marked as a folder, so the mark must not influence the order
    // either.
    items.push_back({"/d" + std::to_string((i * 37) % 100) + "/Same", i % 3 == 0});
    items.push_back({"/e/other " + std::to_string(99 - i), false});
  }
  // A second copy of "/d0/Same", the first item. It has to end up last among the items of that
  // name, because it came in last.
  items.push_back(items.front());
  // The "other" names went in from 99 down to 0 and must come out from 0 to 99, all of them before
  // "Same".
  for (int i = 0; i < 100; ++i) expected.push_back({"/e/other " + std::to_string(i), false});
  // Collects the "Same" items in input order, which is what a stable sort must keep.
  for (const FolderItem& item : items) {
    if (item.name() == "Same") expected.push_back(item);
  }
  sortInFinderOrder(items);
  EXPECT_EQ(items, expected);
}

// A folder of a few thousand names made of shared starts, digit runs, case and accents lists in the order of the
// collation key, equal keys by bytes, with every folder marked.
TEST(FolderContentListing, AListingOfManyNamesFollowsTheKeyThenTheBytes) {
  TemporaryFolder folder;
  const char* starts[] = {"Photo ", "photo_", "PHOTO ", "Report-", "r\xC3\xA9port ",
                          "A very long shared start of a name "};
  struct Made {
    std::string key, name, shown;  // shown: as namesOf writes it
  };
  std::vector<Made> made;
  std::set<std::string> taken;
  // Creates the entry on disk and records what the listing should show for it. A name that was
  // already used is skipped, so the list holds one record for each entry on disk.
  const auto add = [&](const std::string& name, bool isFolder) {
    if (!taken.insert(name).second) return;
    if (isFolder) {
      fs::create_directory(folder.path() / name);
    } else {
      touch(folder.path() / name);
    }
    // The key is computed here directly, so the expected order does not go through
    // sortInFinderOrder.
    made.push_back({platform::unicode::localizedStandardSortKey(name), name, name + (isFolder ? "/" : "")});
  };
  // The remainders vary start, number, letter and extension independently. For i = 14 the name is
  // "PHOTO 199A.JPG": start 2, and 14 * 7919 = 110866, which leaves 199 modulo 997.
  for (std::size_t i = 0; i < 3000; ++i) {
    const std::string name = std::string(starts[i % 6]) + std::to_string((i * 7919) % 997) +
                             (i % 4 == 0 ? "a" : "A") + (i % 5 == 0 ? ".jpg" : ".JPG");
    add(name, i % 11 == 0);
    // Now and then the same name in capitals: a name of the same key.
    if (i % 7 == 0) {
      std::string capitals = name;
      // Just ASCII letters change, so the two bytes of an accented letter stay as they are and the
      // name remains valid UTF-8. A name already in capitals, such as "PHOTO 199A.JPG", gives
      // itself and is dropped by add.
      for (char& c : capitals) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      add(capitals, i % 3 == 0);
    }
  }
  // Made with touch and not with add, so it is missing from the expected list and must be missing
  // from the listing.
  touch(folder.path() / ".hidden 1");
  std::sort(made.begin(), made.end(), [](const Made& a, const Made& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.name < b.name;
  });
  std::vector<std::string> expected;
  for (const Made& entry : made) expected.push_back(entry.shown);
  // Guards against a comparison of two short or empty lists that would pass without testing a
  // large folder.
  ASSERT_GT(expected.size(), 2000u);
  const FolderLoadOutcome outcome = list(folder.path());
  ASSERT_EQ(outcome.kind, FolderLoadOutcome::Kind::contents);
  EXPECT_EQ(namesOf(outcome.contents), expected);
}

// ---- filter and states ----

TEST(FolderContentFilter, MatchesIgnoringCaseAndHighlightsTheFirstMatch) {
  EXPECT_TRUE(nameMatchesFilter("Report.PDF", "pdf"));
  EXPECT_TRUE(nameMatchesFilter("Straße", "STRASSE"));  // full case folding
  EXPECT_TRUE(nameMatchesFilter("anything", ""));
  EXPECT_FALSE(nameMatchesFilter("Report.PDF", "doc"));

  // The range is a start and a length: "pdf" begins after the seven characters of "Report.", hence
  // 7 and 3.
  EXPECT_EQ(highlightRange("Report.pdf", "PDF"), (HighlightRange{7, 3}));
  // "xa" occurs at 1 and at 3, and the earlier one is highlighted.
  EXPECT_EQ(highlightRange("aXaXa", "xa"), (HighlightRange{1, 2}));
  EXPECT_EQ(highlightRange("Report.pdf", "doc"), std::nullopt);
  // An empty filter matches every name but highlights nothing, so it gives no range rather than
  // one of length zero.
  EXPECT_EQ(highlightRange("Report.pdf", ""), std::nullopt);

  const std::vector<FolderItem> items{{"/f/Alpha", false}, {"/f/beta", true}, {"/f/ALPINE", false}};
  // Filtering keeps the order and the spelling of the items and leaves out beta.
  EXPECT_EQ(namesOf(applyFilter(items, "alp")), (std::vector<std::string>{"Alpha", "ALPINE"}));
  EXPECT_EQ(applyFilter(items, ""), items);
}

TEST(FolderContentStates, TextsOfTheFourMessageStates) {
  EXPECT_EQ(stateViewContent(FolderShownState::unreadable, ""),
            (FolderStateViewContent{"lock.fill", "Quillet can’t read this folder",
                                    "Give Quillet access to it in System Settings, then come back.",
                                    std::string("Open Privacy & Security")}));
  EXPECT_EQ(stateViewContent(FolderShownState::missing, ""),
            (FolderStateViewContent{"questionmark.folder", "This folder is no longer available",
                                    "It may have been moved or renamed, or its disk may be disconnected.",
                                    std::nullopt}));
  // The search text appears in the message as it was typed, case and space included.
  EXPECT_EQ(stateViewContent(FolderShownState::noMatches, "zz Top"),
            (FolderStateViewContent{"magnifyingglass", "No matches", "Nothing here matches “zz Top”.", std::nullopt}));
  EXPECT_EQ(stateViewContent(FolderShownState::empty, ""),
            (FolderStateViewContent{"folder", "This folder is empty",
                                    "Add files here, or pick another folder in the sidebar.", std::nullopt}));
  // The grid and the spinner are not message states, so there is no content for them.
  EXPECT_EQ(stateViewContent(FolderShownState::grid, ""), std::nullopt);
  EXPECT_EQ(stateViewContent(FolderShownState::loadingSpinner, ""), std::nullopt);
}

// ---- load state machine ----

FolderLoadOutcome contents(std::initializer_list<const char*> names) {
  // The kind is left at its default, a successful listing, so an empty list of names means an
  // empty folder and not a failure.
  FolderLoadOutcome outcome;
  for (const char* name : names) outcome.contents.push_back({std::string("/f/") + name, false});
  return outcome;
}

TEST(FolderLoadStateMachine, BeforeTheFirstListingAnEmptyGridThenTheSpinnerAfterItsDelay) {
  FolderLoadState state;
  EXPECT_EQ(state.shownState(), FolderShownState::grid);
  // begin hands out the ticket that later calls must present. Starting a load does not change what
  // is shown; the spinner appears once its delay is reported with that ticket.
  const auto ticket = state.begin("/f");
  EXPECT_EQ(state.shownState(), FolderShownState::grid);
  EXPECT_TRUE(state.spinnerElapsed(ticket, "/f"));
  EXPECT_EQ(state.shownState(), FolderShownState::loadingSpinner);
  EXPECT_TRUE(state.complete(ticket, "/f", contents({"a"})));
  EXPECT_FALSE(state.isLoading());
  EXPECT_TRUE(state.hasLoadedOnce());
  EXPECT_EQ(state.shownState(), FolderShownState::grid);
}

TEST(FolderLoadStateMachine, AListingFasterThanTheDelayNeverShowsTheSpinner) {
  FolderLoadState state;
  const auto ticket = state.begin("/f");
  EXPECT_TRUE(state.complete(ticket, "/f", contents({})));
  // Completion has ended this load, so its ticket no longer brings up the spinner, although the
  // path still matches.
  EXPECT_FALSE(state.spinnerElapsed(ticket, "/f"));  // the timer fired late: the spinner was cancelled
  EXPECT_FALSE(state.isLoading());
  EXPECT_EQ(state.shownState(), FolderShownState::empty);
}

TEST(FolderLoadStateMachine, StaleListingsAreDroppedWithoutTouchingAnything) {
  FolderLoadState state;
  const auto first = state.begin("/slow");
  const auto second = state.begin("/fast");
  // The path is the one shown, so the refusal rests on the ticket alone: the second begin has
  // replaced the first.
  EXPECT_FALSE(state.spinnerElapsed(first, "/fast"));
  EXPECT_TRUE(state.complete(second, "/fast", contents({"new"})));
  EXPECT_FALSE(state.complete(first, "/fast", contents({"old1", "old2"})));  // late and superseded
  EXPECT_EQ(namesOf(state.items()), std::vector<std::string>{"new"});

  // The folder shown changed while a current ticket's listing ran: dropped, isLoading untouched.
  const auto third = state.begin("/a");
  EXPECT_TRUE(state.spinnerElapsed(third, "/a"));
  // Here the ticket is current but the folder shown is now "/b", so the listing of "/a" is
  // refused. Both ticket and path must match for a result to be taken.
  EXPECT_FALSE(state.complete(third, "/b", contents({"x"})));
  EXPECT_TRUE(state.isLoading());
  EXPECT_EQ(namesOf(state.items()), std::vector<std::string>{"new"});
  // A reload of a non-empty folder keeps its tiles instead of the spinner.
  EXPECT_EQ(state.shownState(), FolderShownState::grid);
}

TEST(FolderLoadStateMachine, OutcomesPickTheStateAndOnlyAListingClearsAFailure) {
  FolderLoadState state;
  auto ticket = state.begin("/f");
  state.complete(ticket, "/f", contents({"a", "b"}));
  ticket = state.begin("/f");
  state.complete(ticket, "/f", FolderLoadOutcome::unreadable());
  // A failure also empties the items, so tiles of the earlier listing do not remain behind the
  // message.
  EXPECT_TRUE(state.items().empty());
  EXPECT_EQ(state.shownState(), FolderShownState::unreadable);
  // The search text stays set through the next loads, which is why the listing of apple and berry
  // further down shows apple alone.
  state.setSearchText("a");
  EXPECT_EQ(state.shownState(), FolderShownState::unreadable);  // the failure wins over "No matches"
  ticket = state.begin("/f");
  state.complete(ticket, "/f", FolderLoadOutcome::missing());
  EXPECT_EQ(state.shownState(), FolderShownState::missing);
  ticket = state.begin("/f");
  state.complete(ticket, "/f", contents({"apple", "berry"}));
  EXPECT_EQ(state.loadFailure(), std::nullopt);
  EXPECT_EQ(namesOf(state.filteredItems()), std::vector<std::string>{"apple"});
  state.setSearchText("zz");
  EXPECT_EQ(state.shownState(), FolderShownState::noMatches);
  state.setSearchText("");
  // Clearing the text brings berry back without another load: the filter narrows the view and the
  // full list is kept.
  EXPECT_EQ(state.filteredItems().size(), 2u);
  EXPECT_EQ(state.shownState(), FolderShownState::grid);
}

TEST(FolderLoadStateMachine, FilteringAnEmptyFolderSaysNoMatchesNotEmpty) {
  FolderLoadState state;
  const auto ticket = state.begin("/f");
  state.complete(ticket, "/f", contents({}));
  EXPECT_EQ(state.shownState(), FolderShownState::empty);
  // The state depends on the search text here, since the folder has no items either way.
  state.setSearchText("q");
  EXPECT_EQ(state.shownState(), FolderShownState::noMatches);
}

// ---- refresh notifications ----

TEST(FolderRefreshRules, WhichChangesConcernTheFolderShown) {
  const std::string key = "COMBINED_APPLICATIONS";
  // A change concerns a folder when the item's parent is that folder, after trailing slashes, "."
  // and ".." are resolved: "/Users/me/x/../Docs" is the parent of "/Users/me/Docs/./a.txt". For
  // the combined list the parent does not matter, and the .app extension decides, in any case.
  const struct {
    std::vector<std::string> changed;
    std::string folder;
    bool concerns;
  } cases[] = {
      {{"/Users/me/Docs/a.txt"}, "/Users/me/Docs", true},
      {{"/Users/me/Docs/a.txt"}, "/Users/me/Docs/", true},
      {{"/Users/me/Docs/./a.txt"}, "/Users/me/x/../Docs", true},
      {{"/Users/me/Docs/Sub/a.txt"}, "/Users/me/Docs", false},  // deeper changes do not count
      {{"/Users/me/Other/a.txt"}, "/Users/me/Docs", false},
      {{"/Users/me/Docs"}, "/Users/me/Docs", false},  // the folder itself lies in its parent
      {{"/Users/me/Docs/Folder/"}, "/Users/me/Docs", true},
      {{"/a.txt"}, "/", true},
      {{}, "/Users/me/Docs", false},
      {{"/Applications/Mail.APP"}, key, true},
      {{"/Applications/Mail.app/"}, key, true},
      {{"/Users/me/Docs/a.txt"}, key, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(changedItemsAffectFolder(c.changed, c.folder, key), c.concerns)
        << (c.changed.empty() ? "" : c.changed[0]) << " in " << c.folder;
  }
}

TEST(FolderRefreshRules, AMissingOrUnusableListRedrawsEverything) {
  const std::string key = "COMBINED_APPLICATIONS";
  const std::string other = platform::fileURLString("/elsewhere/a.txt");
  // The space is escaped in the URL, so the item has to be decoded before its parent is compared
  // with "/shown".
  const std::string here = platform::fileURLString("/shown/a b.txt");
  EXPECT_TRUE(refreshConcernsFolder(nlohmann::json(), "/shown", key));
  EXPECT_TRUE(refreshConcernsFolder(nlohmann::json::object(), "/shown", key));
  EXPECT_TRUE(refreshConcernsFolder({{"changedItems", "not a list"}}, "/shown", key));
  EXPECT_TRUE(refreshConcernsFolder({{"changedItems", {42}}}, "/shown", key));
  EXPECT_TRUE(refreshConcernsFolder({{"changedItems", {"/shown/a.txt"}}}, "/shown", key));  // a path, not a URL
  EXPECT_FALSE(refreshConcernsFolder({{"changedItems", {other}}}, "/shown", key));
  // One item in the folder is enough, wherever it stands in the list.
  EXPECT_TRUE(refreshConcernsFolder({{"changedItems", {other, here}}}, "/shown", key));
  EXPECT_TRUE(applicationsReloadConcernsFolder(key, key));
  // The reload of applications concerns the combined list, not the folder /Applications, which is
  // listed from disk.
  EXPECT_FALSE(applicationsReloadConcernsFolder("/Applications", key));
}

// ---- selection and history ----

TEST(FolderSelectionRules, ClicksCommandClicksAndDragStarts) {
  using Set = std::set<std::string>;
  EXPECT_EQ(selectionAfterTap({"a", "b"}, "c", false), Set{"c"});
  // A plain click on one of several selected items reduces the selection to that item.
  EXPECT_EQ(selectionAfterTap({"a", "b"}, "a", false), Set{"a"});
  EXPECT_EQ(selectionAfterTap({"a"}, "b", true), (Set{"a", "b"}));
  // With the command flag a click toggles: b was selected and is taken out, while a stays.
  EXPECT_EQ(selectionAfterTap({"a", "b"}, "b", true), Set{"a"});
  EXPECT_EQ(selectionAfterTap({}, "a", true), Set{"a"});

  // Dragging an unselected item selects it alone. Dragging one that is already selected keeps the
  // whole selection, so several items can be dragged together.
  EXPECT_EQ(selectionForDragStart({"a", "b"}, "c"), Set{"c"});
  EXPECT_EQ(selectionForDragStart({"a", "b"}, "b"), (Set{"a", "b"}));

  const std::vector<FolderItem> shown{{"a", false}, {"c", false}};
  // b is no longer among the items shown, so it leaves the selection.
  EXPECT_EQ(selectionWithinShown({"a", "b", "c"}, shown), (Set{"a", "c"}));
}

TEST(FolderHistoryRules, EnteringAFolderDropsTheForwardHistory) {
  // A state is the stack, the index in it and the current path. In the second case the index is 0,
  // so "/b" and "/c" after it are dropped, "/a/b" is appended and the index becomes 1. An empty
  // history starts with the new folder at index 0.
  const struct {
    NavigationState before;
    NavigationState after;
  } cases[] = {
      {{{"/a"}, 0, "/a"}, {{"/a", "/a/b"}, 1, "/a/b"}},
      {{{"/a", "/b", "/c"}, 0, "/a"}, {{"/a", "/a/b"}, 1, "/a/b"}},  // went back twice
      {{{"/a", "/b", "/c"}, 2, "/c"}, {{"/a", "/b", "/c", "/a/b"}, 3, "/a/b"}},
      {{{}, 0, ""}, {{"/a/b"}, 0, "/a/b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(navigateInto(c.before, "/a/b"), c.after);
  const NavigationState start{{"/a"}, 0, "/a"};
  // A double click on a file gives no navigation state, so the history stays as it is.
  EXPECT_EQ(navigationForDoubleTap(start, {"/a/file.txt", false}), std::nullopt);
  EXPECT_EQ(navigationForDoubleTap(start, {"/a/b", true}), navigateInto(start, "/a/b"));
}

TEST(FolderRubberBand, StartsAfterTenPointsAndChoosesTilesByTheirCentre) {
  EXPECT_FALSE(rubberBandStarts({0, 0}, {9.9, 0}));
  EXPECT_TRUE(rubberBandStarts({0, 0}, {10, 0}));
  // The distance is measured in a straight line: 6 and 8 give exactly 10, which is enough, while 6
  // and 7.9 give about 9.92.
  EXPECT_TRUE(rubberBandStarts({0, 0}, {6, 8}));
  EXPECT_FALSE(rubberBandStarts({0, 0}, {6, 7.9}));
  // The drag may run in any direction. From (50, 40) to (10, 90) the left edge is the smaller x,
  // 10, and the size is 40 by 50.
  EXPECT_EQ(rubberBandRect({50, 40}, {10, 90}), QRectF(10, 40, 40, 50));

  // "unframed" has no entry among the frames and must be passed over, just as the frame of "gone"
  // must not add an item that is not shown.
  const std::vector<FolderItem> shown{{"a", false}, {"b", false}, {"c", false}, {"unframed", false}};
  const std::map<std::string, QRectF> frames{{"a", QRectF(16, 16, 108, 110)},      // centre (70, 71)
                                             {"b", QRectF(138, 16, 108, 110)},     // centre (192, 71)
                                             {"c", QRectF(16, 140, 108, 110)},     // centre (70, 195)
                                             {"gone", QRectF(0, 0, 1000, 1000)}};  // not shown
  using Set = std::set<std::string>;
  // A corner covering a's centre only; most of b without its centre.
  EXPECT_EQ(rubberBandSelection(shown, frames, rubberBandRect({60, 60}, {190, 80})), Set{"a"});
  EXPECT_EQ(rubberBandSelection(shown, frames, rubberBandRect({0, 0}, {400, 400})), (Set{"a", "b", "c"}));
  EXPECT_EQ(rubberBandSelection(shown, frames, QRectF(70, 71, 0, 0)), Set{"a"});  // edges count
  EXPECT_EQ(rubberBandSelection(shown, frames, rubberBandRect({300, 300}, {400, 400})), Set{});

  // The selection is cleared when both sides are below 5. One side of 5 or more makes it a real
  // band, even if the other side is 1.
  EXPECT_TRUE(rubberBandEndClearsSelection(QRectF(0, 0, 4.9, 4.9)));
  EXPECT_FALSE(rubberBandEndClearsSelection(QRectF(0, 0, 5, 1)));
  EXPECT_FALSE(rubberBandEndClearsSelection(QRectF(0, 0, 1, 12)));
}

// ---- drops ----

TEST(FolderDropRules, IconsOnAnyTileFilesOnlyOnPlainFolders) {
  const FolderItem folder{"/f/Docs", true}, app{"/f/Mail.APP", true}, file{"/f/a.txt", false};
  // An offer holds the icon flag first and the files flag second. Files need a folder that is not
  // a package, and Mail.APP shows that the extension is compared without regard to case. With both
  // flags set the icon rule applies, so even a file accepts the drop.
  const struct {
    DropOffer offer;
    FolderItem destination;
    bool valid;
  } cases[] = {
      {{true, false}, file, true},   {{true, false}, app, true},    {{true, false}, folder, true},
      {{false, true}, folder, true}, {{false, true}, app, false},   {{false, true}, file, false},
      {{false, false}, folder, false}, {{true, true}, file, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateDrop(c.offer, c.destination), c.valid)
        << c.destination.path << " icon " << c.offer.hasIconPayload << " files " << c.offer.hasFileURLs;
  }
}

TEST(FolderDropRules, FailureTextsAndWhatAnIconDropLeadsTo) {
  EXPECT_EQ(alreadyExistsMessage("a.txt", "Docs"), "“a.txt” already exists in “Docs”.");
  EXPECT_EQ(couldNotMoveMessage("a.txt", "Permission denied"), "Couldn’t move “a.txt” — Permission denied");
  EXPECT_EQ(couldNotDownloadMessage("Sun"), "Couldn’t download “Sun”. Check your connection and try again.");

  using A = IconDropAction;
  // The flags are tested from left to right: either of the first two stops the drop, then the
  // third chooses the local icon even if the fourth is set too. The fourth counts when the first
  // three are false.
  EXPECT_EQ(iconDropAction(true, false, true, true), A::ignore);
  EXPECT_EQ(iconDropAction(false, true, true, true), A::ignore);
  EXPECT_EQ(iconDropAction(false, false, true, true), A::applyLocal);
  EXPECT_EQ(iconDropAction(false, false, false, true), A::installRemote);
  EXPECT_EQ(iconDropAction(false, false, false, false), A::ignore);
}

TEST(FolderBrowserBindingsTest, SettersPublishOnlyChangesAndNavigationSetsPathLast) {
  FolderBrowserBindings bindings;
  int path = 0, selection = 0, history = 0;
  // These connections have no receiver object, so the handlers run inside the setter and the
  // counters are up to date when it returns.
  QObject::connect(&bindings, &FolderBrowserBindings::folderPathChanged, [&] { ++path; });
  QObject::connect(&bindings, &FolderBrowserBindings::selectedItemsChanged, [&] { ++selection; });
  QObject::connect(&bindings, &FolderBrowserBindings::navigationChanged, [&] { ++history; });
  bindings.setFolderPath("/a");
  // The second call passes the value already set, so it must not emit: both counters are expected
  // to stand at 1 after two calls each.
  bindings.setFolderPath("/a");
  bindings.setSelectedItems({"x"});
  bindings.setSelectedItems({"x"});
  EXPECT_EQ(path, 1);
  EXPECT_EQ(selection, 1);
  std::vector<std::string> stackSeenByPathHandler;
  // Reads the stack from inside the path signal. A handler that reacts to the new path must
  // already find the new history, so the path has to be published last.
  QObject::connect(&bindings, &FolderBrowserBindings::folderPathChanged,
                   [&] { stackSeenByPathHandler = bindings.navigationStack(); });
  bindings.setNavigation({{"/a", "/a/b"}, 1, "/a/b"});
  EXPECT_EQ(history, 1);
  // One signal came from setFolderPath and one from setNavigation, which changed the path from
  // "/a" to "/a/b".
  EXPECT_EQ(path, 2);
  EXPECT_EQ(stackSeenByPathHandler, (std::vector<std::string>{"/a", "/a/b"}));
  // Its own state passed back in is copied before it is replaced.
  bindings.setNavigation(bindings.navigation());
  // The state passed back equals the current one, so no further signal is sent.
  EXPECT_EQ(history, 1);
}

}  // namespace
}  // namespace quillet::ui
