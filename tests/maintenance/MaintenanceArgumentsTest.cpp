// The option values and the self-test mode selection of a maintenance command line.
#include <gtest/gtest.h>

#include "maintenance/MaintenanceArguments.h"

namespace quillet::maintenance {
namespace {

using Strings = std::vector<std::string>;

// An option counts only when the whole argument equals it, letter case included, and the argument
// taken as its value is still examined as an option itself. With the option at positions 1 and 2
// and "/a" at 3, position 1 yields the option text and position 2 yields "/a". An empty string is
// kept as a value.
TEST(MaintenanceArguments, TheValueIsAlwaysTheNextArgumentWhateverItIs) {
  const std::string option = "--legacy-finder-cleanup-target";
  struct Case {
    Strings arguments;
    Strings values;
  };
  const Case cases[] = {
      {{"Quillet", option, "/a", "--x", option, "/b"}, {"/a", "/b"}},
      {{"Quillet", option, option, "/a"}, {option, "/a"}},  // twice in a row: the option text is a value too
      {{"Quillet", "/a", option}, {}},                      // last position gives nothing
      {{"Quillet", option + "=/a"}, {}},                    // joined with "=" is no option
      {{option, "/a"}, {"/a"}},                             // position 0 is walked as well
      {{"Quillet", "--Legacy-finder-cleanup-target", "/a"}, {}},
      {{"Quillet", option, ""}, {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maintenanceArgumentValues(c.arguments, option), c.values) << ::testing::PrintToString(c.arguments);
  }
}

// Paths in another form are dropped, not rewritten. If "/A/../b.app" were normalised, the set
// would also hold "/b.app", and the comparison would fail.
TEST(MaintenanceArguments, OnlyValuesAlreadyInStandardFormAreKept) {
  EXPECT_EQ(standardFormPathSet({"/A/b.app", "/A/b.app/", "A/b.app", "/A/./b.app", "/A/../b.app", "//A/b.app", "",
                                 "/A/b.app", "/"}),
            (std::set<std::string>{"/", "/A/b.app"}));
  // The list keeps repeats in their order, where the set folds them into one entry; the relative
  // path is dropped by both.
  EXPECT_EQ(standardFormPathList({"/e/x.plist", "/e/x.plist", "e/x.plist"}), (Strings{"/e/x.plist", "/e/x.plist"}));
}

// Repeating one flag still selects its mode, but two different flags cancel each other and give no
// mode. Options that are not mode flags do not disturb the choice.
TEST(MaintenanceArguments, ASelfTestModeIsRequestedOnlyByExactlyOneOfItsFlags) {
  using Mode = QuilletSystemIconRuntime::Mode;
  struct Case {
    Strings arguments;
    std::optional<Mode> mode;
  };
  const Case cases[] = {
      {{"Quillet"}, std::nullopt},
      {{"Quillet", "--runtime-system-icon-smoke"}, Mode::smoke},
      {{"Quillet", "--runtime-system-icon-recover", "--runtime-system-icon-recover"}, Mode::recover},
      {{"Quillet", "--runtime-icon-render-probe", "--clean-legacy-finder-icons"}, Mode::renderProbe},
      {{"Quillet", "--runtime-system-icon-smoke", "--runtime-system-icon-recover"}, std::nullopt},
      {{"Quillet", "--runtime-system-icon-smoke", "--runtime-system-icon-recover", "--runtime-icon-render-probe"},
       std::nullopt},
      {{"Quillet", "--runtime-system-icon-smoke=1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuilletSystemIconRuntime::requestedMode(c.arguments), c.mode) << ::testing::PrintToString(c.arguments);
  }
}

}  // namespace
}  // namespace quillet::maintenance
