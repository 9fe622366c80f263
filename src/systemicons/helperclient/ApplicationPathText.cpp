/*
 * Brings paths into comparable spellings; only resolvedStandardizedPath reads the file system, and
 * it hands its result to standardizedPath so that both end in the same form.
 */
#include "systemicons/helperclient/ApplicationPathText.h"

namespace quillet::systemicons {

std::vector<std::string> pathComponents(const std::string& path) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    // Empty pieces are skipped, so "/Applications//Foo.app/" gives "Applications" and "Foo.app",
    // and "/" gives an empty list.
    if (end > start) components.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return components;
}

bool endsWithAppExtension(const std::string& component) {
  std::string lower = component;
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".app") == 0;
}

std::string standardizedPath(const std::filesystem::path& path) {
  // Normalising keeps a trailing slash: "/a/b/../c/" becomes "/a/c/" here and "/a/c" below, while
  // "/" stays whole.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string resolvedStandardizedPath(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  return standardizedPath(error ? path : resolved);
}

}  // namespace quillet::systemicons
