// The theme outcome: classification of a reconciliation pass, its sentences and recovery action, the name lists
// in Finder order, the cut of long details and the theme error texts.
#include <gtest/gtest.h>

#include "mutations/ThemeApplicationOutcome.h"
#include "platform/Error.h"
#include "rules/AppearanceReconciliationScope.h"

namespace quillet::mutations {
namespace {

using rules::AppearanceReconciliationFailure;
using rules::AppearanceReconciliationReport;
using rules::RuleTargetIdentity;
using Reason = rules::AppearanceReconciliationFailureReason;
using Operation = AppearanceReconciliationFailure::Operation;
using Kind = ThemeApplicationFeedback::Kind;
using Recovery = ThemeApplicationFeedback::RecoveryAction;

constexpr const char* kApp = "Quillet";
// Expected word for word both for a pass with a restart failure and for a helper error that asks
// for a restart, so the two routes must keep the same sentence.
const std::string kRestart =
    "Restart your Mac once to finish enabling Quillet Helper, then reopen Quillet and apply the theme again.";

// Operation, reason and the attempted flag have no defaults, because the classification turns on
// them and each case should state them. The bundle identifier shows up in a result when the path
// is empty, since the target name then falls back to it.
AppearanceReconciliationFailure failure(std::string path, Operation operation, Reason reason, bool attempted,
                                        std::string message = "failed", std::string bundle = "com.example.app") {
  return {RuleTargetIdentity::application(bundle), std::move(path), operation, std::move(message), reason, attempted};
}

// The counts are set apart from the list and need not agree with it. Some cases rely on that, such
// as two failures counted with none listed, or none counted with one listed.
AppearanceReconciliationReport report(std::int64_t applied, std::int64_t failed,
                                      std::vector<AppearanceReconciliationFailure> failures) {
  AppearanceReconciliationReport r;
  r.applied = applied;
  r.failed = failed;
  r.failures = std::move(failures);
  return r;
}

// Each row feeds one report through outcomeFeedback and pins the kind, whole message and recovery
// action together, so a change in wording or sentence order shows up here.
TEST(ThemeOutcomeTest, PassesGiveTheirSentencesKindAndRecovery) {
  // Listed ahead of the Notes failure in the mixed rows, yet the expected detail is the one from
  // Notes. A failure from a previous attempt supplies the detail when it stands alone, giving
  // "Old: stale".
  const auto previous = failure("/Applications/Old.app", Operation::previousAttempt, Reason::general, true, "stale");
  // The line break and the run of spaces must come out as one space, "first second", which shows
  // that details are condensed before they enter the sentence.
  const auto notes = failure("/Applications/Notes.app", Operation::apply, Reason::general, true, "first\n   second");
  const auto appManagement = [](std::string name) {
    return failure("/Applications/" + name + ".app", Operation::apply, Reason::appManagementAuthorizationRequired, true);
  };
  // The rows list App 10 before App 2, one of them with App 10 twice. The sentence must still name
  // each once, with 2 before 10 by numeric value, and use the plural "have".
  const std::string appManagementSentence =
      "App 2 and App 10 have existing custom icons; allow Quillet in App Management once to remove the old Finder "
      "custom-icon layer, then retry.";
  const struct {
    const char* name;
    AppearanceReconciliationReport report;
    // The kind follows the counts, not the list: failed 0 is a success, otherwise applied above 0
    // makes a warning and applied 0 an error. A listed special failure with failed 0 therefore
    // still gives success, although its message asks for action.
    Kind kind;
    // Sentences come in a fixed order: restart or App Management, then generic failures, then
    // unattempted ones; cache conflicts also precede the generic part. With 4 failed, two
    // conflicts and one unattempted leave one generic failure, so "C: no" appears without the
    // general lead sentence. Two generic failures add that lead. When two special failures face a
    // failed count of 1, the remainder is below zero and no generic sentence may appear.
    std::string message;
    // A restart takes precedence over opening the App Management settings when a pass has both,
    // though both sentences remain in the message. The restart reason counts on apply and restore,
    // even when unattempted, but on resolve it is treated as a generic failure and offers no
    // action.
    std::optional<Recovery> recovery;
  } cases[] = {
      {"nothing failed", report(3, 0, {}), Kind::success, "Theme updated", std::nullopt},
      {"two generic, something applied", report(1, 2, {previous, notes}), Kind::warning,
       "Some icon changes couldn’t be completed. Notes: first second", std::nullopt},
      {"two generic, nothing handled", report(0, 2, {previous, notes}), Kind::error,
       "Some icon changes couldn’t be completed. Notes: first second", std::nullopt},
      {"only a previous attempt", report(1, 1, {previous}), Kind::warning, "Old: stale", std::nullopt},
      {"three unattempted",
       report(1, 3,
              {failure("/a", Operation::apply, Reason::general, false), failure("/b", Operation::apply, Reason::general, false),
               failure("/c", Operation::restore, Reason::general, false)}),
       Kind::warning, "Some remaining icons weren’t attempted. Try again.", std::nullopt},
      {"unattempted restart on restore",
       report(0, 1, {failure("/a", Operation::restore, Reason::systemRestartRequired, false)}), Kind::error, kRestart,
       Recovery::systemRestartRequired},
      {"restart on resolve is no restart failure",
       report(1, 1, {failure("/X.app", Operation::resolve, Reason::systemRestartRequired, true, "gone")}),
       Kind::warning, "X: gone", std::nullopt},
      {"App Management names once, Finder order",
       report(0, 3, {appManagement("App 10"), appManagement("App 2"), appManagement("App 10")}), Kind::error,
       appManagementSentence, Recovery::openAppManagementSettings},
      {"App Management with restart",
       report(2, 3,
              {appManagement("App 10"), failure("/r", Operation::apply, Reason::systemRestartRequired, true),
               appManagement("App 2")}),
       Kind::warning, kRestart + " " + appManagementSentence, Recovery::systemRestartRequired},
      {"one cache conflict",
       report(1, 1, {failure("/Applications/Notes.app", Operation::apply, Reason::protectedApplicationCacheConflict, true)}),
       Kind::warning, "Notes needs app repair before Quillet can change the icon.", std::nullopt},
      {"two cache conflicts and the rest",
       report(1, 4,
              {failure("/B.app", Operation::apply, Reason::protectedApplicationCacheConflict, true),
               failure("/A.app", Operation::apply, Reason::protectedApplicationCacheConflict, true),
               failure("/C.app", Operation::apply, Reason::general, true, "no"),
               failure("/D.app", Operation::apply, Reason::general, false)}),
       Kind::warning,
       "A and B need app repair before Quillet can change the icon. C: no Some remaining icons weren’t attempted. "
       "Try again.",
       std::nullopt},
      {"generic without any failure listed", report(1, 2, {}), Kind::warning,
       "Some icon changes couldn’t be completed. Try again.", std::nullopt},
      {"special failures outnumber failed", report(1, 1, {appManagement("A"), appManagement("B")}), Kind::warning,
       "A and B have existing custom icons; allow Quillet in App Management once to remove the old Finder custom-icon "
       "layer, then retry.",
       Recovery::openAppManagementSettings},
      {"failed 0 is success whatever is listed", report(0, 0, {notes}), Kind::success, "Theme updated", std::nullopt},
      {"failed 0 with a special failure", report(0, 0, {appManagement("A")}), Kind::success,
       "A has an existing custom icon; allow Quillet in App Management once to remove the old Finder custom-icon "
       "layer, then retry.",
       Recovery::openAppManagementSettings},
      {"empty detail", report(1, 1, {failure("/E.app", Operation::apply, Reason::general, true, "")}), Kind::warning,
       "E: ", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto feedback = outcomeFeedback(c.report, std::nullopt, kApp);
    EXPECT_EQ(feedback.kind, c.kind) << c.name;
    EXPECT_EQ(feedback.message, c.message) << c.name;
    EXPECT_EQ(feedback.recoveryAction, c.recovery) << c.name;
    EXPECT_EQ(feedback.undoTarget, std::nullopt) << c.name;
  }
}

TEST(ThemeOutcomeTest, UndoTargetIsCarriedAndEveryValueIsNew) {
  // The random mutation identity makes this target differ from a default one, so the comparison
  // below would notice a target that was replaced by an empty value.
  ThemeApplicationFeedback::UndoTarget target;
  target.theme = rules::ActiveIconTheme{};
  target.expectedPostActionDesiredState.mutationIdentity = rules::UUID::random();
  const auto first = outcomeFeedback(report(1, 0, {}), target, kApp);
  const auto second = outcomeFeedback(report(1, 0, {}), target, kApp);
  EXPECT_EQ(first.undoTarget, target);
  // Equal arguments still give different ids, so two feedback values from the same outcome can be
  // told apart. Tests therefore compare single fields instead of whole values.
  EXPECT_NE(first.id, second.id);
}

TEST(ThemeOutcomeTest, NameListsAndTargetNames) {
  const struct {
    std::vector<std::string> names;
    // Two names are joined by "and" alone; the comma before "and" starts with the third name. An
    // empty list gives an empty string.
    std::string joined;
  } lists[] = {
      {{}, ""}, {{"A"}, "A"}, {{"A", "B"}, "A and B"}, {{"A", "B", "C"}, "A, B, and C"}, {{"A", "B", "C", "D"}, "A, B, C, and D"},
  };
  for (const auto& l : lists) EXPECT_EQ(joinedNameList(l.names), l.joined);

  std::vector<AppearanceReconciliationFailure> failures;
  // Six paths give five names, because App 2 occurs in two folders and duplicates are dropped by
  // name, not by path. The order ignores case, compares digits as numbers and places the accented
  // name between "app" and "Zed", where plain byte order would put it last.
  for (const char* path : {"/Applications/app 10.app", "/Applications/Zed.app", "/Applications/App 2.app",
                           "/Applications/app 1.app", "/Applications/\xc3\x89mile.app", "/Other/App 2.app"}) {
    failures.push_back(failure(path, Operation::apply, Reason::general, true));
  }
  EXPECT_EQ(sortedDistinctTargetNames(failures),
            (std::vector<std::string>{"app 1", "App 2", "app 10", "\xc3\x89mile", "Zed"}));

  // With neither a path nor a bundle identifier there is nothing to name the target by, which
  // leads to the last fallback, "Item".
  const auto fileItem = AppearanceReconciliationFailure{RuleTargetIdentity::fileSystem(1, 2, 3, 4, 5), "",
                                                        Operation::apply, "m", Reason::general, true};
  // The name is the last path component without its final extension: "archive.tar.gz" loses just
  // ".gz", a trailing slash is ignored, and the leading dot of ".hidden" does not start an
  // extension.
  const struct {
    AppearanceReconciliationFailure failure;
    std::string name;
  } names[] = {
      {failure("/Applications/Notes.app", Operation::apply, Reason::general, true), "Notes"},
      {failure("/Applications/Notes.app/", Operation::apply, Reason::general, true), "Notes"},
      {failure("/tmp/archive.tar.gz", Operation::apply, Reason::general, true), "archive.tar"},
      {failure("/Users/me/.hidden", Operation::apply, Reason::general, true), ".hidden"},
      {failure("", Operation::apply, Reason::general, true, "m", "com.example.mail"), "com.example.mail"},
      {fileItem, "Item"},
  };
  for (const auto& n : names) EXPECT_EQ(failureTargetName(n.failure), n.name) << n.failure.path;
}

TEST(ThemeOutcomeTest, DetailsAreCondensedAndCutAt160Characters) {
  // A letter followed by a combining accent: three bytes and two code points, but one character to
  // the reader.
  const std::string combining = "e\xcc\x81";
  // These 160 clusters take 480 bytes and must pass uncut, so the limit has to count clusters.
  // Counting bytes or code points would shorten the text and could separate a letter from its
  // accent.
  std::string combined160;
  for (int i = 0; i < 160; ++i) combined160 += combining;
  // A cut text keeps 157 characters and adds three dots, which makes exactly 160 again. The cut
  // starts at 161 characters; a text of 160 stays whole.
  std::string combined157;
  for (int i = 0; i < 157; ++i) combined157 += combining;
  // White space includes Unicode spaces and separators as well as ASCII ones. Runs shrink to one
  // space and both ends are trimmed, so a text of nothing but white space becomes empty.
  const struct {
    const char* name;
    std::string message;
    std::string expected;
  } cases[] = {
      {"runs of white space", "  one \n\t two\r\n\nthree  ", "one two three"},
      {"Unicode spaces and separators", "one\xc2\xa0two\xe2\x80\xa8three\xe3\x80\x80", "one two three"},
      {"only white space", " \n ", ""},
      {"160 characters", std::string(160, 'a'), std::string(160, 'a')},
      {"161 characters", std::string(161, 'a'), std::string(157, 'a') + "..."},
      {"200 characters", std::string(200, 'b'), std::string(157, 'b') + "..."},
      {"160 clusters of three bytes", combined160, combined160},
      {"161 clusters of three bytes", combined160 + combining, combined157 + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(condensedFailureDetail(c.message), c.expected) << c.name;
}

TEST(ThemeOutcomeTest, ErrorTextsAndErrorFeedback) {
  using Case = ThemeApplicationError::Case;
  // The helper case takes a detail from the caller and appends it to its fixed sentence; the other
  // cases have fixed texts.
  const struct {
    ThemeApplicationError error;
    std::string text;
  } texts[] = {
      {ThemeApplicationError::helperUnavailable("It is switched off."), "Quillet Helper isn't ready. It is switched off."},
      {ThemeApplicationError(Case::manifestUnavailable), "Couldn’t load this theme. Try again."},
      {ThemeApplicationError(Case::invalidManifest), "This theme returned invalid assignment data. Nothing changed."},
      {ThemeApplicationError(Case::downloadFailed), "Couldn’t prepare every theme icon. Nothing changed."},
      {ThemeApplicationError(Case::noAssignments), "This theme isn't ready to apply yet."},
      {ThemeApplicationError(Case::unverifiedUndoTheme),
       "The previous theme artwork can no longer be verified. Nothing changed."},
      {ThemeApplicationError(Case::staleUndoState),
       "Appearance settings changed since this action. Undo is no longer available."},
  };
  for (const auto& t : texts) {
    EXPECT_EQ(t.error.what(), t.text);
    // The same text must come out whether the error arrives as an exception pointer, as here, or
    // is passed directly, as in the last check of the loop.
    const auto feedback = errorFeedback(std::make_exception_ptr(t.error));
    EXPECT_EQ(feedback.kind, Kind::error);
    EXPECT_EQ(feedback.message, t.text);
    EXPECT_EQ(feedback.recoveryAction, std::nullopt);
    EXPECT_EQ(errorFeedback(t.error).message, t.text);
  }

  // Domain and message stay fixed while the code varies, so the different results for 9 and 8
  // below can come from the code alone.
  const auto helperError = [](std::int64_t code) {
    return std::make_exception_ptr(
        platform::ErrorException(platform::Error{rules::kPrivilegedHelperErrorDomain, code, {}, "helper says no"}));
  };
  const auto restart = restartRequiredFeedback(helperError(9));
  // Stops the test if no feedback came back, since the next lines dereference the optional and
  // doing that on an empty one is undefined.
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->kind, Kind::error);
  EXPECT_EQ(restart->message, kRestart);
  EXPECT_EQ(restart->recoveryAction, Recovery::systemRestartRequired);
  // The general entry point must recognise the restart error as well, so a caller gets the
  // recovery action without asking restartRequiredFeedback first.
  EXPECT_EQ(errorFeedback(helperError(9)).recoveryAction, Recovery::systemRestartRequired);

  EXPECT_EQ(restartRequiredFeedback(helperError(8)), std::nullopt);
  // An exception that carries no platform error must give an empty result here and not escape to
  // the caller.
  EXPECT_EQ(restartRequiredFeedback(std::make_exception_ptr(std::runtime_error("disk full"))), std::nullopt);
  // Another code in the helper domain falls through to the error's own message, with neither a
  // recovery action nor an undo target.
  const auto other = errorFeedback(helperError(8));
  EXPECT_EQ(other.message, "helper says no");
  EXPECT_EQ(other.recoveryAction, std::nullopt);
  EXPECT_EQ(other.undoTarget, std::nullopt);
}

}  // namespace
}  // namespace quillet::mutations
