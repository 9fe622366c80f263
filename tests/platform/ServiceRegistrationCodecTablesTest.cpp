// The service manager's registration file runs with the duplicate-key table (support/CodecTables.h), through its
// reader of a state file: it holds no integer, and a document with any key repeated counts as no registration.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/servicemanagement/Registrations.h"
#include "support/CodecTables.h"
#include "support/TempDir.h"

namespace quillet::platform::servicemanagement::detail {
namespace {

using quillet::testing::CodecField;

// Each candidate document goes through a real file in a temporary folder and back through
// readRegistration, so what is checked is the reader's verdict on a whole state file, not on a
// parsed value.
TEST(ServiceRegistrationCodecTables, ARegistrationFileFollowsTheDuplicateKeyTable) {
  testsupport::ScopedTempDir root;
  Registration registration;
  // Each of the six keys gets a non-empty value here, so a document that loses or changes one of
  // them can't compare equal to this registration by way of an empty default.
  registration.status = ServiceStatus::enabled;
  registration.bundle = "/Applications/Quillet.app";
  registration.label = "orvex.Quillet.Helper";
  registration.program = "/Applications/Quillet.app/Contents/Library/LaunchServices/QuilletHelper";
  registration.arguments = {"--daemon"};
  registration.machServices = {"orvex.Quillet.Helper"};
  // The file as the manager writes it: the six keys, sorted, compact.
  const std::string text = nlohmann::json{{"arguments", registration.arguments},
                                          {"bundle", registration.bundle},
                                          {"label", registration.label},
                                          {"machServices", registration.machServices},
                                          {"program", registration.program},
                                          {"status", std::string(statusText(registration.status))}}
                               .dump();
  // The reader takes an open folder and a file name relative to it, so one descriptor serves every
  // document written below.
  const UniqueFd directory(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  quillet::testing::runCodecTables({
      CodecField::document("service registration", text, [&](const std::string& document) {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the read on the next line. Truncating matters because the name is reused, and a shorter
        // document would otherwise keep the tail of the longer one before it.
        std::ofstream(root.path() / "r.plist.state", std::ios::binary | std::ios::trunc) << document << "\n";
        // True only when the reader returned a registration and it equals the one above; an empty
        // optional never equals a filled one, so a refusal and a wrong value both give false.
        return readRegistration(directory.get(), "r.plist.state") == std::optional<Registration>(registration);
      }),
  });
}

// The state file as its earlier writer made it: the document's own text, keys sorted, compact.
std::string earlierEncoding(const Registration& r) {
  // The library's default object keeps its keys in a sorted map, so the order of the assignments
  // below has no effect on the bytes.
  nlohmann::json document = nlohmann::json::object();
  document["arguments"] = r.arguments;
  document["bundle"] = r.bundle;
  document["label"] = r.label;
  document["machServices"] = r.machServices;
  document["program"] = r.program;
  document["status"] = std::string(statusText(r.status));
  // The line feed belongs to the compared bytes: an encoder that left it out would fail the byte
  // comparison.
  return document.dump() + "\n";
}

TEST(ServiceRegistrationCodecTables, TheFieldListWritesTheEarlierBytesAndReadsThemBack) {
  testsupport::ScopedTempDir root;
  const UniqueFd directory(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  // Texts that strain the escaping: empty, quotes and a backslash, control characters, and UTF-8
  // sequences of two, three and four bytes.
  const std::vector<std::string> texts = {"", "orvex.Quillet.Helper", "a \"quoted\" \\ name", "tab\tnew\nline\x01\x1f\x7f",
                                          "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x99\x82", "/Applications/Quillet.app"};
  std::size_t compared = 0;
  for (ServiceStatus status : {ServiceStatus::notRegistered, ServiceStatus::enabled, ServiceStatus::requiresApproval,
                               ServiceStatus::notFound}) {
    // The index rotates the texts through the fields. For i = 5 the bundle is texts[5], the label
    // wraps to the empty texts[0] and the program is texts[1].
    for (std::size_t i = 0; i < texts.size(); ++i) {
      Registration r;
      r.status = status;
      r.bundle = texts[i];
      r.label = texts[(i + 1) % texts.size()];
      r.program = texts[(i + 2) % texts.size()];
      // The two conditions together cover all pairings of empty and filled lists: i = 0 leaves
      // both empty, 2 and 4 fill only the arguments, 3 only the machServices, 1 and 5 both.
      if (i % 3 != 0) r.arguments = {texts[(i + 3) % texts.size()], texts[i]};
      if (i % 2 != 0) r.machServices = {texts[(i + 4) % texts.size()]};
      const std::string bytes = encodeRegistration(r);
      EXPECT_EQ(bytes, earlierEncoding(r));
      // No line feed is added here, unlike in the other tests, because the encoded bytes already
      // end with one.
      std::ofstream(root.path() / "r.plist.state", std::ios::binary | std::ios::trunc) << bytes;
      EXPECT_EQ(readRegistration(directory.get(), "r.plist.state"), std::optional<Registration>(r)) << bytes;
      ++compared;
    }
  }
  // Four statuses times six texts; the count fails if a loop is cut short and fewer pairs are
  // compared.
  EXPECT_EQ(compared, 24u);
}

TEST(ServiceRegistrationCodecTables, AStateFileOfAnotherShapeCountsAsNoRegistration) {
  testsupport::ScopedTempDir root;
  const UniqueFd directory(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  const std::string whole =
      R"({"arguments":[],"bundle":"/B","label":"L","machServices":["M"],"program":"/P","status":"enabled"})";
  // The first two are not objects; each of the others departs from the accepted document in one
  // place: a missing key, an unknown or null status, or a value of the wrong type.
  const std::vector<std::string> refused = {
      "[]", "null", R"({"arguments":[],"bundle":"/B","label":"L","machServices":["M"],"program":"/P"})",
      R"({"arguments":[],"bundle":"/B","label":"L","machServices":["M"],"program":"/P","status":"started"})",
      R"({"arguments":[],"bundle":"/B","label":"L","machServices":["M"],"program":"/P","status":null})",
      R"({"arguments":[1],"bundle":"/B","label":"L","machServices":["M"],"program":"/P","status":"enabled"})",
      R"({"arguments":[],"bundle":2,"label":"L","machServices":["M"],"program":"/P","status":"enabled"})",
      R"({"arguments":[],"bundle":"/B","label":"L","machServices":"M","program":"/P","status":"enabled"})",
      R"({"bundle":"/B","label":"L","machServices":["M"],"program":"/P","status":"enabled"})"};
  const auto read = [&](const std::string& text) {
    std::ofstream(root.path() / "r.plist.state", std::ios::binary | std::ios::trunc) << text << "\n";
    return readRegistration(directory.get(), "r.plist.state");
  };
  // The accepted document goes first: it shows that the file is found and read, so the refusals
  // below come from the shape of the text. It also guards the dereference on the next line.
  ASSERT_TRUE(read(whole));
  EXPECT_EQ(read(whole)->status, ServiceStatus::enabled);
  for (const std::string& text : refused) EXPECT_FALSE(read(text)) << text;
}

}  // namespace
}  // namespace quillet::platform::servicemanagement::detail
