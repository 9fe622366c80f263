/*
 * Finds application bundles on disk and answers simple metadata queries about them.
 * ApplicationBundleIndex walks its folders, adds the bundles named outright and describes each as
 * an Item, a map of attributes. MetadataQuery::create turns query text into clauses, execute keeps
 * the items that satisfy all of them, and resultAttribute reads from the kept results. items()
 * scans the disk anew on each call, so results show the state at the last execute.
 */
#include "platform/Spotlight.h"

#include "platform/DirectoryListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/PropertyList.h"

namespace quillet::platform::spotlight {

namespace {

// Needs at least one character before the extension, so ".app" alone is no bundle; case is
// ignored, so "A.APP" is one.
bool hasAppExtension(const std::string& name) {
  if (name.size() < 5) return false;
  std::string ext = name.substr(name.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".app";
}

// The identifier from <bundle>/Contents/Info.plist, read without following links and at most 1 MiB.
std::optional<std::string> bundleIdentifier(const std::string& bundle) {
  int bundleFd = ::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (bundleFd < 0) return std::nullopt;
  int contentsFd = ::openat(bundleFd, "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(bundleFd);
  if (contentsFd < 0) return std::nullopt;
  int fd = ::openat(contentsFd, "Info.plist", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(contentsFd);
  if (fd < 0) return std::nullopt;
  Bytes bytes;
  struct stat st {};
  // The size is checked before reading so that an oversized file costs nothing, and only a regular
  // file is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(plist::kDefaultMaximumSize)) {
    ::close(fd);
    return std::nullopt;
  }
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    // The file may grow after the size check. Stopping just past the limit bounds the memory, and
    // parse then refuses the data as too large.
    if (bytes.size() > plist::kDefaultMaximumSize) break;
  }
  ::close(fd);
  try {
    plist::Value value = plist::parse(bytes);
    return value.string("CFBundleIdentifier");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Item bundleItem(const std::string& path) {
  Item item;
  item.attributes[kPath] = path;
  item.attributes[kContentType] = kApplicationBundleType;
  // Without a readable identifier the attribute is left out, so a clause on it cannot match this
  // bundle.
  if (auto identifier = bundleIdentifier(path)) item.attributes[kBundleIdentifier] = *identifier;
  return item;
}

void walk(const std::string& folder, int depthLeft, std::vector<Item>& out) {
  const auto names = visibleEntryNames(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    std::string path = folder + (folder.ends_with("/") ? "" : "/") + name;
    struct stat st {};
    // lstat does not follow links, so a link to a folder is skipped and cannot lead the walk into
    // a loop.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (hasAppExtension(name)) {
      out.push_back(bundleItem(path));
    } else if (depthLeft > 1) {
      // A bundle is not searched for others inside it. Depth 1 covers only the folder's own
      // entries, depth 2 also those of its direct subfolders.
      walk(path, depthLeft - 1, out);
    }
  }
}

}  // namespace

ApplicationBundleIndex::ApplicationBundleIndex(std::vector<std::string> folders, std::vector<std::string> bundlePaths,
                                               int maximumDepth)
    : folders_(std::move(folders)), bundlePaths_(std::move(bundlePaths)), maximumDepth_(maximumDepth) {}

std::vector<Item> ApplicationBundleIndex::items() const {
  std::vector<Item> out;
  for (const std::string& folder : folders_) walk(folder, maximumDepth_, out);
  for (const std::string& bundle : bundlePaths_) {
    struct stat st {};
    // A path given outright needs no ".app" extension, only to be a real folder; one that also
    // lies in a scanned folder is listed twice.
    if (::lstat(bundle.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(bundleItem(bundle));
  }
  return out;
}

// Accepts one or more clauses of the form name == "value" joined by &&, and returns std::nullopt
// for anything else, including empty text and a trailing &&. For a == "x" && b == "y" the loop
// runs twice and stores the pairs a, x and b, y.
std::optional<MetadataQuery> MetadataQuery::create(std::string_view text) {
  MetadataQuery query;
  std::size_t i = 0;
  auto skipSpaces = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  for (;;) {
    skipSpaces();
    std::size_t start = i;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
    if (i == start) return std::nullopt;
    Clause clause;
    clause.attribute = std::string(text.substr(start, i - start));
    skipSpaces();
    if (text.substr(i, 2) != "==") return std::nullopt;
    i += 2;
    skipSpaces();
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    ++i;
    bool closed = false;
    while (i < text.size()) {
      char c = text[i++];
      if (c == '\\') {
        if (i >= text.size()) return std::nullopt;
        // The character after a backslash is taken as it stands, so \" puts a quote into the value
        // and \n puts the letter n.
        clause.value.push_back(text[i++]);
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        clause.value.push_back(c);
      }
    }
    if (!closed) return std::nullopt;
    query.clauses_.push_back(std::move(clause));
    skipSpaces();
    if (i == text.size()) break;
    if (text.substr(i, 2) != "&&") return std::nullopt;
    i += 2;
  }
  return query;
}

bool MetadataQuery::execute(const Index& index) {
  results_.clear();
  for (Item& item : index.items()) {
    bool all = true;
    for (const Clause& clause : clauses_) {
      auto it = item.attributes.find(clause.attribute);
      // Values must be equal byte for byte, case included; an absent attribute fails the clause.
      if (it == item.attributes.end() || it->second != clause.value) {
        all = false;
        break;
      }
    }
    if (!all) continue;
    results_.push_back(std::move(item));
    // Checked after an item is added, so a limit of 1 stops at the first match; 0 means no limit.
    if (maxCount_ != 0 && results_.size() >= maxCount_) break;
  }
  return true;
}

std::optional<std::string> MetadataQuery::resultAttribute(std::size_t index, const std::string& attribute) const {
  if (index >= results_.size()) return std::nullopt;
  auto it = results_[index].attributes.find(attribute);
  if (it == results_[index].attributes.end()) return std::nullopt;
  return it->second;
}

}  // namespace quillet::platform::spotlight
