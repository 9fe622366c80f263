// What an agent sends the tool server runs with the number-literal and duplicate-key tables
// (support/CodecTables.h): a request line (every key of every object repeated is refused, as the parse-error
// reply is due), a request's id (a number is echoed as written, whatever it denotes) and a tool's integer
// argument, which follows the tool's own rule rather than the records' one: the number's double value must be
// finite, whole and of magnitude at most 2^53; the argument is then the whole number the literal denotes, and a
// fraction whose double is whole is taken as that double. So "9007199254740993" and "9007199254740993.0" are
// taken as written (their double is 2^53), "1e20" is refused and "0.99999999999999999999" is 1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Error.h"
#include "support/CodecTables.h"
#include "toolserver/MCPLines.h"
#include "toolserver/QuilletLibraryTools.h"

namespace quillet::toolserver {
namespace {

using quillet::testing::CodecField;
using quillet::testing::NumberLiteral;

const std::string kCall =
    R"({"id":5,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"themeID":3},"name":"get_theme"}})";

TEST(ToolServerCodecTables, ARequestLineFollowsTheDuplicateKeyTable) {
  quillet::testing::runCodecTables({
      CodecField::document("request line", kCall,
                           [](const std::string& line) { return acceptMCPLine(line).has_value(); }),
  });
}

TEST(ToolServerCodecTables, ANumericRequestIDIsEchoedAsWrittenForEveryLiteral) {
  for (const NumberLiteral& literal : quillet::testing::numberLiterals()) {
    SCOPED_TRACE(literal.text);
    std::string parseable;
    const std::string line = quillet::testing::withNumberAt(kCall, "id", literal.text);
    EXPECT_EQ(rawMCPRequestID(line, parseable), std::optional<std::string>(literal.text));
    EXPECT_TRUE(acceptMCPLine(parseable).has_value()) << parseable;
  }
}

// The tool's rule for the literal: the argument it takes, nothing for "Invalid themeID.".
std::optional<std::int64_t> toolRule(const NumberLiteral& literal) {
  const double d = std::strtod(literal.text, nullptr);
  if (!std::isfinite(d) || std::fabs(d) > 9007199254740992.0 || d != std::round(d)) return std::nullopt;
  if (literal.denotes == NumberLiteral::Denotes::whole) return quillet::testing::expectedInteger<std::int64_t>(literal);
  return static_cast<std::int64_t>(d);
}

TEST(ToolServerCodecTables, AnIntegerArgumentFollowsTheToolsOwnRuleForEveryLiteral) {
  std::string failures;
  for (const NumberLiteral& literal : quillet::testing::numberLiterals()) {
    const std::optional<std::int64_t> expected = toolRule(literal);
    std::optional<std::int64_t> got;
    const std::optional<nlohmann::json> request =
        acceptMCPLine(quillet::testing::withNumberAt(kCall, "themeID", literal.text));
    if (!request) {
      failures += std::string(literal.text) + ": the line was refused\n";
      continue;
    }
    try {
      got = integerArgument("themeID", request->at("params").at("arguments"));
    } catch (const platform::ErrorException& error) {
      if (error.error().description != "Invalid themeID.") failures += std::string(literal.text) + ": " + error.error().description + "\n";
    }
    if (got != expected) {
      failures += std::string(literal.text) + ": expected " + (expected ? std::to_string(*expected) : "refusal") +
                  ", got " + (got ? std::to_string(*got) : "refusal") + "\n";
    }
  }
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace quillet::toolserver
