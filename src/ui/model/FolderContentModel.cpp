/*
 * Lists a folder into items sorted in Finder order and works out what a folder view shows,
 * selects, navigates to and accepts from them. A load starts with FolderLoadState::begin, whose
 * ticket goes back with the result of loadContents to complete; that call replaces the items,
 * reruns applyFilter and so decides what shownState answers. The selection, history, rubber-band
 * and drop rules are free functions that return new values and leave their inputs alone.
 * FolderBrowserBindings holds the resulting folder, selection and history and signals changes to
 * them.
 */
#include "ui/model/FolderContentModel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/Error.h"
#include "platform/FileURL.h"
#include "platform/Unicode.h"
#include "platform/UnicodeSortKey.h"
#include "platform/qt/Workspace.h"
#include "ui/model/WindowNotifications.h"

namespace quillet::ui {

std::string FolderItem::name() const { return platform::lastPathComponent(path); }

// ---------------------------------------------------------------------------------------------------------
// Listing

namespace {

// Whether the entry is a directory (a link to one counts, as the platform's is-directory key resolves links).
bool entryIsDirectory(int directoryFd, const struct dirent* entry) {
  // The type readdir reports settles most entries without a system call. Only links and entries of
  // unknown type need the stat below.
  if (entry->d_type == DT_DIR) return true;
  if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) return false;
  // Flags of 0 make fstatat follow a link, so a link to a folder counts as one. A dangling link
  // makes the call fail and is listed as a plain item.
  struct stat status {};
  if (::fstatat(directoryFd, entry->d_name, &status, 0) != 0) return false;
  return S_ISDIR(status.st_mode);
}

// Names to put in Finder order, with their collation keys: the names in one buffer and the keys in another, so
// that a folder of many entries costs a few growing buffers rather than allocations per name, and each key is
// made once.
class FinderOrderTable {
 public:
  // Appends the name and its sort key to the shared buffers and records where each begins. The
  // key's length is known only after the append, so it starts as 0 and is filled in from the
  // growth of keys_. Adding may reallocate the buffers, so views obtained from name() or key()
  // must not be held across a call.
  void add(std::string_view name) {
    Entry entry{names_.size(), name.size(), keys_.size(), 0};
    names_.append(name);
    platform::unicode::appendLocalizedStandardSortKey(name, keys_);
    entry.keyLength = keys_.size() - entry.key;
    entries_.push_back(entry);
  }
  std::size_t size() const { return entries_.size(); }
  std::string_view name(std::size_t i) const { return {names_.data() + entries_[i].name, entries_[i].nameLength}; }

  // The positions of the names added, in Finder order: by key; equal keys by the bytes of the names, equal names
  // by position, so the order is total.
  std::vector<std::size_t> order() const {
    // The first 16 bytes of each key, zero-padded, as two integers that compare as the bytes do: most pairs are
    // told apart by them without touching the keys; a tie compares the keys in full.
    struct Ranked {
      std::uint64_t head[2];
      std::size_t entry;
    };
    std::vector<Ranked> ranked(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const std::string_view k = key(i);
      // Part 0 packs key bytes 0 to 7 and part 1 bytes 8 to 15. Zero padding can make two
      // different keys look equal here but never puts them in the wrong order, because the full
      // comparison below settles ties.
      for (std::size_t part = 0; part < 2; ++part) ranked[i].head[part] = bigEndianPrefix(k, part * 8);
      ranked[i].entry = i;
    }
    std::sort(ranked.begin(), ranked.end(), [this](const Ranked& a, const Ranked& b) {
      if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
      if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
      if (const int k = key(a.entry).compare(key(b.entry)); k != 0) return k < 0;
      if (const int n = name(a.entry).compare(name(b.entry)); n != 0) return n < 0;
      return a.entry < b.entry;
    });
    std::vector<std::size_t> positions(ranked.size());
    for (std::size_t i = 0; i < ranked.size(); ++i) positions[i] = ranked[i].entry;
    return positions;
  }

 private:
  // Offsets into names_ and keys_ rather than pointers, as they stay valid when the buffers grow.
  struct Entry {
    std::size_t name, nameLength, key, keyLength;
  };

  std::string_view key(std::size_t i) const { return {keys_.data() + entries_[i].key, entries_[i].keyLength}; }

  // Up to eight bytes of text from `from`, the first in the highest position and missing ones zero: integers that
  // order as the bytes do, a shorter text before any longer one it begins.
  static std::uint64_t bigEndianPrefix(std::string_view text, std::size_t from) {
    // For the text "ab" and from 0 the result is 0x6162000000000000; with from 8 it is 0, as no
    // byte is left. The cast to unsigned char keeps bytes above 0x7F from being sign-extended over
    // the higher positions.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      value <<= 8;
      if (from + i < text.size()) value |= static_cast<unsigned char>(text[from + i]);
    }
    return value;
  }

  std::string names_;
  std::string keys_;
  std::vector<Entry> entries_;
};

}  // namespace

// The key of the combined list is tested before the file system is touched, so it need not be a
// real path. For other paths a stat separates a missing folder from an unreadable one, then the
// entries are read through a descriptor, sorted by FinderOrderTable and joined to the path.
FolderLoadOutcome loadContents(const std::string& path, const std::string& combinedAppsKey,
                               const CombinedApplicationsProvider& combinedApplications,
                               const ListingFailureLog& logFailure) {
  if (path == combinedAppsKey) {
    FolderLoadOutcome outcome;
    // An unset provider gives an empty list that still counts as a successful listing.
    if (combinedApplications) {
      for (std::string& bundle : combinedApplications()) outcome.contents.push_back({std::move(bundle), true});
    }
    return outcome;
  }
  auto fail = [&](int code) {
    if (logFailure) logFailure(platform::posixFileError(path, code).description);
    return FolderLoadOutcome::unreadable();
  };
  struct stat status {};
  if (path.empty() || ::stat(path.c_str(), &status) != 0) {
    // An empty path skips the stat, so errno says nothing about it and ENOENT is supplied by hand.
    // ENOTDIR means that a parent in the path is not a folder, which also counts as missing.
    const int code = path.empty() ? ENOENT : errno;
    if (code == ENOENT || code == ENOTDIR) return FolderLoadOutcome::missing();
    return fail(code);
  }
  // The folder itself may be a link (a favourite that points elsewhere); its entries are read without
  // following anything further. O_NONBLOCK keeps a FIFO put in its place from blocking the open.
  int fd = -1;
  do {
    // O_DIRECTORY makes the open fail for anything but a folder, so an ordinary file at this path
    // ends as unreadable. The same goes for a folder removed since the stat: from here on every
    // error goes through fail.
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);
  // On success the stream owns fd and closedir closes it; on failure fd still belongs to this
  // function and must be closed here.
  DIR* directory = ::fdopendir(fd);
  if (directory == nullptr) {
    // Saved before the close, which may overwrite errno.
    const int code = errno;
    ::close(fd);
    return fail(code);
  }
  FinderOrderTable table;
  std::vector<bool> folders;
  int failure = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on every pass because the stat in entryIsDirectory may have left a value from the
    // previous entry.
    errno = 0;
    const struct dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      failure = errno;
      break;
    }
    // Hidden items: names starting with "." ("." and ".." too) and a folder's custom-icon carrier, which the
    // workspace keeps invisible.
    if (entry->d_name[0] == '.' || std::strcmp(entry->d_name, platform::Workspace::kFolderIconFilename) == 0) continue;
    // The name is copied at once, as the next readdir may overwrite the entry. The table and
    // folders must grow together: position i in one describes position i in the other.
    table.add(entry->d_name);
    folders.push_back(entryIsDirectory(fd, entry));
  }
  ::closedir(directory);
  // An error partway through discards the names already read, so a partial listing is never passed
  // off as the whole folder.
  if (failure != 0) return fail(failure);
  // Avoids a doubled separator: "/" and "usr" give "/usr", while "/a" and "b" give "/a/b".
  const std::string_view separator = !path.empty() && path.back() == '/' ? "" : "/";
  FolderLoadOutcome outcome;
  outcome.contents.reserve(table.size());
  for (const std::size_t i : table.order()) {
    const std::string_view name = table.name(i);
    std::string item;
    item.reserve(path.size() + separator.size() + name.size());
    item.append(path).append(separator).append(name);
    outcome.contents.push_back({std::move(item), folders[i]});
  }
  return outcome;
}

// Sorts positions first and then moves each item once into its place. This relies on order()
// returning every position exactly once; a repeated one would pick up an item already moved from.
void sortInFinderOrder(std::vector<FolderItem>& items) {
  FinderOrderTable table;
  for (const FolderItem& item : items) table.add(item.name());
  std::vector<FolderItem> sorted;
  sorted.reserve(items.size());
  for (const std::size_t i : table.order()) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// ---------------------------------------------------------------------------------------------------------
// Filter

bool nameMatchesFilter(std::string_view name, std::string_view search) {
  if (search.empty()) return true;
  return platform::unicode::foldCase(name).find(platform::unicode::foldCase(search)) != std::string::npos;
}

std::vector<FolderItem> applyFilter(const std::vector<FolderItem>& items, std::string_view search) {
  if (search.empty()) return items;
  // The search is folded once here rather than once per item, with the same test as
  // nameMatchesFilter.
  const std::string folded = platform::unicode::foldCase(search);
  std::vector<FolderItem> shown;
  for (const FolderItem& item : items) {
    if (platform::unicode::foldCase(item.name()).find(folded) != std::string::npos) shown.push_back(item);
  }
  return shown;
}

// For the name "Photos 2024" and the search "2024" the range is {7, 4}. The comparison is Qt's,
// not the foldCase used by applyFilter, so a caller should handle an absent range even for an item
// that passed the filter.
std::optional<HighlightRange> highlightRange(const QString& name, const QString& search) {
  if (search.isEmpty()) return std::nullopt;
  const qsizetype at = name.indexOf(search, 0, Qt::CaseInsensitive);
  if (at < 0) return std::nullopt;
  return HighlightRange{at, search.size()};
}

// ---------------------------------------------------------------------------------------------------------
// States

std::optional<FolderStateViewContent> stateViewContent(FolderShownState state, std::string_view searchText) {
  // There is no default case, so compilers that check switches over enums can point out a newly
  // added state that has no text here.
  switch (state) {
    case FolderShownState::unreadable:
      return FolderStateViewContent{"lock.fill", "Quillet can’t read this folder",
                                    "Give Quillet access to it in System Settings, then come back.",
                                    std::string("Open Privacy & Security")};
    case FolderShownState::missing:
      return FolderStateViewContent{"questionmark.folder", "This folder is no longer available",
                                    "It may have been moved or renamed, or its disk may be disconnected.",
                                    std::nullopt};
    case FolderShownState::noMatches:
      return FolderStateViewContent{"magnifyingglass", "No matches",
                                    "Nothing here matches “" + std::string(searchText) + "”.", std::nullopt};
    case FolderShownState::empty:
      return FolderStateViewContent{"folder", "This folder is empty",
                                    "Add files here, or pick another folder in the sidebar.", std::nullopt};
    case FolderShownState::loadingSpinner:
    case FolderShownState::grid:
      break;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// Refresh notifications

namespace {

// Works on the text alone: links are not resolved and the path need not exist. "/a/./b/../c/"
// becomes "/a/c". Normalising keeps a trailing separator, hence the loop, which stops at one
// character so that the root stays "/".
std::string standardizedPath(const std::string& path) {
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// "/a/b.txt" gives "/a" and "/a" gives "/". The root and a bare name have no parent and give an
// empty string, so the root is not taken for its own child.
std::string parentPath(const std::string& path) {
  const std::string standard = standardizedPath(path);
  const std::size_t slash = standard.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return standard.size() > 1 ? "/" : std::string();
  return standard.substr(0, slash);
}

}  // namespace

bool changedItemsAffectFolder(const std::vector<std::string>& changedPaths, const std::string& folderPath,
                              const std::string& combinedAppsKey) {
  // The combined list has no single parent folder to compare with, so a changed path counts by its
  // extension instead, wherever it lies.
  if (folderPath == combinedAppsKey) {
    return std::any_of(changedPaths.begin(), changedPaths.end(), [](const std::string& changed) {
      std::string trimmed = changed;
      while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
      return platform::lowercasedPathExtension(trimmed) == "app";
    });
  }
  // Only direct children match. With "/a" shown, a change to "/a/b" counts, but one to "/a/b/c" or
  // to "/a" itself does not.
  const std::string folder = standardizedPath(folderPath);
  return std::any_of(changedPaths.begin(), changedPaths.end(),
                     [&](const std::string& changed) { return parentPath(changed) == folder; });
}

bool refreshConcernsFolder(const nlohmann::json& userInfo, const std::string& folderPath,
                           const std::string& combinedAppsKey) {
  const std::optional<std::vector<std::string>> paths = changedItemPaths(userInfo);
  // No usable list means that anything may have changed, so the answer is to refresh. A list that
  // is present but empty concerns no folder.
  if (!paths) return true;
  return changedItemsAffectFolder(*paths, folderPath, combinedAppsKey);
}

bool applicationsReloadConcernsFolder(const std::string& folderPath, const std::string& combinedAppsKey) {
  return folderPath == combinedAppsKey;
}

// ---------------------------------------------------------------------------------------------------------
// Selection and history

std::set<std::string> selectionAfterTap(const std::set<std::string>& selection, const std::string& item,
                                        bool commandHeld) {
  if (!commandHeld) return {item};
  std::set<std::string> next = selection;
  // erase returns how many elements it removed; 0 means the item was not selected, so it is added.
  if (!next.erase(item)) next.insert(item);
  return next;
}

// Walks the shown items rather than the selection, so a selected path that was filtered out or has
// disappeared is dropped.
std::set<std::string> selectionWithinShown(const std::set<std::string>& selection,
                                           const std::vector<FolderItem>& shown) {
  std::set<std::string> kept;
  for (const FolderItem& item : shown) {
    if (selection.count(item.path) != 0) kept.insert(item.path);
  }
  return kept;
}

std::set<std::string> selectionForDragStart(const std::set<std::string>& selection, const std::string& item) {
  if (selection.count(item) != 0) return selection;
  return {item};
}

NavigationState navigateInto(const NavigationState& state, const std::string& folder) {
  NavigationState next = state;
  // With the stack [A, B, C] and index 0, entering D drops B and C and gives [A, D] with index 1.
  // An index of -1 clears the stack. The lower bound is tested before the cast, since a negative
  // number would turn into a huge unsigned one. An index at or past the last entry drops nothing.
  if (next.currentIndex >= -1 && static_cast<std::size_t>(next.currentIndex + 1) < next.navigationStack.size()) {
    next.navigationStack.resize(static_cast<std::size_t>(next.currentIndex + 1));
  }
  next.navigationStack.push_back(folder);
  next.currentIndex = static_cast<int>(next.navigationStack.size()) - 1;
  next.folderPath = folder;
  return next;
}

std::optional<NavigationState> navigationForDoubleTap(const NavigationState& state, const FolderItem& item) {
  if (!item.isDirectory) return std::nullopt;
  return navigateInto(state, item.path);
}

bool rubberBandStarts(QPointF start, QPointF current) {
  // Straight-line distance, with the limit included: a move of 6 across and 8 down is exactly 10
  // and starts the band.
  return std::hypot(current.x() - start.x(), current.y() - start.y()) >= kRubberBandStartDistance;
}

QRectF rubberBandRect(QPointF start, QPointF current) {
  // Gives the same rectangle whichever way the pointer was dragged. Width and height are never
  // negative, which the edge tests in rubberBandSelection depend on.
  return QRectF(std::min(start.x(), current.x()), std::min(start.y(), current.y()),
                std::abs(current.x() - start.x()), std::abs(current.y() - start.y()));
}

// An item is chosen by its centre, so a band that only clips a corner of a tile leaves it out. The
// frames and rect must use the same coordinate system. Frames of items that are no longer shown
// are ignored, as the loop goes over shown.
std::set<std::string> rubberBandSelection(const std::vector<FolderItem>& shown,
                                          const std::map<std::string, QRectF>& itemFrames, const QRectF& rect) {
  std::set<std::string> chosen;
  for (const FolderItem& item : shown) {
    const auto frame = itemFrames.find(item.path);
    if (frame == itemFrames.end()) continue;
    const QPointF centre = frame->second.center();
    // Edges included, as the platform's rectangle containment counts them.
    if (centre.x() >= rect.left() && centre.x() <= rect.right() && centre.y() >= rect.top() &&
        centre.y() <= rect.bottom()) {
      chosen.insert(item.path);
    }
  }
  return chosen;
}

bool rubberBandEndClearsSelection(const QRectF& rect) {
  // Both sides must be small: 4 by 4 counts as a click, while 3 by 40 is a real band. A band that
  // has started can still end this small if the pointer returns to where it began.
  return rect.width() < kRubberBandClickSize && rect.height() < kRubberBandClickSize;
}

// ---------------------------------------------------------------------------------------------------------
// Drops

bool acceptsFileDrops(const FolderItem& destination) {
  // An application bundle is a directory on disk, so it has to be excluded by its extension.
  return destination.isDirectory && platform::lowercasedPathExtension(destination.path) != "app";
}

bool validateDrop(const DropOffer& offer, const FolderItem& destination) {
  // Tested first, so an offer carrying both an icon and file URLs is accepted even on a tile that
  // takes no files.
  if (offer.hasIconPayload) return true;
  return acceptsFileDrops(destination) && offer.hasFileURLs;
}

std::string alreadyExistsMessage(std::string_view sourceName, std::string_view destinationFolderName) {
  return "“" + std::string(sourceName) + "” already exists in “" + std::string(destinationFolderName) + "”.";
}

std::string couldNotMoveMessage(std::string_view sourceName, std::string_view errorDescription) {
  return "Couldn’t move “" + std::string(sourceName) + "” — " + std::string(errorDescription);
}

std::string couldNotDownloadMessage(std::string_view iconName) {
  return "Couldn’t download “" + std::string(iconName) + "”. Check your connection and try again.";
}

IconDropAction iconDropAction(bool isRestoringAllIcons, bool isItemActionBusy, bool localIconFound,
                              bool hasRemoteIcon) {
  // The busy test comes before the lookups' results, so no second icon change begins while one is
  // running. After it, a local icon wins over a remote one when both are available.
  if (isRestoringAllIcons || isItemActionBusy) return IconDropAction::ignore;
  if (localIconFound) return IconDropAction::applyLocal;
  if (hasRemoteIcon) return IconDropAction::installRemote;
  return IconDropAction::ignore;
}

// ---------------------------------------------------------------------------------------------------------
// Bindings

FolderBrowserBindings::FolderBrowserBindings(QObject* parent) : QObject(parent) {}

// The field is stored before the signal, so slots read the new path. The equality test also ends
// the loop that would arise when a slot writes the same value back.
void FolderBrowserBindings::setFolderPath(const std::string& path) {
  if (path == folderPath_) return;
  folderPath_ = path;
  emit folderPathChanged();
}

void FolderBrowserBindings::setSelectedItems(const std::set<std::string>& items) {
  if (items == selectedItems_) return;
  selectedItems_ = items;
  emit selectedItemsChanged();
}

void FolderBrowserBindings::setNavigationStack(const std::vector<std::string>& stack) {
  if (stack == navigationStack_) return;
  navigationStack_ = stack;
  emit navigationChanged();
}

// Shares its signal with setNavigationStack, so changing both through the separate setters signals
// twice, with a mismatched pair in between. setNavigation changes them together.
void FolderBrowserBindings::setCurrentIndex(int index) {
  if (index == currentIndex_) return;
  currentIndex_ = index;
  emit navigationChanged();
}

void FolderBrowserBindings::setNavigation(const NavigationState& state) {
  // Copied first: state may be a reference into this object's own fields.
  const NavigationState next = state;
  // Compared before the fields are overwritten; afterwards there would be no difference left to
  // find.
  const bool historyChanged = next.navigationStack != navigationStack_ || next.currentIndex != currentIndex_;
  navigationStack_ = next.navigationStack;
  currentIndex_ = next.currentIndex;
  // Slots run here see the new history together with the old folder path, which changes only in
  // the next call.
  if (historyChanged) emit navigationChanged();
  setFolderPath(next.folderPath);
}

// ---------------------------------------------------------------------------------------------------------
// Load state

FolderLoadState::Ticket FolderLoadState::begin(const std::string& path) {
  // Numbering starts at 1, leaving 0 free to mean that no spinner is pending. The items and
  // isLoading_ are left alone, so the previous contents stay visible until the new listing is
  // applied.
  spinnerGeneration_ = ++generation_;
  return {generation_, path};
}

bool FolderLoadState::spinnerElapsed(const Ticket& ticket, const std::string& currentFolderPath) {
  // A listing that arrives before the delay has passed sets spinnerGeneration_ to 0, so the late
  // timer fails the second test and no spinner appears over finished contents.
  if (!isCurrent(ticket) || spinnerGeneration_ != ticket.generation || currentFolderPath != ticket.path) {
    return false;
  }
  isLoading_ = true;
  return true;
}

bool FolderLoadState::complete(const Ticket& ticket, const std::string& currentFolderPath,
                               FolderLoadOutcome outcome) {
  // Done before the staleness test, so a listing that is then rejected still cancels its own
  // spinner. The comparison protects a newer run: if ticket 1 arrives after begin has issued
  // ticket 2, the spinner of 2 stays pending.
  if (spinnerGeneration_ == ticket.generation) spinnerGeneration_ = 0;
  if (!isCurrent(ticket) || currentFolderPath != ticket.path) return false;
  switch (outcome.kind) {
    case FolderLoadOutcome::Kind::missing:
      // The old items must go, or the previous folder's contents would remain behind the failure.
      items_.clear();
      loadFailure_ = FolderLoadFailure::missing;
      break;
    case FolderLoadOutcome::Kind::unreadable:
      items_.clear();
      loadFailure_ = FolderLoadFailure::unreadable;
      break;
    case FolderLoadOutcome::Kind::contents:
      items_ = std::move(outcome.contents);
      loadFailure_.reset();
      break;
  }
  isLoading_ = false;
  hasLoadedOnce_ = true;
  // filteredItems_ is derived from items_ and searchText_ and must be rebuilt whenever either
  // changes; setSearchText does the same for the other half.
  filteredItems_ = applyFilter(items_, searchText_);
  return true;
}

void FolderLoadState::setSearchText(std::string text) {
  searchText_ = std::move(text);
  filteredItems_ = applyFilter(items_, searchText_);
}

FolderShownState FolderLoadState::shownState() const {
  // The order of these tests matters. Reloading a folder that has items keeps them on screen
  // instead of the spinner, while a retry after a failure, which left no items, shows the spinner
  // before the old failure.
  if (isLoading_ && items_.empty()) return FolderShownState::loadingSpinner;
  if (loadFailure_ == FolderLoadFailure::unreadable) return FolderShownState::unreadable;
  if (loadFailure_ == FolderLoadFailure::missing) return FolderShownState::missing;
  // Comes before the empty test, so with a search typed even a folder without any items reports no
  // matches.
  if (filteredItems_.empty() && !searchText_.empty()) return FolderShownState::noMatches;
  // Until a first listing has been applied, an empty list means not yet known, so the answer falls
  // through to a blank grid rather than claiming that the folder is empty.
  if (filteredItems_.empty() && hasLoadedOnce_) return FolderShownState::empty;
  return FolderShownState::grid;
}

}  // namespace quillet::ui
