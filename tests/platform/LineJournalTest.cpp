// The stores' line journal: the header binds a journal to the exact bytes and revision of a primary document,
// lines are replayed in revision order until one is cut, damaged, out of order or refused, and an append
// writes only to a new file or a regular file of the expected length.
#include "platform/LineJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/FileIdentity.h"
#include "platform/UniqueFd.h"
#include "support/CodecTables.h"
#include "support/TempDir.h"

namespace quillet::platform::linejournal {
namespace {

namespace fs = std::filesystem;

// The rest goes in front of the revision and must bring its own comma: line(3, "\"refuse\":true,")
// seals {"refuse":true,"revision":3}.
std::string line(std::uint64_t revision, const std::string& rest = "") {
  return sealedLine("{" + rest + "\"revision\":" + std::to_string(revision) + "}");
}

// Collects the revisions that a replay applies. The revision parameter is this function's own
// copy, which replayLines moves forward as it goes; after at least one applied line it must equal
// the last one seen.
std::vector<std::uint64_t> replayedRevisions(std::string_view journal, std::size_t start, std::uint64_t revision,
                                             std::size_t* end = nullptr) {
  std::vector<std::uint64_t> seen;
  const std::size_t stop = replayLines(journal, start, revision, [&](const nlohmann::json& value) {
    // Plays a store that rejects a line: returning false ends the replay without counting that
    // line as applied.
    if (value.contains("refuse")) return false;
    seen.push_back(value.at("revision").get<std::uint64_t>());
    return true;
  });
  if (end) *end = stop;
  if (!seen.empty()) {
    EXPECT_EQ(revision, seen.back());
  }
  return seen;
}

TEST(LineJournal, ChecksumIsFnv1a64AndLinesCarryItInLowerCaseHex) {
  EXPECT_EQ(checksum(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(checksum("a"), 0xaf63dc4c8601ec8cULL);
  // This checksum begins with a zero digit, so a version printed without padding would fail here.
  EXPECT_EQ(sealedLine("{}"), "08f44b07b5901a25 {}\n") << "16 digits, a space, the text, a newline";
  const std::string header = headerLine(7, "primary");
  // Sixteen hex digits and the terminator.
  char expected[17];
  std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(checksum("primary")));
  const std::string body =
      std::string("{\"checksum\":\"") + expected + "\",\"journal\":1,\"revision\":7,\"size\":7}";
  // The header is itself a sealed line and so holds two checksums: the outer one covers its JSON
  // text, the inner one the primary's bytes. The size of 7 is the length of "primary". The
  // comparison is byte for byte, so the order of the keys counts too.
  EXPECT_EQ(header, sealedLine(body));
}

TEST(LineJournal, TheHeaderBindsTheJournalToThePrimarysBytesAndRevisionOnly) {
  const std::string journal = headerLine(3, "document") + line(4);
  // The value returned is the offset just past the header, where the replayed lines begin.
  ASSERT_EQ(boundHeaderEnd(journal, 3, "document"), headerLine(3, "document").size());
  struct Case {
    const char* name;
    std::string journal;
    std::uint64_t revision;
    std::string primary;
  } cases[] = {
      {"another revision", journal, 4, "document"},
      {"other bytes of the same size", journal, 3, "Document"},
      {"other size", journal, 3, "document!"},
      {"no whole first line", headerLine(3, "document").substr(0, 20), 3, "document"},
      {"a damaged checksum", "0" + headerLine(3, "document").substr(1), 3, "document"},
      {"not a header", line(4) + line(5), 3, "document"},
      {"an empty journal", "", 3, "document"},
  };
  // Each row departs from the matching journal, revision 3 and "document" in one respect.
  // "Document" has the same eight bytes of length, so only the checksum can tell it apart, and the
  // row made of two ordinary lines is correctly sealed but carries no header.
  for (const Case& c : cases) EXPECT_FALSE(boundHeaderEnd(c.journal, c.revision, c.primary)) << c.name;
}

TEST(LineJournal, ReplayStopsAtTheFirstLineThatIsCutDamagedOutOfOrderOrRefused) {
  // Two good lines come before every tail, so each row also shows that what was applied before the
  // bad line stays applied.
  const std::string head = line(1) + line(2);
  struct Case {
    const char* name;
    std::string tail;
    std::vector<std::uint64_t> revisions;
  } cases[] = {
      {"whole lines", line(3), {1, 2, 3}},
      {"a line cut short", line(3).substr(0, 10), {1, 2}},
      {"a line without its newline", line(3).substr(0, line(3).size() - 1), {1, 2}},
      {"a changed byte", [] { std::string l = line(3); l[20] = 'X'; return l; }(), {1, 2}},
      {"a skipped revision", line(4), {1, 2}},
      {"a repeated revision", line(2), {1, 2}},
      {"not an object", sealedLine("[3]"), {1, 2}},
      {"not JSON", sealedLine("{revision:3}"), {1, 2}},
      {"refused by the store", line(3, "\"refuse\":true,") + line(4), {1, 2}},
      {"lines after a bad one", line(5) + line(3), {1, 2}},
  };
  for (const Case& c : cases) {
    const std::string journal = head + c.tail;
    std::size_t end = 0;
    // Starting from revision 0 means that the first line must carry 1.
    EXPECT_EQ(replayedRevisions(journal, 0, 0, &end), c.revisions) << c.name;
    std::size_t applied = 0;
    // Adds up the lengths of the expected lines, rebuilt without extra members; this works because
    // the refused line is never among them.
    for (std::size_t i = 0; i < c.revisions.size(); ++i) applied += line(c.revisions[i]).size();
    EXPECT_EQ(end, applied) << c.name << ": the end of the last line applied";
  }
  // After UINT64_MAX the next revision would wrap to 0, which is just what line(0) carries, and it
  // must not be accepted. The end stays at the start offset, 7, past the filler that is not a
  // valid line.
  std::size_t end = 7;
  EXPECT_TRUE(replayedRevisions(std::string(7, 'x') + line(0), 7, UINT64_MAX, &end).empty())
      << "no revision follows the last";
  EXPECT_EQ(end, 7u);
}

class LineJournalAppendTest : public ::testing::Test {
 protected:
  // Opened once for each test; the appends name their files relative to this descriptor.
  void SetUp() override { directory.reset(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
  std::string read() const {
    std::ifstream in(dir.path() / "j", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Turns an outcome into a number: the error's code, or 0 when nothing was thrown. An exception
  // of another type passes through and fails the test.
  static int code(const std::function<void()>& body) {
    try {
      body();
    } catch (const ErrorException& error) {
      return static_cast<int>(error.error().code);
    }
    return 0;
  }
  // Declared before the descriptor, so on destruction the descriptor is closed first.
  testsupport::ScopedTempDir dir;
  UniqueFd directory;
};

TEST_F(LineJournalAppendTest, AppendsOnlyToANewFileOrARegularFileOfTheExpectedLength) {
  append(directory.get(), "j", "first\n", std::nullopt);
  // 6 is the length of "first\n", which the file must have before this append.
  append(directory.get(), "j", "second\n", 6);
  EXPECT_EQ(read(), "first\nsecond\n");
  struct stat status {};
  ASSERT_EQ(::stat((dir.path() / "j").c_str(), &status), 0);
  // The mask drops the file type and leaves the permission bits.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  EXPECT_EQ(code([&] { append(directory.get(), "j", "again\n", std::nullopt); }), EEXIST) << "created exclusively";
  // The file now holds 13 bytes, so an expected length of 6 is out of date.
  EXPECT_EQ(code([&] { append(directory.get(), "j", "x\n", 6); }), EIO) << "a length other than expected";
  // Giving a length, even 0, means that the file must exist already; it is not created.
  EXPECT_EQ(code([&] { append(directory.get(), "missing", "x\n", 0); }), ENOENT);
  EXPECT_EQ(read(), "first\nsecond\n") << "a refused append writes nothing";

  fs::create_symlink(dir.path() / "j", dir.path() / "link");
  // 13 is the right length for the link's target, so only the link itself can be the reason for
  // the refusal.
  EXPECT_EQ(code([&] { append(directory.get(), "link", "x\n", 13); }), ELOOP) << "a link is never followed";
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // ENXIO is what a non-blocking open for writing gives on a FIFO without a reader; a blocking
  // open would hang the test here.
  EXPECT_EQ(code([&] { append(directory.get(), "fifo", "x\n", 0); }), ENXIO) << "a FIFO is never waited on";
  fs::create_directory(dir.path() / "folder");
  // Only the failure is required, not a particular code.
  EXPECT_NE(code([&] { append(directory.get(), "folder", "x\n", 0); }), 0) << "only a regular file";
  EXPECT_EQ(read(), "first\nsecond\n");
}

// The append of a writer that has just seen its kept journal as it left it: written at that length through the
// kept descriptor, the file's status after the write handed back; a descriptor that is not open, or a write the
// file refuses, closes kept and writes nothing more.
TEST_F(LineJournalAppendTest, AppendToSeenWritesThroughTheKeptDescriptorAndGivesTheStatusAfterTheWrite) {
  KeptJournal kept;
  // Given a KeptJournal, append leaves the descriptor it wrote through open in it for the
  // following call.
  append(directory.get(), "j", "first\n", std::nullopt, kept);
  ASSERT_TRUE(kept.fd);
  const struct stat status = appendToSeen("j", "second\n", 6, kept);
  EXPECT_EQ(read(), "first\nsecond\n");
  struct stat named {};
  ASSERT_EQ(::stat((dir.path() / "j").c_str(), &named), 0);
  // The returned status is compared with a fresh stat by name, so it must describe this very file
  // after the write; one taken before would still show 6 bytes instead of 13.
  EXPECT_EQ(versionOf(status), versionOf(named)) << "the status is the file's as it stands after the write";
  EXPECT_EQ(status.st_size, 13);
  EXPECT_TRUE(kept.fd) << "kept open for the next append";

  KeptJournal closed;
  // A new KeptJournal has no open descriptor, hence EBADF.
  EXPECT_EQ(code([&] { appendToSeen("j", "x\n", 13, closed); }), EBADF);
  EXPECT_FALSE(closed.fd);
  // A descriptor opened for reading only: the write is refused, and kept is closed.
  KeptJournal readOnly;
  // The length passed below, 13, is correct, so the refusal comes from writing through a read-only
  // descriptor.
  readOnly.fd.reset(::openat(directory.get(), "j", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly.fd);
  EXPECT_EQ(code([&] { appendToSeen("j", "x\n", 13, readOnly); }), EBADF);
  EXPECT_FALSE(readOnly.fd);
  EXPECT_EQ(read(), "first\nsecond\n");
}

// A journal's lines run with the number-literal and duplicate-key tables (support/CodecTables.h): a store's
// member read from a replayed line, and the first line's binding to its primary (whose integers are fixed by
// the primary, so only the duplicate keys).
TEST(LineJournalTest, LinesFollowTheNumberAndDuplicateKeyTables) {
  const std::string primary = "the primary's bytes";
  const std::string header = headerLine(5, primary);
  // Strips the seal: 16 digits and a space in front, 17 in all, and the newline at the end, which
  // makes 18 characters fewer.
  const std::string headerBody = header.substr(17, header.size() - 18);
  using quillet::testing::CodecField;
  quillet::testing::runCodecTables({
      CodecField::integer<std::uint64_t>(
          "replayed line", R"({"count":7,"revision":1})", "count",
          [](const std::string& text) -> std::optional<std::uint64_t> {
            // Stays empty unless the line is applied, so a rejected text comes back as nullopt.
            std::optional<std::uint64_t> count;
            std::uint64_t revision = 0;
            // Each text is sealed afresh, so its checksum always fits and only the JSON decides.
            // With the revision at 0, the line must carry 1, as the sample does.
            replayLines(sealedLine(text), 0, revision, [&](const nlohmann::json& value) {
              count = unsignedMember(value, "count");
              return true;
            });
            return count;
          }),
      CodecField::document("journal header", headerBody, [&](const std::string& text) {
        // Sealed afresh as well, so a refusal comes from the header's content and not from a wrong
        // checksum.
        return boundHeaderEnd(sealedLine(text), 5, primary).has_value();
      }),
  });
}

}  // namespace
}  // namespace quillet::platform::linejournal
