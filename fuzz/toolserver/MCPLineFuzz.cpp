// Feeds arbitrary bytes, in arbitrary pieces, to the standard-input line reader of the "--mcp" mode, with a
// small line bound so that long lines are reached. Every line it delivers must be within the bound and free of
// line feeds, the lines must add up to the input, and each line must be accepted or refused without a crash;
// an accepted message is an object whose "jsonrpc" is "2.0", and its reply line encodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "toolserver/MCPLines.h"

namespace ts = quillet::toolserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t bound = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  ts::MCPLineReader reader(bound);
  std::size_t terminators = 0;
  for (char c : input) terminators += c == '\n';
  std::size_t lines = 0;
  const ts::MCPLineReader::Sink sink = [&](ts::MCPLineReader::Line line) {
    ++lines;
    if (line.tooLong) {
      if (!line.text.empty()) std::abort();
      return;
    }
    if (line.text.size() > bound || line.text.find('\n') != std::string::npos) std::abort();
    const auto message = ts::acceptMCPLine(line.text);
    if (!message) return;
    if (!message->is_object() || message->empty() || message->at("jsonrpc") != "2.0") std::abort();
    (void)ts::mcpReplyLine(*message);
  };
  // Pieces of varying size, cut by the input's own bytes.
  std::size_t at = 0;
  while (at < input.size()) {
    const std::size_t piece = 1 + static_cast<unsigned char>(input[at]) % 17;
    reader.feed(input.substr(at, piece), sink);
    at += piece;
  }
  reader.finish(sink);
  const bool unterminatedTail = !input.empty() && input.back() != '\n';
  if (lines != terminators + (unterminatedTail ? 1 : 0)) std::abort();
  // The whole input as one line goes through the real bound too.
  (void)ts::acceptMCPLine(input);
  return 0;
}
