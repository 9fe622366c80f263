#include "toolserver/MCPLines.h"

#include "platform/Json.h"
#include "toolserver/ToolDefinitions.h"

namespace quillet::toolserver {

using nlohmann::json;

void MCPLineReader::feed(std::string_view bytes, const Sink& sink) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view segment = bytes.substr(0, end);
    pending_ = pending_ || !segment.empty();
    // One byte beyond the bound is kept for a carriage return that the terminator strips.
    if (!overflowed_ && line_.size() + segment.size() <= bound_ + 1) {
      line_.append(segment);
    } else {
      overflowed_ = true;
      line_.clear();
      line_.shrink_to_fit();
    }
    if (end == std::string_view::npos) return;
    pending_ = true;
    deliver(sink);
    bytes.remove_prefix(end + 1);
  }
}

void MCPLineReader::finish(const Sink& sink) {
  if (pending_) deliver(sink);
}

void MCPLineReader::deliver(const Sink& sink) {
  Line line;
  if (!overflowed_ && !line_.empty() && line_.back() == '\r') line_.pop_back();
  if (overflowed_ || line_.size() > bound_) {
    line.tooLong = true;
  } else {
    line.text = std::move(line_);
  }
  line_.clear();
  overflowed_ = false;
  pending_ = false;
  sink(std::move(line));
}

std::optional<json> acceptMCPLine(std::string_view line) {
  json value;
  try {
    value = platform::json::parse(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!value.is_object() || value.empty()) return std::nullopt;
  const auto version = value.find("jsonrpc");
  if (version == value.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return std::nullopt;
  }
  return value;
}

std::string mcpReplyLine(const json& reply) { return compactJSON(reply) + "\n"; }

const std::string& mcpParseErrorLine() {
  static const std::string line = mcpReplyLine(json::object(
      {{"jsonrpc", "2.0"},
       {"id", nullptr},
       {"error", json::object({{"code", -32700}, {"message", "Invalid JSON-RPC message"}})}}));
  return line;
}

}  // namespace quillet::toolserver
