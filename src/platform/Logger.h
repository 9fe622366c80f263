#pragma once
// The unified-log stand-in: Logger(subsystem, category) with error/default/debug levels. Dynamic arguments are
// public or private; a private argument is rendered "<private>" (user file paths are private). Records go to
// the process-wide sink: stderr by default, a CapturingLogSink in tests.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillet::platform {

enum class LogLevel { error, defaultLevel, debug };

struct LogRecord {
  std::string subsystem;
  std::string category;
  LogLevel level = LogLevel::defaultLevel;
  std::string message;  // rendered, private arguments replaced by "<private>"
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;  // may be called from any thread
  // False when write() would drop every record of the level: the logger then neither renders nor hands over
  // such records. By default every level is kept.
  virtual bool accepts(LogLevel level) const {
    (void)level;
    return true;
  }
};

// Keeps every record in memory; for tests.
class CapturingLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) override;
  std::vector<LogRecord> records() const;
  bool contains(std::string_view fragment) const;  // any message containing fragment
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// The default sink: one line "<subsystem>:<category> <level>: <message>" per record, written with a single
// write(2) to fd (standard error by default). Control characters in the message are escaped ("\n", "\x1b")
// so that one record is always one line. Debug records are dropped unless includeDebug.
class StderrLogSink final : public LogSink {
 public:
  explicit StderrLogSink(int fd = 2, bool includeDebug = debugLoggingRequested());
  void write(const LogRecord& record) override;
  bool accepts(LogLevel level) const override { return level != LogLevel::debug || includeDebug_; }
  // True when the environment has QUILLET_LOG_DEBUG=1.
  static bool debugLoggingRequested();
  // The line written for record, with its trailing line feed.
  static std::string formatLine(const LogRecord& record);

 private:
  int fd_;
  bool includeDebug_;
  std::mutex mutex_;
};

// "error", "default" or "debug".
std::string_view logLevelName(LogLevel level);

// One dynamic argument of a log line.
struct LogArg {
  std::string text;
  bool isPublic = true;
};

std::string logText(std::string_view value);
std::string logText(const std::string& value);
std::string logText(const char* value);
std::string logText(bool value);
template <class T>
  requires std::is_arithmetic_v<T>
std::string logText(T value) {
  return std::to_string(value);
}

template <class T>
LogArg pub(const T& value) {
  return LogArg{logText(value), true};
}
template <class T>
LogArg priv(const T& value) {
  return LogArg{logText(value), false};
}

class Logger final {
 public:
  Logger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // format uses "{}" for each argument, in order. A record of a level the sink does not accept is not rendered.
  void log(LogLevel level, std::string_view format, std::initializer_list<LogArg> args = {}) const;
  void error(std::string_view format, std::initializer_list<LogArg> args = {}) const {
    log(LogLevel::error, format, args);
  }
  void notice(std::string_view format, std::initializer_list<LogArg> args = {}) const {
    log(LogLevel::defaultLevel, format, args);
  }
  void debug(std::string_view format, std::initializer_list<LogArg> args = {}) const {
    log(LogLevel::debug, format, args);
  }

  // Replaces the process-wide sink (nullptr restores the stderr sink). Returns the previous one.
  static std::shared_ptr<LogSink> setSink(std::shared_ptr<LogSink> sink);
  static std::shared_ptr<LogSink> sink();

 private:
  std::string subsystem_;
  std::string category_;
};

// Renders format with args; private arguments become "<private>".
std::string renderLogMessage(std::string_view format, std::initializer_list<LogArg> args);

}  // namespace quillet::platform
