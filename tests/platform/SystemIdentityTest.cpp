/*
 * Tests how a system identity answers the kern.osversion query and supplies the ids of the icon
 * services user and the admin group. ConfiguredSystemIdentity takes them from a settings map,
 * passed in directly or gathered by fromSettings from a file under the given root and from
 * environment variables. StaticSystemIdentity answers from fields the test assigns. A sysctl
 * answer is a variant: a string whose length includes a terminating NUL, or an errno value.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/SystemIdentity.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace quillet::platform {
namespace {

using Settings = std::map<std::string, std::string>;

// Turns either alternative into text, so an unexpected error shows up in a failed comparison as,
// say, "errno 2" instead of throwing from std::get.
std::string valueOf(const std::variant<std::string, int>& value) {
  return std::holds_alternative<std::string>(value) ? std::get<std::string>(value) : "errno " + std::to_string(std::get<int>(value));
}

TEST(SystemIdentity, BuildIdentityComesFromTheSettingWithItsTerminatingNul) {
  ConfiguredSystemIdentity configured(Settings{{"osversion", "25A354"}});
  // The explicit length 7 keeps the NUL after the six characters; a plain literal would stop
  // before it.
  EXPECT_EQ(valueOf(configured.sysctlString("kern.osversion")), std::string("25A354\0", 7));
  EXPECT_EQ(std::get<int>(configured.sysctlString("kern.boottime")), ENOENT);
  ConfiguredSystemIdentity fallback(Settings{});
  const std::string build = valueOf(fallback.sysctlString("kern.osversion"));
  EXPECT_EQ(build, defaultOperatingSystemBuild() + '\0');
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  std::string expected;
  // Rebuilds the default from the kernel release by keeping at most 64 ASCII letters and digits:
  // "6.1.0-13-amd64" would give "61013amd64".
  for (const char* c = names.release; *c; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c)) && expected.size() < 64) expected.push_back(*c);
  EXPECT_EQ(defaultOperatingSystemBuild(), expected.empty() ? "Linux" : expected);
}

TEST(SystemIdentity, AccountsResolveThroughTheDatabaseOrConfiguredIds) {
  ConfiguredSystemIdentity named({{"iconservices-user", "root"}, {"admin-group", "root"}});
  // Id 0 is a real answer and must stay distinct from an empty optional, which means the account
  // was not found.
  EXPECT_EQ(named.iconServicesUserID(), std::optional<uid_t>(0));
  EXPECT_EQ(named.adminGroupID(), std::optional<gid_t>(0));
  ConfiguredSystemIdentity missing({{"iconservices-user", "no-such-user-quillet"}, {"admin-group", "no-such-group-quillet"}});
  EXPECT_FALSE(missing.iconServicesUserID());
  EXPECT_FALSE(missing.adminGroupID());
  // The numeric id wins over the name beside it: "nope" is never needed to get 240.
  ConfiguredSystemIdentity numeric({{"iconservices-uid", "240"}, {"admin-gid", "80"}, {"iconservices-user", "nope"}});
  EXPECT_EQ(numeric.iconServicesUserID(), std::optional<uid_t>(240));
  EXPECT_EQ(numeric.adminGroupID(), std::optional<gid_t>(80));
  ConfiguredSystemIdentity malformed(Settings{{"iconservices-uid", "24x"}});
  EXPECT_FALSE(malformed.iconServicesUserID());
}

TEST(SystemIdentity, ConfiguredIdsAreDigitsOnlyAndBelowTheUnchangedValue) {
  // Each value is tried as both user id and group id; an empty id means it must be refused.
  // Leading zeros stay decimal, so "007" is 7. 4294967296 must not wrap, since cut to 32 bits it
  // would become 0, the id of root.
  const struct {
    const char* value;
    std::optional<std::uint32_t> id;
  } rows[] = {
      {"0", 0u},
      {"240", 240u},
      {"007", 7u},
      {"4294967294", 4294967294u},
      {"4294967295", std::nullopt},  // (uid_t)-1: chown reads it as "leave unchanged"
      {"4294967296", std::nullopt},
      {"99999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+5", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"24x", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    const ConfiguredSystemIdentity identity(Settings{{"iconservices-uid", row.value}, {"admin-gid", row.value}});
    EXPECT_EQ(identity.iconServicesUserID(), row.id);
    EXPECT_EQ(identity.adminGroupID(), row.id);
    const std::optional<std::string> problem = identity.invalidIdSetting();
    // A problem is reported exactly when the id is refused, and its text names the setting, its
    // environment variable and the rejected value, so the user can find the source.
    EXPECT_EQ(problem.has_value(), !row.id);
    if (problem) {
      EXPECT_NE(problem->find("iconservices-uid"), std::string::npos) << *problem;
      EXPECT_NE(problem->find("QUILLET_ICONSERVICES_UID"), std::string::npos) << *problem;
      EXPECT_NE(problem->find(row.value), std::string::npos) << *problem;
    }
    // The group alone: its own setting is named.
    const ConfiguredSystemIdentity group(Settings{{"iconservices-uid", "240"}, {"admin-gid", row.value}});
    if (!row.id) {
      ASSERT_TRUE(group.invalidIdSetting());
      EXPECT_NE(group.invalidIdSetting()->find("admin-gid (QUILLET_ADMIN_GID)"), std::string::npos);
    }
  }
  // A setting that is absent is no problem, unlike one that is present but empty, as in the table
  // above.
  EXPECT_FALSE(ConfiguredSystemIdentity(Settings{}).invalidIdSetting());
}

TEST(SystemIdentity, SettingsFileIsReadAndTheEnvironmentWins) {
  const testsupport::ScopedTempDir scratch("quillet-identity");
  const auto& root = scratch.path();
  std::filesystem::create_directories(root / "etc");
  // The file mixes a comment line with entries written with and without spaces around the equals
  // sign; the reader must accept both spellings.
  std::ofstream(root / "etc" / "quillet-system-identity") << "# stand-in identity\nosversion = 24B83\n"
                                                              "iconservices-uid=240\nadmin-gid = 80\n";
  testsupport::ScopedEnvironment environment;
  // Cleared first, because a value already present in the caller's environment would override the
  // file and fail the checks below.
  environment.set("QUILLET_OS_BUILD", std::nullopt);
  environment.set("QUILLET_ADMIN_GID", std::nullopt);
  auto fromFile = ConfiguredSystemIdentity::fromSettings(root);
  EXPECT_EQ(valueOf(fromFile->sysctlString("kern.osversion")), std::string("24B83\0", 6));
  EXPECT_EQ(fromFile->iconServicesUserID(), std::optional<uid_t>(240));
  EXPECT_EQ(fromFile->adminGroupID(), std::optional<gid_t>(80));
  environment.set("QUILLET_OS_BUILD", "25C56");
  environment.set("QUILLET_ADMIN_GID", "81");
  // The settings are loaded again to pick up the changed variables; the file still says 24B83 and
  // 80.
  auto fromEnvironment = ConfiguredSystemIdentity::fromSettings(root);
  EXPECT_EQ(valueOf(fromEnvironment->sysctlString("kern.osversion")), std::string("25C56\0", 6));
  EXPECT_EQ(fromEnvironment->adminGroupID(), std::optional<gid_t>(81));
}

// The daemon reads this file as root: a FIFO or a symbolic link put in its place is ignored, never waited on
// or followed.
TEST(SystemIdentity, ASettingsFileThatIsNoRegularFileIsIgnored) {
  const testsupport::ScopedTempDir scratch("quillet-identity-odd");
  const auto& root = scratch.path();
  std::filesystem::create_directories(root / "etc");
  const auto file = root / "etc" / "quillet-system-identity";
  const auto elsewhere = root / "elsewhere";
  std::ofstream(elsewhere) << "admin-gid = 80\n";
  testsupport::ScopedEnvironment environment;
  environment.set("QUILLET_ADMIN_GID", std::nullopt);
  environment.set("QUILLET_ADMIN_GROUP", std::nullopt);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a reader that waited would hang the test.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Looks at the settings themselves rather than adminGroupID, which can also find a group by
  // name.
  EXPECT_FALSE(ConfiguredSystemIdentity::fromSettings(root)->settings().count("admin-gid"));
  std::filesystem::remove(file);
  // The link's target holds a valid admin-gid line, so following the link would make the count 1.
  std::filesystem::create_symlink(elsewhere, file);
  EXPECT_FALSE(ConfiguredSystemIdentity::fromSettings(root)->settings().count("admin-gid"));
}

TEST(SystemIdentity, StaticIdentityForTests) {
  StaticSystemIdentity identity;
  identity.osVersion = std::string("X1");
  identity.iconServicesUID = 12;
  EXPECT_EQ(valueOf(identity.sysctlString("kern.osversion")), std::string("X1\0", 3));
  // The same field can hold an errno instead of a string, which lets a test simulate a failing
  // sysctl.
  identity.osVersion = EPERM;
  EXPECT_EQ(std::get<int>(identity.sysctlString("kern.osversion")), EPERM);
  EXPECT_EQ(identity.iconServicesUserID(), std::optional<uid_t>(12));
  EXPECT_FALSE(identity.adminGroupID());
}

}  // namespace
}  // namespace quillet::platform
