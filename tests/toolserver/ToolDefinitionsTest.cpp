// The vocabulary the agent sees: the five definitions as written on the wire and the two result shapes.
#include <gtest/gtest.h>

#include "toolserver/ToolDefinitions.h"

namespace quillet::toolserver {
namespace {

using nlohmann::json;

// The schema and hint values checked here are what a client reads before it calls a tool, so a
// change in the definitions must be matched in the lists below. Key order can be tested on the
// text because nlohmann's default object is a sorted map: annotations, description, inputSchema,
// name.
TEST(ToolDefinitions, FiveToolsInTheirOrderWithSortedKeysOnTheWire) {
  const json tools = mcpToolDefinitions();
  ASSERT_EQ(tools.size(), 5u);
  const std::vector<std::string> names = {"list_apps", "get_library", "get_theme", "import_icon", "import_theme"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], names[i]);
    const std::string text = compactJSON(tools[i]);
    // The prefix pins two things at once: annotations is the first key of the tool, and
    // destructiveHint comes before openWorldHint inside it.
    EXPECT_TRUE(text.starts_with("{\"annotations\":{\"destructiveHint\":false,\"openWorldHint\":")) << text;
    EXPECT_LT(text.find("\"description\""), text.find("\"inputSchema\""));
    EXPECT_LT(text.find("\"inputSchema\""), text.find("\"name\""));
    // The search starts at inputSchema because the description before it is prose with blanks.
    // Past that point no key or value holds one, so a blank there could only come from pretty
    // printing.
    EXPECT_EQ(text.find(' ', text.find("\"inputSchema\"")), std::string::npos) << "no blank outside texts";
    // Exactly annotations, description, inputSchema and name; an added key fails here even if it
    // is harmless.
    EXPECT_EQ(tools[i].size(), 4u);
    EXPECT_EQ(tools[i]["inputSchema"]["additionalProperties"], false);
    EXPECT_EQ(tools[i]["inputSchema"]["type"], "object");
    // The four are additionalProperties, properties, required and type.
    EXPECT_EQ(tools[i]["inputSchema"].size(), 4u);
  }
  struct Hints {
    bool readOnly;
    bool openWorld;
    json required;
  };
  const Hints expected[] = {{true, false, json::array()},
                            {true, true, json::array()},
                            {true, true, json::array({"themeID"})},
                            {false, false, json::array({"name", "imagePath"})},
                            {false, true, json::array({"name", "entries"})}};
  // expected[i] belongs to names[i], so both lists must stay in the order the tools are listed.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(tools[i]["annotations"]["readOnlyHint"], expected[i].readOnly) << names[i];
    EXPECT_EQ(tools[i]["annotations"]["openWorldHint"], expected[i].openWorld) << names[i];
    EXPECT_EQ(tools[i]["annotations"]["destructiveHint"], false) << names[i];
    EXPECT_EQ(tools[i]["inputSchema"]["required"], expected[i].required) << names[i];
  }
  // A tool without arguments still writes an empty object here; a missing or null value would
  // compare unequal.
  EXPECT_EQ(tools[1]["inputSchema"]["properties"], json::object());
  EXPECT_EQ(tools[0]["inputSchema"]["properties"], json::parse(R"({"query":{"type":"string"}})"));
  EXPECT_EQ(tools[2]["inputSchema"]["properties"], json::parse(R"({"themeID":{"type":"integer"}})"));
  EXPECT_EQ(tools[4]["description"],
            "Save a mapped icon set to Local. localThemeID merges into a local theme; sourceThemeID copies a catalog "
            "theme and adds/replaces supplied entries. Omit both for a new theme. Never applies it.");
}

TEST(ToolDefinitions, TheThemeEntryListIsBoundedAndClosed) {
  // Index 4 is import_theme, the last of the five. The list is copied into entries, so the checks
  // below do not depend on what the call returned.
  const json entries = mcpToolDefinitions()[4]["inputSchema"]["properties"]["entries"];
  EXPECT_EQ(entries["type"], "array");
  EXPECT_EQ(entries["minItems"], 1);
  EXPECT_EQ(entries["maxItems"], 512);
  EXPECT_EQ(entries["items"]["additionalProperties"], false);
  EXPECT_EQ(entries["items"]["type"], "object");
  EXPECT_EQ(entries["items"]["required"], json::array({"bundleIdentifier", "name", "imagePath"}));
  EXPECT_EQ(entries["items"]["properties"].size(), 3u);
}

TEST(ToolDefinitions, OpenWorldFollowsTheNameAlone) {
  // The other arguments stay the same in each round, so only the name can change the hint. A name
  // that is no tool, "x", gets false.
  for (const auto& [name, open] : std::vector<std::pair<std::string, bool>>{
           {"get_theme", true}, {"get_library", true}, {"import_theme", true}, {"list_apps", false}, {"x", false}}) {
    EXPECT_EQ(makeMCPToolDefinition(name, "", json::object(), {}, false)["annotations"]["openWorldHint"], open)
        << name;
  }
}

TEST(ToolResults, TextResultsAreCompactSortedAndValidUTF8) {
  json value = json::object();
  value["b"] = 1;
  value["a"] = json::object({{"y", "/"}, {"x", true}});
  // The value is written as JSON and then again as a string inside JSON. The inner text has "/" as
  // \/, and the outer pass escapes both characters, which gives \\\/. The keys b and a were set in
  // reverse to show the sorting.
  EXPECT_EQ(compactJSON(mcpJSONTextResult(value)),
            R"({"content":[{"text":"{\"a\":{\"x\":true,\"y\":\"\\\/\"},\"b\":1}","type":"text"}]})");
  const json result = mcpJSONTextResult(value);
  // Success is told by the absence of the key, not by a false value.
  EXPECT_FALSE(result.contains("isError"));
  // A name read from a file name that is no UTF-8 still makes a result, with the bad bytes replaced.
  const json bad = mcpJSONTextResult(json::object({{"name", std::string("A\xFF" "B\xE2\x82")}}));
  // One replacement character (EF BF BD) stands for the lone FF and one for the cut-off sequence
  // E2 82, not one per byte. The literals are split before B because a hex escape would otherwise
  // take it as another digit.
  EXPECT_EQ(bad["content"][0]["text"], "{\"name\":\"A\xEF\xBF\xBD" "B\xEF\xBF\xBD\"}");
}

TEST(ToolResults, ErrorResultsCarryTheMessageEvenWhenEmpty) {
  // The content list keeps its one text item, so a reader can take content[0] for any message.
  EXPECT_EQ(compactJSON(mcpErrorResult("")), R"({"content":[{"text":"","type":"text"}],"isError":true})");
  EXPECT_EQ(mcpErrorResult("Nope.")["content"][0]["text"], "Nope.");
}

}  // namespace
}  // namespace quillet::toolserver
