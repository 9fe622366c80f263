#pragma once
// What the coding agent sees: the five tool definitions that "tools/list" announces and the dispatcher checks
// calls against, and the two result shapes every tool answer is built from.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet::toolserver {

// The five definitions in their fixed order, built afresh on every call.
nlohmann::json mcpToolDefinitions();
nlohmann::json makeMCPToolDefinition(const std::string& name, const std::string& description,
                                     nlohmann::json properties, const std::vector<std::string>& required,
                                     bool readOnly);

// {"content": [{"type": "text", "text": <compact, key-sorted JSON of value>}]}; invalid UTF-8 in the text is
// replaced by U+FFFD. Throws platform::json::EncodeError when the value cannot be written.
nlohmann::json mcpJSONTextResult(const nlohmann::json& value);
// {"content": [{"type": "text", "text": text}]}, the text taken as it is (valid UTF-8 by the caller's word).
nlohmann::json mcpTextResult(std::string text);
// {"content": [{"type": "text", "text": message}], "isError": true}.
nlohmann::json mcpErrorResult(const std::string& message);

// The compact, key-sorted text of a document (the form every JSON leaving the tool server takes).
std::string compactJSON(const nlohmann::json& value);

}  // namespace quillet::toolserver
