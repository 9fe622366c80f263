// The Restore All plan's codec runs with the number-literal and duplicate-key tables (support/CodecTables.h),
// through its public decoder of the stored bytes and the schema probe, and so does its removal journal.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/LineJournal.h"
#include "restoreall/IconRestoreAllPlan.h"
#include "restoreall/PlanRemovalJournal.h"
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

namespace quillet::restoreall {
namespace {

using quillet::testing::CodecField;

// The removal journal beside the plan runs with the same tables: a line's position to remove and its revision,
// and its header's binding to the primary, read through the journal's replay over a primary of 101 targets at
// revision 99 (so that 0, 3, 25 and 100 are positions it holds and 100 is the line's revision).
TEST(PlanCodecTables, TheRemovalJournalFollowsTheNumberAndDuplicateKeyTables) {
  IconRestoreAllPlan primary;
  primary.revision = 99;
  primary.operationID = rules::UUID::parse("0000000A-0000-0000-0000-000000000000").value();
  for (std::uint64_t inode = 1; inode <= 101; ++inode) {
    primary.directTargets.push_back(IconRestoreAllDirectTarget{rules::RuleTargetIdentity::fileSystem(1, inode, 100, 0, 16384),
                                                               "/d" + std::to_string(inode),
                                                               IconRestoreAllDirectTarget::Source::finderBackup});
  }
  const std::string primaryBytes = encodePlan(primary);
  const std::string header = platform::linejournal::headerLine(primary.revision, primaryBytes);
  const std::string line = R"({"audit":true,"remove":[7],"revision":100})";
  // The one line replayed after the header: the plan it leaves, nothing when the line was not applied.
  const auto replayed = [&](const std::string& text) -> std::optional<IconRestoreAllPlan> {
    const planjournal::Replay replay = planjournal::replay(header + platform::linejournal::sealedLine(text),
                                                           primaryBytes, primary);
    if (!replay.bound || replay.lines != 1) return std::nullopt;
    return replay.plan;
  };
  const std::string headerBody = header.substr(17, header.size() - 18);
  quillet::testing::runCodecTables({
      CodecField::integer<std::uint64_t>(
          "plan journal line", line, "remove",
          [&](const std::string& text) -> std::optional<std::uint64_t> {
            const std::optional<IconRestoreAllPlan> plan = replayed(text);
            if (!plan || plan->directTargets.size() != primary.directTargets.size() - 1) return std::nullopt;
            std::uint64_t removed = 0;
            while (removed < plan->directTargets.size() &&
                   plan->directTargets[removed].pathHint == primary.directTargets[removed].pathHint)
              ++removed;
            return removed;
          },
          [&](std::uint64_t index) { return index < primary.directTargets.size(); }),
      CodecField::integer<std::uint64_t>(
          "plan journal line", line, "revision",
          [&](const std::string& text) -> std::optional<std::uint64_t> {
            const std::optional<IconRestoreAllPlan> plan = replayed(text);
            if (!plan) return std::nullopt;
            return plan->revision;
          },
          [&](std::uint64_t revision) { return revision == primary.revision + 1; }),
      CodecField::integer<std::uint64_t>(
          "plan journal header", headerBody, "revision",
          [&](const std::string& text) -> std::optional<std::uint64_t> {
            const planjournal::Replay replay =
                planjournal::replay(platform::linejournal::sealedLine(text), primaryBytes, primary);
            if (!replay.bound) return std::nullopt;
            return primary.revision;
          },
          [&](std::uint64_t revision) { return revision == primary.revision; }),
  });
}

}  // namespace
}  // namespace quillet::restoreall
