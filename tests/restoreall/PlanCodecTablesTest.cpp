// The Restore All plan's codec runs with the number-literal and duplicate-key tables (support/CodecTables.h),
// through its public decoder of the stored bytes and the schema probe.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "restoreall/IconRestoreAllPlan.h"
#include "support/CodecTables.h"

namespace quillet::restoreall {
namespace {

using quillet::testing::CodecField;

TEST(PlanCodecTables, ThePlanFollowsTheNumberAndDuplicateKeyTables) {
  IconRestoreAllPlan plan;
  plan.revision = 4;
  plan.operationID = rules::UUID::parse("0000000A-0000-0000-0000-000000000000").value();
  plan.directTargets = {IconRestoreAllDirectTarget{rules::RuleTargetIdentity::fileSystem(1, 99, 100, 0, 16384), "/d",
                                                   IconRestoreAllDirectTarget::Source::finderBackup}};
  const std::string text = encodePlan(plan);
  const auto ofPlan = [](auto field) {
    using T = decltype(field(IconRestoreAllPlan{}));
    return [field](const std::string& bytes) -> std::optional<T> {
      const std::optional<IconRestoreAllPlan> read = decodePlan(bytes);
      if (!read) return std::nullopt;
      return field(*read);
    };
  };
  using P = IconRestoreAllPlan;
  quillet::testing::runCodecTables({
      CodecField::integer<std::uint64_t>("plan", text, "revision", ofPlan([](const P& p) { return p.revision; })),
      CodecField::integer<std::int64_t>("plan", text, "schemaVersion", ofPlan([](const P& p) { return p.schemaVersion; })),
      CodecField::integer<std::uint64_t>("plan's target", text, "inode", ofPlan([](const P& p) {
                                           return std::get<rules::RuleTargetIdentity::FileSystem>(
                                                      p.directTargets.at(0).identity.value)
                                               .inode;
                                         })),
      CodecField::integer<std::int64_t>("plan schema probe", text, "schemaVersion",
                                        [](const std::string& bytes) { return probePlanSchemaVersion(bytes); }),
  });
}

}  // namespace
}  // namespace quillet::restoreall
