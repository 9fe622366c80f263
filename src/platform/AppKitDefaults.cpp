/*
 * Turns window frames and the open panel's last folder into the text kept in user defaults, and
 * back. Reading is strict: stored text that does not parse, or a folder that is gone, gives
 * nothing, so callers need a default of their own. Saving and loading share the same key and text
 * functions, which keeps both directions in step.
 */
#include "platform/AppKitDefaults.h"

#include <sys/stat.h>

#include <charconv>
#include <vector>

namespace quillet::platform {

std::string windowFrameKey(const std::string& autosaveName) { return kWindowFrameKeyPrefix + autosaveName; }

std::string savedFrameString(const SavedWindowFrame& frame) {
  std::string text;
  for (const SavedRect* rect : {&frame.frame, &frame.screenVisibleFrame}) {
    // The last number gets its space too, as in "0 0 800 600 0 0 1440 900 ".
    for (const int value : {rect->x, rect->y, rect->width, rect->height}) text += std::to_string(value) + " ";
  }
  return text;
}

std::optional<SavedWindowFrame> parseSavedFrameString(const std::string& text) {
  std::vector<int> values;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    // A number must end at a space or at the end of the text, so "12x" is refused, as is one that
    // overflows int.
    if (error != std::errc() || (end != text.data() + text.size() && *end != ' ')) return std::nullopt;
    values.push_back(value);
    at = static_cast<std::size_t>(end - text.data());
  }
  if (values.size() != 4 && values.size() != 8) return std::nullopt;
  // Four values are padded with zeros, which makes the screen rectangle all zero.
  values.resize(8, 0);
  SavedWindowFrame frame{{values[0], values[1], values[2], values[3]}, {values[4], values[5], values[6], values[7]}};
  if (frame.frame.width <= 0 || frame.frame.height <= 0) return std::nullopt;
  return frame;
}

std::optional<SavedWindowFrame> savedWindowFrame(const UserDefaults& defaults, const std::string& autosaveName) {
  const std::optional<std::string> text = defaults.string(windowFrameKey(autosaveName));
  if (!text) return std::nullopt;
  return parseSavedFrameString(*text);
}

void saveWindowFrame(UserDefaults& defaults, const std::string& autosaveName, const SavedWindowFrame& frame) {
  defaults.set(windowFrameKey(autosaveName), plist::Value(savedFrameString(frame)));
}

namespace {

// Stops at one character, so "/" stays the root instead of becoming empty.
std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::optional<std::string> openPanelLastDirectory(const UserDefaults& defaults, const std::string& home) {
  std::optional<std::string> stored = defaults.string(kOpenPanelLastDirectoryKey);
  if (!stored || stored->empty()) return std::nullopt;
  std::string path = *stored;
  // With home "/Users/me/", "~/Pictures" becomes "/Users/me/Pictures"; a form such as "~other/x"
  // is not expanded and fails the next check.
  if (path == "~" || path.rfind("~/", 0) == 0) path = withoutTrailingSeparators(home) + path.substr(1);
  if (path.empty() || path.front() != '/') return std::nullopt;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  return withoutTrailingSeparators(path);
}

void rememberOpenPanelDirectory(UserDefaults& defaults, const std::string& directory, const std::string& home) {
  const std::string path = withoutTrailingSeparators(directory);
  const std::string base = withoutTrailingSeparators(home);
  std::string stored = path;
  // Comparing with base plus "/" keeps "/Users/me2" from counting as inside "/Users/me".
  if (!base.empty() && base != "/" && (path == base || path.rfind(base + "/", 0) == 0)) {
    stored = "~" + path.substr(base.size());
  }
  defaults.set(kOpenPanelLastDirectoryKey, plist::Value(stored));
}

}  // namespace quillet::platform
