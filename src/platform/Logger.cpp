/*
 * Turns a format and its arguments into a record and hands it to one process-wide sink.
 * Logger::log fetches the sink, asks whether it accepts the level, and renders the message before
 * calling write. Private arguments are replaced during rendering, so their text does not reach a
 * sink. The slot's mutex guards just the choice of sink; the two sinks here lock their own mutex
 * while they store or write a record.
 */
#include "platform/Logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quillet::platform {

namespace {

struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<LogSink> sink;  // null until first use or after setSink(nullptr)
};

// The slot is reached through a function, so it is built on first use and a logger that runs
// during static initialisation finds it ready.
SinkSlot& sinkSlot() {
  static SinkSlot* slot = new SinkSlot();  // never destroyed: loggers may run during static destruction
  return *slot;
}

// Bytes from 0x80 up pass through unchanged, which keeps UTF-8 text readable. The loop variable is
// unsigned because a signed char would make those bytes negative and so below 0x20.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Doubling the backslash keeps a backslash followed by "n" in the text distinct from an
      // escaped line feed.
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          // High half first, then low: 0x1b gives digits 1 and 11, written "\x1b".
          out += kHex[c >> 4];
          out += kHex[c & 0x0f];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

// --- CapturingLogSink ---------------------------------------------------------------------------------------

void CapturingLogSink::write(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<LogRecord> CapturingLogSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool CapturingLogSink::contains(std::string_view fragment) const {
  std::lock_guard lock(mutex_);
  for (const auto& record : records_) {
    if (record.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void CapturingLogSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// --- StderrLogSink ------------------------------------------------------------------------------------------

StderrLogSink::StderrLogSink(int fd, bool includeDebug) : fd_(fd), includeDebug_(includeDebug) {}

bool StderrLogSink::debugLoggingRequested() {
  const char* value = std::getenv("QUILLET_LOG_DEBUG");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "error";
    case LogLevel::defaultLevel: return "default";
    case LogLevel::debug: return "debug";
  }
  return "default";
}

std::string StderrLogSink::formatLine(const LogRecord& record) {
  std::string line;
  // The 16 covers the separators, the line feed and the longest level name (5 + 7 bytes); escapes
  // may still make the string grow.
  line.reserve(record.subsystem.size() + record.category.size() + record.message.size() + 16);
  appendEscaped(line, record.subsystem);
  line += ':';
  appendEscaped(line, record.category);
  line += ' ';
  line += logLevelName(record.level);
  line += ": ";
  appendEscaped(line, record.message);
  line += '\n';
  return line;
}

void StderrLogSink::write(const LogRecord& record) {
  // Repeats the test of accepts() because write() can also be called directly, without
  // Logger::log.
  if (record.level == LogLevel::debug && !includeDebug_) return;
  const std::string line = formatLine(record);
  // One write per line keeps records whole even beside other writers of the descriptor; the mutex keeps this
  // sink's own records from interleaving when a short write has to be continued.
  std::lock_guard lock(mutex_);
  std::size_t written = 0;
  // After a short write the loop goes on from the first unwritten byte: 30 of 50 bytes written
  // leaves 20 for the next call.
  while (written < line.size()) {
    ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing log descriptor
    }
    written += static_cast<std::size_t>(n);
  }
}

// --- arguments and rendering --------------------------------------------------------------------------------

std::string logText(std::string_view value) { return std::string(value); }
std::string logText(const std::string& value) { return value; }
// Building a std::string from a null pointer is undefined, so null gets a text of its own.
std::string logText(const char* value) { return value == nullptr ? std::string("(null)") : std::string(value); }
// Without this overload a bool would match the arithmetic template and be logged as "1" or "0".
std::string logText(bool value) { return value ? "true" : "false"; }

// Copies the format piece by piece, putting an argument at each "{}". For example, "open {}: {}"
// with priv("/a") and pub(2) gives "open <private>: 2".
std::string renderLogMessage(std::string_view format, std::initializer_list<LogArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  std::size_t position = 0;
  while (position < format.size()) {
    std::size_t placeholder = format.find("{}", position);
    if (placeholder == std::string_view::npos || next == args.end()) {
      // Placeholders without an argument stay as written; extra arguments are ignored.
      out.append(format.substr(position));
      break;
    }
    out.append(format.substr(position, placeholder - position));
    out += next->isPublic ? next->text : std::string("<private>");
    ++next;
    // Moves on in the format alone, so a "{}" inside an argument's text is not taken for a
    // placeholder.
    position = placeholder + 2;
  }
  return out;
}

// --- Logger -------------------------------------------------------------------------------------------------

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(LogLevel level, std::string_view format, std::initializer_list<LogArg> args) const {
  // This shared pointer keeps the sink alive until write() returns, even if another thread calls
  // setSink meanwhile.
  std::shared_ptr<LogSink> target = sink();
  if (!target->accepts(level)) return;
  LogRecord record{subsystem_, category_, level, renderLogMessage(format, args)};
  target->write(record);
}

std::shared_ptr<LogSink> Logger::setSink(std::shared_ptr<LogSink> sink) {
  SinkSlot& slot = sinkSlot();
  std::lock_guard lock(slot.mutex);
  std::shared_ptr<LogSink> previous = std::move(slot.sink);
  slot.sink = std::move(sink);
  // An empty slot stands for the stderr sink, so a new one is returned in its place. The caller
  // gets a non-null pointer unless memory runs out, and can pass it back later to restore the
  // former behaviour.
  if (!previous) previous = std::make_shared<StderrLogSink>();
  return previous;
}

std::shared_ptr<LogSink> Logger::sink() {
  SinkSlot& slot = sinkSlot();
  std::lock_guard lock(slot.mutex);
  if (!slot.sink) slot.sink = std::make_shared<StderrLogSink>();
  return slot.sink;
}

}  // namespace quillet::platform
