#include "systemicons/helperclient/ApplicationIdentity.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <unistd.h>

#include <unicode/unistr.h>

#include "platform/Crypto.h"
#include "platform/FileURL.h"
#include "platform/Json.h"
#include "platform/Paths.h"
#include "rules/IconTargetClassifier.h"
#include "rules/RuleCoding.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons {

namespace {

// The browser's system-volume locations matter to the installed-location test only for its own identifier.
constexpr std::string_view kSafariBundleIdentifier = "com.apple.Safari";

bool isInstalledLocation(const std::string& path, const std::string& bundleIdentifier,
                         const rules::SplitSearchRoots& roots, const std::vector<std::string>& safariPaths) {
  return rules::searchRootPlacement(path, bundleIdentifier, roots, safariPaths).has_value();
}

// The standardised path with its symbolic links resolved, read from the file system on every call. An item that
// exists resolves through realpath(3), which is what resolvingSymlinks does for it after confirming it exists;
// anything else (a missing tail, a loop, a denied folder) takes resolvingSymlinks itself.
std::string resolvedPath(const std::string& standardized) {
  if (char* real = ::realpath(standardized.c_str(), nullptr)) {
    std::string out = rules::standardizedPath(real);
    std::free(real);
    return out;
  }
  return rules::resolvingSymlinks(standardized);
}

// The standardised path of a folder's child, for a standardised folder path: an absolute one needs no second pass.
std::string child(const std::string& folder, std::string_view name) {
  if (folder.empty() || folder[0] != '/') return rules::standardizedPath(folder + "/" + std::string(name));
  std::string out = folder;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

std::optional<rules::RuleTarget> resolveInstalledApplicationTarget(const std::string& applicationURL,
                                                                   const std::string& expectedBundleIdentifier,
                                                                   const std::string& homeDirectory,
                                                                   const platform::Paths& paths) {
  try {
    auto path = platform::filePathFromURLText(applicationURL);
    if (!path || path->empty() || (*path)[0] != '/') return std::nullopt;
    const std::string given = rules::standardizedPath(*path);
    const std::string resolved = resolvedPath(given);
    if (platform::lowercasedPathExtension(given) != "app") return std::nullopt;

    // The roots depend only on the home directory and the platform's locations, so the two installed-location
    // tests share one list, split into its components once.
    const std::string home = rules::standardizedPath(homeDirectory);
    std::vector<std::string> roots = rules::defaultInstalledApplicationSearchRoots(home, paths);
    const std::vector<std::string> safariPaths =
        expectedBundleIdentifier == kSafariBundleIdentifier ? rules::safariSystemVolumePaths(paths)
                                                            : std::vector<std::string>{};
    const rules::SplitSearchRoots splitRoots = rules::splitSearchRoots(roots);
    if (!isInstalledLocation(given, expectedBundleIdentifier, splitRoots, safariPaths)) return std::nullopt;
    if (platform::lowercasedPathExtension(resolved) != "app") return std::nullopt;
    if (!isInstalledLocation(resolved, expectedBundleIdentifier, splitRoots, safariPaths)) return std::nullopt;

    // The classifier for this home directory. The search roots' third and fourth entries are the standardised
    // "/Applications" and the home directory's "Applications".
    rules::IconTargetClassifier classifier;
    classifier.homeDirectory = home;
    classifier.rolePaths = {{home, rules::FolderRole::home},
                            {child(home, "Desktop"), rules::FolderRole::desktop},
                            {child(home, "Documents"), rules::FolderRole::documents},
                            {child(home, "Downloads"), rules::FolderRole::downloads},
                            {roots[2], rules::FolderRole::applications},
                            {roots[3], rules::FolderRole::userApplications}};
    classifier.fallbackInstalledApplicationURLResolver =
        rules::IconTargetClassifier::defaultInstalledApplicationURLResolver(roots, paths);
    classifier.installedApplicationSearchRoots = std::move(roots);
    classifier.safariPaths = safariPaths;

    rules::RuleTarget target = classifier.classify(resolved, {}, true);
    const auto* application = target.kind.application();
    if (!application || application->bundleIdentifier.str() != expectedBundleIdentifier) return std::nullopt;
    return target;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<rules::RuleTarget> resolveInstalledApplicationTarget(const std::string& applicationURL,
                                                                   const std::string& expectedBundleIdentifier,
                                                                   const std::string& homeDirectory) {
  try {
    return resolveInstalledApplicationTarget(applicationURL, expectedBundleIdentifier, homeDirectory,
                                             platform::Paths::fromEnvironment());
  } catch (...) {
    return std::nullopt;
  }
}

std::string canonicalFingerprintText(const rules::ApplicationGenerationFingerprint& fingerprint) {
  // The fingerprint's one field list (the rule coding's), written compact with its keys in byte order.
  platform::json::TextWriter writer;
  rules::coding::write(writer, fingerprint);
  return writer.take();
}

std::string targetGenerationIdentifier(const rules::ApplicationGenerationFingerprint& fingerprint) {
  return platform::sha256Hex(std::string_view(canonicalFingerprintText(fingerprint)));
}

namespace SystemIconService {

std::string targetGenerationIdentifier(const std::string& applicationURL, const std::string& expectedBundleIdentifier,
                                       const std::string& homeDirectory, const platform::Paths& paths) {
  auto target = resolveInstalledApplicationTarget(applicationURL, expectedBundleIdentifier, homeDirectory, paths);
  if (!target || !target->applicationGenerationFingerprint) throwError(kNotInstalledApplicationMessage);
  return systemicons::targetGenerationIdentifier(*target->applicationGenerationFingerprint);
}

std::string targetGenerationIdentifier(const std::string& applicationURL, const std::string& expectedBundleIdentifier,
                                       const std::string& homeDirectory) {
  return targetGenerationIdentifier(applicationURL, expectedBundleIdentifier, homeDirectory,
                                    platform::Paths::fromEnvironment());
}

bool isProtectedApplicationBundle(const std::string& applicationURL, const platform::Paths& paths) {
  auto path = platform::filePathFromURLText(applicationURL);
  if (!path || platform::lowercasedPathExtension(*path) != "app") return false;
  const std::string standardized = rules::standardizedPath(*path);
  const auto mapped = [&](const char* macPath) { return rules::standardizedPath(paths.resolve(macPath).string()); };
  if (standardized == mapped("/Applications/Safari.app")) return true;
  for (const char* prefix : {"/System/Applications", "/System/Library/CoreServices", "/System/Cryptexes",
                             "/System/Volumes/Preboot/Cryptexes"}) {
    if (standardized.starts_with(mapped(prefix) + "/")) return true;
  }
  return ::access(standardized.c_str(), W_OK) != 0;
}

bool isProtectedApplicationBundle(const std::string& applicationURL) {
  return isProtectedApplicationBundle(applicationURL, platform::Paths::fromEnvironment());
}

std::string cStringFromBuffer(platform::ByteView buffer) {
  auto end = std::find(buffer.begin(), buffer.end(), std::uint8_t{0});
  const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()),
                               static_cast<std::size_t>(end - buffer.begin()));
  std::string text;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size()))).toUTF8String(text);
  return text;
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
