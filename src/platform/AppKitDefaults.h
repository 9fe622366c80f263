#pragma once
// What the platform's window and open panel remember of an application, kept where the platform keeps it: in the
// application's own user defaults domain, under the platform's own keys.
//
// - A window with a frame autosave name stores its frame under "NSWindow Frame <name>" as the platform writes it:
//   eight integers, each followed by one space: the window's x, y, width and height, then the x, y, width and
//   height of the visible area of the screen it was on, in the platform's coordinates (origin at the lower left
//   of the primary screen, y growing upwards).
// - The open panel stores the folder it was last left in under "NSNavLastRootDirectory", a path with the user's
//   home folder written as "~".
//
// Plain values and functions over platform::UserDefaults; no windowing code. The defaults are read from their
// cache and written through (a blocking file write): writers keep that off the main thread.
#include <optional>
#include <string>

#include "platform/UserDefaults.h"

namespace quillet::platform {

inline constexpr const char* kWindowFrameKeyPrefix = "NSWindow Frame ";
inline constexpr const char* kOpenPanelLastDirectoryKey = "NSNavLastRootDirectory";

// A rectangle in the platform's coordinates.
struct SavedRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const SavedRect&) const = default;
};

struct SavedWindowFrame {
  SavedRect frame;
  SavedRect screenVisibleFrame;
  bool operator==(const SavedWindowFrame&) const = default;
};

std::string windowFrameKey(const std::string& autosaveName);
// The stored text of a frame ("x y w h sx sy sw sh ").
std::string savedFrameString(const SavedWindowFrame& frame);
// Four or eight integers separated by spaces (a missing screen reads as all zero); nothing for any other text or
// for a frame without a positive width and height.
std::optional<SavedWindowFrame> parseSavedFrameString(const std::string& text);

std::optional<SavedWindowFrame> savedWindowFrame(const UserDefaults& defaults, const std::string& autosaveName);
// Throws as UserDefaults::set does.
void saveWindowFrame(UserDefaults& defaults, const std::string& autosaveName, const SavedWindowFrame& frame);

// The folder the open panel opens in: the stored one when it is still a directory, else nothing.
// home: the user's home folder, which "~" stands for.
std::optional<std::string> openPanelLastDirectory(const UserDefaults& defaults, const std::string& home);
// Stores the folder an open panel was left in (an absolute path; "~" written for the home folder). Throws as
// UserDefaults::set does.
void rememberOpenPanelDirectory(UserDefaults& defaults, const std::string& directory, const std::string& home);

}  // namespace quillet::platform
