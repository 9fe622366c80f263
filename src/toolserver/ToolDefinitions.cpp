/*
 * Builds the tool list the agent is shown and the result objects it gets back. mcpToolDefinitions
 * sends each tool through makeMCPToolDefinition, which gives all of them the same closed schema
 * and set of hints. For answers, mcpJSONTextResult repairs ill-formed UTF-8 where there is any,
 * encodes the value and hands the text to mcpTextResult; mcpErrorResult adds a flag to that same
 * shape. No state is kept between calls.
 */
#include "toolserver/ToolDefinitions.h"

#include "platform/Json.h"

namespace quillet::toolserver {

using nlohmann::json;

namespace {

json stringSchema() { return json::object({{"type", "string"}}); }
json integerSchema() { return json::object({{"type", "integer"}}); }

json themeEntryListSchema() {
  json entry = json::object();
  entry["type"] = "object";
  entry["additionalProperties"] = false;
  entry["properties"] = json::object(
      {{"bundleIdentifier", stringSchema()}, {"name", stringSchema()}, {"imagePath", stringSchema()}});
  // An entry must carry all three keys and, with additionalProperties off, no others; a list holds
  // 1 to 512 of them.
  entry["required"] = json::array({"bundleIdentifier", "name", "imagePath"});
  json list = json::object();
  list["type"] = "array";
  list["items"] = std::move(entry);
  list["minItems"] = 1;
  list["maxItems"] = 512;
  return list;
}

// Replaces every ill-formed UTF-8 sequence with U+FFFD.
std::string replacingInvalidUTF8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto n = bytes.size();
  // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as negative
  // numbers.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char c = byte(i);
    std::size_t length = 0;
    // Bounds for the second byte only; later bytes take 80 to BF. The narrower bounds below shut
    // out overlong forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after
    // F4). E0 80 80, for one, fails because 80 is below A0.
    unsigned char low = 0x80, high = 0xBF;
    if (c < 0x80) length = 1;
    else if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c == 0xE0) length = 3, low = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) length = 3;
    else if (c == 0xED) length = 3, high = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) length = 3;
    else if (c == 0xF0) length = 4, low = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) length = 4;
    else if (c == 0xF4) length = 4, high = 0x8F;
    // Counts the lead byte and the good bytes after it. In 61 E2 82 41, E2 wants three bytes but
    // 41 cannot continue it, so valid is 2: one U+FFFD replaces E2 82, and 41 is read again as a
    // lead byte. A byte that cannot start a sequence has length 0 and is replaced alone, so C0 80
    // gives two replacements.
    std::size_t valid = length == 0 ? 0 : 1;
    for (std::size_t k = 1; k < length && i + k < n; ++k) {
      const unsigned char next = byte(i + k);
      const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (next < lo || next > hi) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      out.append(bytes, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      i += valid == 0 ? 1 : valid;  // a maximal ill-formed prefix becomes one replacement character
    }
  }
  return out;
}

// Whether any text of the value, keys included, is not valid UTF-8 (the usual answer is no: then the value is
// encoded as it is, without a copy).
bool holdsInvalidUTF8(const json& value) {
  // Well-formed text comes back unchanged, so any difference means something was replaced. The
  // ASCII test in bad runs first and spares most texts this copy.
  const auto invalid = [](const std::string& text) { return replacingInvalidUTF8(text) != text; };
  const auto ascii = [](const std::string& text) {
    for (const char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  };
  const auto bad = [&](const std::string& text) { return !ascii(text) && invalid(text); };
  if (value.is_string()) return bad(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const auto& element : value) {
      if (holdsInvalidUTF8(element)) return true;
    }
    return false;
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (bad(it.key()) || holdsInvalidUTF8(it.value())) return true;
    }
  }
  // Numbers, booleans and null hold no text.
  return false;
}

// The value with every text, keys included, made valid UTF-8.
json sanitized(const json& value) {
  if (value.is_string()) return replacingInvalidUTF8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    json out = json::array();
    for (const auto& element : value) out.push_back(sanitized(element));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    // Keys that differ only in their bad bytes can become equal here; the one visited last then
    // keeps the place.
    for (auto it = value.begin(); it != value.end(); ++it) out[replacingInvalidUTF8(it.key())] = sanitized(it.value());
    return out;
  }
  return value;
}

}  // namespace

std::string compactJSON(const json& value) { return platform::json::encode(value); }

json makeMCPToolDefinition(const std::string& name, const std::string& description, json properties,
                           const std::vector<std::string>& required, bool readOnly) {
  // Derived from the name rather than passed in, so a new tool gets false unless it is added here.
  const bool openWorld = name == "get_theme" || name == "get_library" || name == "import_theme";
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Set even when nothing is required, so that list_apps announces an empty array instead of
  // lacking the key.
  schema["required"] = json::array();
  for (const auto& key : required) schema["required"].push_back(key);
  schema["additionalProperties"] = false;
  json definition = json::object();
  definition["name"] = name;
  definition["description"] = description;
  definition["inputSchema"] = std::move(schema);
  definition["annotations"] =
      json::object({{"readOnlyHint", readOnly}, {"destructiveHint", false}, {"openWorldHint", openWorld}});
  return definition;
}

json mcpToolDefinitions() {
  json tools = json::array();
  tools.push_back(makeMCPToolDefinition(
      "list_apps", "List installed applications with bundle IDs and icon paths. Optional name filter.",
      json::object({{"query", stringSchema()}}), {}, true));
  tools.push_back(makeMCPToolDefinition(
      "get_library", "List local icons, local themes and available catalog themes. Local theme IDs are negative.",
      json::object(), {}, true));
  tools.push_back(makeMCPToolDefinition("get_theme",
                                        "Read a theme's app mappings, missing installed apps, and up to three "
                                        "visual style references. Does not apply it.",
                                        json::object({{"themeID", integerSchema()}}), {"themeID"}, true));
  tools.push_back(makeMCPToolDefinition(
      "import_icon", "Save a generated or existing local image as a standalone icon in Local. Never applies it.",
      json::object({{"name", stringSchema()}, {"imagePath", stringSchema()}}), {"name", "imagePath"}, false));
  // Only the name and the entries are required. The choice between the two IDs is put in the
  // description alone, so a call with both still fits the schema.
  tools.push_back(makeMCPToolDefinition(
      "import_theme",
      "Save a mapped icon set to Local. localThemeID merges into a local theme; sourceThemeID copies a catalog "
      "theme and adds/replaces supplied entries. Omit both for a new theme. Never applies it.",
      json::object({{"name", stringSchema()},
                    {"entries", themeEntryListSchema()},
                    {"localThemeID", integerSchema()},
                    {"sourceThemeID", integerSchema()}}),
      {"name", "entries"}, false));
  return tools;
}

json mcpJSONTextResult(const json& value) {
  // Repaired before encoding because mcpTextResult takes its text as it is. The agent receives
  // JSON inside a JSON string: {"a":1} arrives as a text to be parsed once more.
  return mcpTextResult(compactJSON(holdsInvalidUTF8(value) ? sanitized(value) : value));
}

json mcpTextResult(std::string text) {
  // The text is moved into the result: it is a whole value encoded (megabytes for a large library).
  json content = json::object();
  content["type"] = "text";
  content["text"] = std::move(text);
  json result = json::object();
  result["content"] = json::array();
  result["content"].push_back(std::move(content));
  return result;
}

json mcpErrorResult(const std::string& message) {
  // The failure is marked inside an ordinary result, so the JSON-RPC reply around it still counts
  // as a success.
  json result = mcpTextResult(message);
  result["isError"] = true;
  return result;
}

}  // namespace quillet::toolserver
