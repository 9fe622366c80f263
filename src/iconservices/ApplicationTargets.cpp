// Resolving an application to its IconServices icons and LaunchServices record, the bind checks, and the
// process-wide cache of bundle-URL icons.
#include <algorithm>
#include <cctype>
#include <list>
#include <map>

#include "iconservices/BridgeInternal.h"

namespace quillet::iconservices::detail {
namespace fs = std::filesystem;

namespace {

// Checked after each insertion, so storing a 129th path drops the one used longest ago.
constexpr std::size_t kMaximumLeases = 128;

// An icon made from a bundle URL, kept with the identifier, path and database identity it was
// proven under, so that a later lookup can tell whether it still applies.
struct KavroApplicationURLIconLease {
  Id icon;
  std::string bundleIdentifier;
  std::string canonicalPath;
  std::string databaseGeneration;
};

// The keys of leases and the entries of recency must name the same paths, each once, so a change
// to one needs the matching change to the other. The methods take no lock themselves; callers hold
// lock around them and around direct access.
struct LeaseCache {
  std::mutex lock;
  std::map<std::string, KavroApplicationURLIconLease> leases;
  std::list<std::string> recency;  // least recently used first
  // The LaunchServices database identity that all current leases share. Seeing another one empties
  // the cache, because icons proven against one database say nothing about the next.
  std::string generation;

  // Removing before appending keeps a path from appearing twice, so this serves new and known
  // paths alike. The removal scans the list, which the lease limit keeps short.
  void touch(const std::string& path) {
    recency.remove(path);
    recency.push_back(path);
  }
  // Leaves generation as it is; each caller sets or clears it next, under the same lock.
  void clear() {
    leases.clear();
    recency.clear();
  }
};

LeaseCache& leaseCache() {
  static LeaseCache cache;
  return cache;
}

// Compares without regard to case: "Foo.APP" passes, while "Foo.app.bak" fails because only the
// last extension counts. The lambda takes unsigned char since std::tolower is undefined for
// negative char values.
bool extensionIsApp(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  return extension == ".app";
}

const char* kRecordError =
    "IconServices did not resolve every requested identity to a registered application record. Quillet refused the "
    "change to protect file and folder cache entries.";

// The proof shared by both kinds of icon: the provider's record must be an application record
// whose URL resolves to the same path as url and, when an identifier is given, carries exactly
// that identifier. Any missing answer means no binding. The result pairs the provider's database
// identity, never empty, with the icon's own identity.
std::optional<Binding> bindsToApplication(const Id& icon, const Id& provider, const std::shared_ptr<objc::Class>& recordClass,
                                          const fs::path& url, const std::optional<std::string>& bundleIdentifier) {
  auto resolved = resolvedExistingFilePath(url);
  if (!resolved) return std::nullopt;
  auto databaseIdentity = launchServicesDatabaseIdentity(provider);
  if (!databaseIdentity || databaseIdentity->empty()) return std::nullopt;
  auto recordValue = checkedSend(provider, "record", "@");
  if (!recordValue) return std::nullopt;
  Id record = objc::idValue(*recordValue);
  // The order matters: the record must be non-null before its class is read, and answers must
  // confirm each selector before the plain send calls below, which have no optional result to
  // report a mismatch.
  if (!record || !recordClass || !record->isa()->isSubclassOf(*recordClass) || !answers(record, "URL", "@")) return std::nullopt;
  if (bundleIdentifier && !answers(record, "bundleIdentifier", "@")) return std::nullopt;
  auto recordURL = resolvedExistingFileURL(objc::idValue(send(record, "URL")));
  // Both sides have been resolved by now, so this compares resolved paths and not the spellings
  // the caller and the record started from.
  if (!recordURL || *recordURL != *resolved) return std::nullopt;
  if (bundleIdentifier) {
    auto identifier = stringValue(objc::idValue(send(record, "bundleIdentifier")));
    if (!identifier || !isAcceptableBundleIdentifier(*identifier) || *identifier != *bundleIdentifier) return std::nullopt;
  }
  auto iconIdentity = iconIdentityString(icon);
  if (!iconIdentity) return std::nullopt;
  return Binding{*databaseIdentity, *iconIdentity};
}

Id newURLIcon(const fs::path& path) {
  return newInstance(classNamed("ISBundleIcon"), "initWithBundleURL:", runtime()->fileURL(path.string()));
}

}  // namespace

// Passing no bundleIdentifier skips the identifier comparison and leaves the record's class and
// path as the proof. A null icon, such as one newInstance could not make, simply does not bind.
std::optional<Binding> urlIconBindsToApplication(const Id& icon, const std::shared_ptr<objc::Class>& recordClass,
                                                 const fs::path& url, const std::optional<std::string>& bundleIdentifier) {
  if (!icon) return std::nullopt;
  auto provider = checkedSend(icon, "makeResourceProvider", "@");
  if (!provider) return std::nullopt;
  return bindsToApplication(icon, objc::idValue(*provider), recordClass, url, bundleIdentifier);
}

// Differs from the URL variant in requiring an identifier and in building the provider with the
// fallback argument set to false.
std::optional<Binding> identifierIconBindsToApplication(const Id& icon, const std::shared_ptr<objc::Class>& recordClass,
                                                        const fs::path& url, const std::string& bundleIdentifier) {
  if (!icon || !recordClass || !isAcceptableBundleIdentifier(bundleIdentifier)) return std::nullopt;
  auto provider = checkedSend(icon, "_makeResourceProviderAllowIconResourceFallback:", "@", {"c"}, {false});
  if (!provider) return std::nullopt;
  return bindsToApplication(icon, objc::idValue(*provider), recordClass, url, bundleIdentifier);
}

// Answers null on a miss. An empty generation returns before the cache is touched, so a caller
// that could not read the database identity misses without emptying the leases of others.
Id lookUpURLIconLease(const std::string& bundleIdentifier, const std::string& path, const std::string& generation) {
  if (!isAcceptableBundleIdentifier(bundleIdentifier) || path.empty() || generation.empty()) return nullptr;
  auto& cache = leaseCache();
  std::lock_guard guard(cache.lock);
  // Even a lookup adopts a new generation: with leases held under "A", asking under "B" drops them
  // all, records "B" and misses.
  if (generation != cache.generation) {
    cache.clear();
    cache.generation = generation;
    return nullptr;
  }
  auto it = cache.leases.find(path);
  if (it == cache.leases.end()) return nullptr;
  const KavroApplicationURLIconLease& lease = it->second;
  // The store writes the key and the current generation into each lease, so in practice the
  // identifier decides here: a different application now at the same path misses, and its old
  // lease stays until it is overwritten or evicted.
  if (lease.bundleIdentifier != bundleIdentifier || lease.canonicalPath != path || lease.databaseGeneration != generation)
    return nullptr;
  cache.touch(path);
  return lease.icon;
}

void storeURLIconLease(const Id& icon, const std::string& bundleIdentifier, const std::string& path,
                       const std::string& generation) {
  if (!icon || !isAcceptableBundleIdentifier(bundleIdentifier) || path.empty() || generation.empty()) return;
  auto& cache = leaseCache();
  std::lock_guard guard(cache.lock);
  if (generation != cache.generation) {
    cache.clear();
    cache.generation = generation;
  }
  // An identifier keeps one path at most. Storing an application under a new path drops its lease
  // for the old one. The recency entry goes first because erasing the lease destroys the key that
  // it->first refers to.
  for (auto it = cache.leases.begin(); it != cache.leases.end();) {
    if (it->second.bundleIdentifier == bundleIdentifier && it->first != path) {
      cache.recency.remove(it->first);
      it = cache.leases.erase(it);
    } else {
      ++it;
    }
  }
  cache.leases[path] = KavroApplicationURLIconLease{icon, bundleIdentifier, path, generation};
  cache.touch(path);
  // The path just stored sits at the back, so it cannot be the one dropped. The front is copied
  // because pop_front destroys the string that the erase still needs.
  while (cache.leases.size() > kMaximumLeases) {
    const std::string oldest = cache.recency.front();
    cache.recency.pop_front();
    cache.leases.erase(oldest);
  }
}

// Removes the lease only while it still holds this icon. Another thread may have stored a newer
// icon for the path since the caller's lookup, and that one must survive; for an icon that was
// never stored the call does nothing.
void evictURLIconLease(const Id& icon, const std::string& path) {
  auto& cache = leaseCache();
  std::lock_guard guard(cache.lock);
  auto it = cache.leases.find(path);
  if (it != cache.leases.end() && it->second.icon == icon) {
    cache.leases.erase(it);
    cache.recency.remove(path);
  }
}

std::size_t urlIconLeaseCount() {
  auto& cache = leaseCache();
  std::lock_guard guard(cache.lock);
  return cache.leases.size();
}

void resetURLIconLeases() {
  auto& cache = leaseCache();
  std::lock_guard guard(cache.lock);
  cache.clear();
  cache.generation.clear();
}

// Proves two icons against one application, one made from its URL and one from its identifier, and
// returns them as single-element lists. With fresh set, no cached icon is used, though the new one
// is still stored. Errors carry code 1 when the required classes or methods are missing and 2 when
// the target is invalid or does not bind.
std::optional<ResolvedTargets> resolveExactApplicationTarget(const std::string& bundleIdentifier,
                                                             const BridgeURL& applicationURL, bool fresh,
                                                             platform::Error* error) {
  std::optional<fs::path> resolved;
  if (applicationURL.isFileURL) resolved = resolvedExistingFilePath(applicationURL.path);
  // The extension is tested on the path as given, not as resolved, so a link without the .app
  // extension is refused even if it leads to an application.
  if (!resolved || !isAcceptableBundleIdentifier(bundleIdentifier) || !extensionIsApp(applicationURL.path)) {
    store(error, bridgeError(2, "The exact application cache target is invalid."));
    return std::nullopt;
  }
  auto identifierIconClass = classNamed("ISBundleIdentifierIcon");
  auto bundleIconClass = classNamed("ISBundleIcon");
  auto recordClass = classNamed("LSApplicationRecord");
  if (!methodMatchesSignature(identifierIconClass, "initWithBundleIdentifier:", false, "@", 1, {"@"}) ||
      !hasImageFamilyInterface(identifierIconClass) ||
      !methodMatchesSignature(bundleIconClass, "initWithBundleURL:", false, "@", 1, {"@"}) ||
      !hasImageFamilyInterface(bundleIconClass) || !recordClass) {
    store(error, bridgeError(1, "This macOS version cannot bind IconServices output to an exact application bundle."));
    return std::nullopt;
  }
  const std::string path = resolved->string();
  Id urlIcon;
  bool leased = false;
  if (!fresh) {
    // The lease is sought under the public item database identity but stored below under the
    // binding's, so a hit needs the two texts to be equal.
    urlIcon = lookUpURLIconLease(bundleIdentifier, path, publicItemDatabaseIdentity().value_or(""));
    leased = urlIcon != nullptr;
  }
  if (!urlIcon) urlIcon = newURLIcon(*resolved);
  // A leased icon is proven again like a new one; the cache saves making the icon, not checking
  // it.
  auto urlBinding = urlIconBindsToApplication(urlIcon, recordClass, *resolved, bundleIdentifier);
  if (!urlBinding) {
    if (leased) {
      evictURLIconLease(urlIcon, path);
      urlIcon = newURLIcon(*resolved);
    }
    urlBinding = urlIconBindsToApplication(urlIcon, recordClass, *resolved, bundleIdentifier);
    if (!urlBinding) {
      store(error, bridgeError(2, "IconServices did not bind the requested identity to the exact application URL. Close "
                                  "or eject duplicate copies of the app, then try again."));
      return std::nullopt;
    }
  }
  Id identifierIcon = newInstance(identifierIconClass, "initWithBundleIdentifier:", runtime()->string(bundleIdentifier));
  auto identifierBinding = identifierIconBindsToApplication(identifierIcon, recordClass, *resolved, bundleIdentifier);
  // Both bindings must come from the same database state. If the URL icon bound under "A" and the
  // identifier icon under "B", the database changed in between and the pair is refused.
  if (!identifierBinding || identifierBinding->databaseIdentity != urlBinding->databaseIdentity) {
    evictURLIconLease(urlIcon, path);
    store(error, bridgeError(2, "IconServices did not bind the durable application cache target to the exact "
                                "application URL. Close or eject duplicate copies of the app, then try again."));
    return std::nullopt;
  }
  storeURLIconLease(urlIcon, bundleIdentifier, path, urlBinding->databaseIdentity);
  ResolvedTargets targets;
  targets.bundleIdentifiers = {bundleIdentifier};
  targets.applicationURLs = {*resolved};
  targets.bundleIdentifierIcons = {identifierIcon};
  targets.iconIdentities = {identifierBinding->iconIdentity};
  targets.urlIconIdentities = {urlBinding->iconIdentity};
  targets.databaseIdentity = urlBinding->databaseIdentity;
  return targets;
}

// Here the bundle paths come from the records behind the identifiers, not from the caller. The
// request succeeds as a whole or not at all: one identifier that fails any check ends it without
// targets.
std::optional<ResolvedTargets> resolveApplicationTargets(const std::vector<std::string>& requested, bool fresh,
                                                         platform::Error* error) {
  if (requested.empty() || requested.size() > 8) {
    store(error, bridgeError(2, "The application cache target list is invalid."));
    return std::nullopt;
  }
  std::set<std::string> unique;
  // A repeated identifier is an error and is not merged: insert reports false in second for the
  // repeat.
  for (const std::string& identifier : requested) {
    if (!isAcceptableBundleIdentifier(identifier) || !unique.insert(identifier).second) {
      store(error, bridgeError(2, "An application cache target has an invalid or duplicate bundle identifier."));
      return std::nullopt;
    }
  }
  // Results follow this order, not the request's: asking for "com.b" then "com.a" yields "com.a"
  // at index 0. Callers must match results through targets.bundleIdentifiers.
  const std::vector<std::string> identifiers(unique.begin(), unique.end());  // ascending
  auto identifierIconClass = classNamed("ISBundleIdentifierIcon");
  auto bundleIconClass = classNamed("ISBundleIcon");
  auto recordClass = classNamed("LSApplicationRecord");
  std::vector<Id> icons;
  bool interfaces = methodMatchesSignature(identifierIconClass, "initWithBundleIdentifier:", false, "@", 1, {"@"});
  if (interfaces) {
    for (const std::string& identifier : identifiers) {
      Id icon = newInstance(identifierIconClass, "initWithBundleIdentifier:", runtime()->string(identifier));
      if (!icon) {
        interfaces = false;
        break;
      }
      icons.push_back(icon);
    }
  }
  if (!interfaces || !recordClass || !methodMatchesSignature(bundleIconClass, "initWithBundleURL:", false, "@", 1, {"@"}) ||
      !hasImageFamilyInterface(bundleIconClass)) {
    store(error, bridgeError(1, "IconServices could not resolve every requested bundle-scoped icon identity."));
    return std::nullopt;
  }

  ResolvedTargets targets;
  std::vector<Id> urlIcons;
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    const std::string& identifier = identifiers[i];
    const Id& icon = icons[i];
    // If no provider comes back, provider stays null, checkedSend answers none for it, and the
    // empty record leads to the refusal below.
    auto providerValue = checkedSend(icon, "_makeResourceProviderAllowIconResourceFallback:", "@", {"c"}, {false});
    Id provider = providerValue ? objc::idValue(*providerValue) : nullptr;
    auto recordIdentity = launchServicesDatabaseIdentity(provider);
    Id record;
    if (auto recordValue = checkedSend(provider, "record", "@")) record = objc::idValue(*recordValue);
    std::optional<fs::path> applicationURL;
    std::optional<std::string> recordIdentifier;
    if (record && record->isKindOfClassNamed("LSApplicationRecord") && answers(record, "URL", "@") &&
        answers(record, "bundleIdentifier", "@")) {
      applicationURL = resolvedExistingFileURL(objc::idValue(send(record, "URL")));
      recordIdentifier = stringValue(objc::idValue(send(record, "bundleIdentifier")));
    }
    auto iconIdentity = iconIdentityString(icon);
    // An absent recordIdentifier compares unequal to any string, so this one comparison covers
    // both a missing and a different identifier.
    if (!recordIdentity || recordIdentity->empty() || !applicationURL || !extensionIsApp(*applicationURL) ||
        recordIdentifier != identifier || !iconIdentity) {
      store(error, bridgeError(2, kRecordError));
      return std::nullopt;
    }
    const std::string path = applicationURL->string();
    Id urlIcon;
    bool leased = false;
    if (!fresh) {
      urlIcon = lookUpURLIconLease(identifier, path, *recordIdentity);
      leased = urlIcon != nullptr;
    }
    if (!urlIcon) urlIcon = newURLIcon(*applicationURL);
    auto binding = urlIconBindsToApplication(urlIcon, recordClass, *applicationURL, identifier);
    if (!binding && leased) {
      evictURLIconLease(urlIcon, path);
      urlIcon = newURLIcon(*applicationURL);
    }
    // Runs whether or not the first attempt bound, so the values used below come from this later
    // check, on the replacement icon if the leased one failed.
    binding = urlIconBindsToApplication(urlIcon, recordClass, *applicationURL, identifier);
    // The identifier's record, the URL icon and the targets already accepted must share one
    // database identity. An empty targets.databaseIdentity marks the first round, since a binding
    // never carries an empty one.
    const bool sameGeneration = binding && binding->databaseIdentity == *recordIdentity &&
                                (targets.databaseIdentity.empty() || binding->databaseIdentity == targets.databaseIdentity);
    if (!sameGeneration) {
      evictURLIconLease(urlIcon, path);
      store(error, bridgeError(2, kRecordError));
      return std::nullopt;
    }
    targets.databaseIdentity = binding->databaseIdentity;
    targets.bundleIdentifiers.push_back(identifier);
    targets.applicationURLs.push_back(*applicationURL);
    targets.bundleIdentifierIcons.push_back(icon);
    targets.iconIdentities.push_back(*iconIdentity);
    targets.urlIconIdentities.push_back(binding->iconIdentity);
    urlIcons.push_back(urlIcon);
  }
  // Stored only once every target has passed, so a refused request adds no leases.
  for (std::size_t i = 0; i < urlIcons.size(); ++i)
    storeURLIconLease(urlIcons[i], targets.bundleIdentifiers[i], targets.applicationURLs[i].string(),
                      targets.databaseIdentity);
  return targets;
}

// Returns -1 when any of the five sets is empty, meaning the overlap cannot be judged; callers
// must keep that apart from 0, no overlap. Otherwise it adds the shared identities and the shared
// UUIDs: {x, y} against {y, z} gives 1, {u} against {u} gives 1, total 2. protectedProviders takes
// part only in the emptiness test.
std::int64_t countProtectedOverlaps(const std::set<std::string>& identities, const std::set<std::string>& protectedIdentities,
                                    const std::set<std::string>& protectedProviders, const std::set<std::string>& generated,
                                    const std::set<std::string>& protectedUUIDs) {
  if (identities.empty() || protectedIdentities.empty() || protectedProviders.empty() || generated.empty() ||
      protectedUUIDs.empty())
    return -1;
  std::int64_t count = 0;
  for (const std::string& identity : identities) count += protectedIdentities.count(identity);
  for (const std::string& uuid : generated) count += protectedUUIDs.count(uuid);
  return count;
}

}  // namespace quillet::iconservices::detail
