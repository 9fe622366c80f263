// IconStorage: downloaded icon install, the downloaded theme asset commit, and theme asset provenance checks.
#include <algorithm>
#include <charconv>
#include <map>

#include "library/DurableFiles.h"
#include "library/IconStorage.h"
#include "library/ImageValidation.h"
#include "library/LibraryLog.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"

namespace quillet::library {

namespace {

// An icon stored without provenance never equals a wanted one, so a plain download is not taken
// for a theme asset, even when both came from the same address.
bool provenanceEquals(const std::optional<ThemeAssetProvenance>& stored, const ThemeAssetProvenance& wanted) {
  return stored && *stored == wanted;
}

// The key must already be trimmed by the caller. The stored address is trimmed here at each
// comparison because installDownloadedIcon saves it as it was given. An empty key matches nothing,
// so icons with a blank address are not lumped together.
bool matchesDownloadKey(const Icon& icon, const std::string& key) {
  if (key.empty() || !icon.originalDownloadURL) return false;
  return trimmedText(*icon.originalDownloadURL) == key;
}

std::string digestText(platform::ByteView data) { return sha256HexString(data); }

}  // namespace

// ---- lookups --------------------------------------------------------------------------------------------------

std::vector<Icon> IconStorage::iconsWithOriginalDownloadURL(const std::string& downloadURL) const {
  // Matches keep the order of allIcons_, where new icons are appended at the end. Callers that
  // want the newest copy therefore walk the result backwards.
  const std::string key = trimmedText(downloadURL);
  std::vector<Icon> out;
  if (key.empty()) return out;
  for (const auto& icon : allIcons_) {
    if (matchesDownloadKey(icon, key)) out.push_back(icon);
  }
  return out;
}

std::vector<Icon> IconStorage::iconsMatchingDownload(const std::string& downloadURL) const {
  std::vector<Icon> out = iconsWithOriginalDownloadURL(downloadURL);
  const std::string key = trimmedText(downloadURL);
  if (key.empty()) return out;
  // Imports still under way follow the library's icons. installDownloadedIcon and the commit's
  // planning look here for a favorite mark, so a copy that is not stored yet counts too.
  for (const auto& pending : pendingImports_) {
    if (matchesDownloadKey(pending.icon, key)) out.push_back(pending.icon);
  }
  return out;
}

std::vector<Icon> IconStorage::downloadCandidates(const std::string& downloadURL,
                                                  const MarketplaceIconInstallPolicy& policy) const {
  std::vector<Icon> out;
  for (auto& icon : iconsWithOriginalDownloadURL(downloadURL)) {
    const ThemeAssetProvenance* wanted = policy.provenance();
    // The two kinds of install never see each other's icons. A policy with provenance accepts only
    // icons whose provenance is exactly equal, and a policy without one accepts only icons that
    // have none.
    const bool allowed = wanted ? provenanceEquals(icon.themeAssetProvenance, *wanted) : !icon.themeAssetProvenance;
    if (allowed) out.push_back(std::move(icon));
  }
  return out;
}

// Answers from the file itself, not from the record: the image is read in full and validated on
// each call. A file waiting for deletion counts as missing, and a failure to open or read gives
// false instead of an exception.
bool IconStorage::hasUsableManagedCopy(const Icon& icon) const {
  auto url = icon.localImageURL();
  if (!url || !url->isFile) return false;
  auto filename = managedFilename(*url);
  if (!filename || pendingDeletionFilenames_.count(*filename)) return false;
  try {
    DirectoryDescriptor directory = openPrivateDirectory(customIconsDirectory_);
    ManagedFileRead read = readManagedFile(*filename, directory.get(), kMaximumImageBytes);
    const auto* bytes = std::get_if<platform::Bytes>(&read);
    return bytes && isValidLibraryImageData(*bytes);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<Icon> IconStorage::validatedExistingDownload(const std::string& downloadURL) const {
  const auto icons = iconsWithOriginalDownloadURL(downloadURL);
  // Walks from the newest match to the oldest and reads files only until the first usable one.
  // Theme assets are skipped before any file is read.
  for (auto it = icons.rbegin(); it != icons.rend(); ++it) {
    if (!it->themeAssetProvenance && hasUsableManagedCopy(*it)) return *it;
  }
  return std::nullopt;
}

bool IconStorage::hasReadableManagedImage(const Icon& icon) const { return readManagedImageData(icon).has_value(); }

bool IconStorage::isManagedFileSharedWithOtherIcon(const std::string& filename, const Icon& icon) const {
  auto sharedBy = [&](const Icon& other) {
    // Entries with the same stringId are this icon itself, perhaps listed as a pending import, and
    // do not count as sharing.
    if (other.stringId == icon.stringId) return false;
    auto name = managedFilenameOf(other);
    return name && *name == filename;
  };
  return std::any_of(allIcons_.begin(), allIcons_.end(), sharedBy) ||
         std::any_of(pendingImports_.begin(), pendingImports_.end(),
                     [&](const PendingIconImport& pending) { return sharedBy(pending.icon); });
}

// ---- install --------------------------------------------------------------------------------------------------

void IconStorage::repairDownloadedIcon(const Icon& argument, platform::Bytes data, ImportCompletion completion) {
  const Icon icon = argument;
  if (!isLibraryWritable()) return completion(std::nullopt);
  auto filename = managedFilenameOf(icon);
  if (!filename || pendingDeletionFilenames_.count(*filename)) return completion(std::nullopt);
  // The repair overwrites the file in place, so a file that another icon also names is refused.
  // Otherwise that icon's picture would change too.
  if (isManagedFileSharedWithOtherIcon(*filename, icon)) return completion(std::nullopt);
  // The write and its read-back run on the store's worker (in order with its imports); the answer comes back.
  auto bytes = std::make_shared<const platform::Bytes>(std::move(data));
  // Raised before the work is queued and lowered when the answer is back, whatever the result was.
  // The refusals above return before this point and must leave the count alone.
  ++repairsInProgress_;
  storeQueue_->async([this, icon, name = *filename, directory = customIconsDirectory_, bytes,
                      completion = std::move(completion)]() mutable {
    bool readable = false;
    try {
      DirectoryDescriptor folder = openPrivateDirectory(directory);
      writeFileAtomically(*bytes, name, folder.get());
      // Success is judged by what can be read back, not by the write returning. The file keeps its
      // name, so the icon's record stays as it is and no library save is needed.
      ManagedFileRead read = readManagedFile(name, folder.get(), kMaximumImageBytes);
      const auto* stored = std::get_if<platform::Bytes>(&read);
      readable = stored && isValidLibraryImageData(*stored);
      if (!readable) storageLog().error("Downloaded icon repair did not produce a readable managed asset");
    } catch (const std::exception& error) {
      storageLog().error("Failed to repair downloaded icon asset: {}", {platform::pub(error.what())});
    }
    postToMain([this, icon, name, readable, completion = std::move(completion)] {
      --repairsInProgress_;
      // The file may have been marked for deletion while the worker was writing it, so the check
      // made before queueing is made again.
      if (!readable || pendingDeletionFilenames_.count(name)) return completion(std::nullopt);
      completion(icon);
    });
  });
}

// Tries the candidates one after another. Each failed repair starts the next from its own
// completion, and the index running past the end calls otherwise. With two candidates that both
// fail, the calls carry index 0, 1 and 2, and the last one goes to otherwise. Exactly one of the
// two callbacks gets the outcome. The bytes are shared because each attempt needs its own copy of
// them.
void IconStorage::repairFirstDownloadCandidate(std::shared_ptr<const std::vector<Icon>> candidates, std::size_t index,
                                               std::shared_ptr<const platform::Bytes> data,
                                               std::function<void()> otherwise, ImportCompletion completion) {
  if (index >= candidates->size()) return otherwise();
  repairDownloadedIcon((*candidates)[index], *data,
                       [this, candidates, index, data, otherwise = std::move(otherwise),
                        completion = std::move(completion)](std::optional<Icon> repaired) mutable {
                         if (repaired) return completion(std::move(repaired));
                         repairFirstDownloadCandidate(candidates, index + 1, data, std::move(otherwise),
                                                      std::move(completion));
                       });
}

// Settles a download in one of three ways: it returns an icon that already holds the same bytes,
// rewrites the file of an existing icon, or creates a new icon. The completion gets no icon when
// the data is not a valid image or when the chosen way fails.
void IconStorage::installDownloadedIcon(const std::string& name, platform::ByteView data,
                                        const std::string& downloadURL, bool initiallyFavorite,
                                        const MarketplaceIconInstallPolicy& policy, ImportCompletion completion) {
  const std::vector<Icon> candidates = downloadCandidates(downloadURL, policy);
  // Only installs without provenance may overwrite an existing file. A theme asset whose bytes
  // differ from the copy found gets a new icon, and the older file stays untouched.
  const bool reuse = policy.provenance() == nullptr;
  const Icon* existing = nullptr;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    if (hasUsableManagedCopy(*it)) {
      existing = &*it;
      break;
    }
  }
  if (existing) {
    // The existing copy is reused only after its bytes were compared with the download; an image that cannot
    // be read back now is treated as if no copy had been found.
    if (auto bytes = readManagedImageData(*existing)) {
      // The downloaded data needs no validation of its own here: equal digests mean it is the same
      // image that readManagedImageData has just validated.
      if (digestText(*bytes) == digestText(data)) return completion(*existing);
      if (reuse) {
        // Must come before the repair, which would otherwise replace a good file with data that is
        // not an image.
        if (!isValidLibraryImageData(data)) {
          storageLog().error("Rejected malformed or excessively large downloaded icon data");
          return completion(std::nullopt);
        }
        // The result of this repair is the result of the install. The older candidates and the new
        // icon further down are tried only when no usable copy could be read back.
        return repairDownloadedIcon(*existing, platform::Bytes(data.begin(), data.end()), std::move(completion));
      }
    }
  }
  if (!isValidLibraryImageData(data)) {
    storageLog().error("Rejected malformed or excessively large downloaded icon data");
    return completion(std::nullopt);
  }
  Icon icon;
  icon.stringId = platform::makeUUIDString();
  icon.id = platform::makeUUIDString();
  icon.name = name;
  icon.iconSet = "marketplace";
  // The file is named after stringId, so a new icon gets a file of its own. persistImportedIcon
  // refuses an icon whose path does not lead directly into customIconsDirectory_.
  icon.localImageURLString = fileURLString((customIconsDirectory_ / (icon.stringId + ".png")).string());
  icon.isFavorite = initiallyFavorite;
  if (!initiallyFavorite) {
    // The new icon becomes a favorite if another copy of the same download is one. Provenance
    // plays no part here, so a theme copy and a plain copy pass the mark on to each other.
    for (const auto& match : iconsMatchingDownload(downloadURL)) {
      if (match.isFavorite) {
        icon.isFavorite = true;
        break;
      }
    }
  }
  icon.originalDownloadURL = downloadURL;
  if (const auto* provenance = policy.provenance()) icon.themeAssetProvenance = *provenance;
  auto bytes = std::make_shared<const platform::Bytes>(data.begin(), data.end());
  if (!reuse) return persistImportedIcon(icon, *bytes, std::move(completion));
  // Otherwise the library's copies of the download are repaired first, newest first; a new icon when none takes it.
  auto newestFirst = std::make_shared<const std::vector<Icon>>(candidates.rbegin(), candidates.rend());
  // Two callbacks need the completion, the one for a repaired icon and the one that stores a new
  // icon. They share a single object because only one of them will run, so moving it out in the
  // first is harmless to the second.
  auto shared = std::make_shared<ImportCompletion>(std::move(completion));
  repairFirstDownloadCandidate(
      newestFirst, 0, bytes, [this, icon, bytes, shared] { persistImportedIcon(icon, *bytes, std::move(*shared)); },
      [shared](std::optional<Icon> repaired) { (*shared)(std::move(repaired)); });
}

// ---- theme asset commit ---------------------------------------------------------------------------------------

std::optional<std::vector<ValidatedDownloadedThemeAssetImport>> validateDownloadedThemeAssetImports(
    const std::vector<DownloadedThemeAssetImport>& requests, std::stop_token stop) {
  // The set passes as a whole or not at all: the first bad request, or a stop, gives nullopt and
  // drops what was already accepted. The function touches no store state, which lets
  // commitDownloadedThemeAssets run it on a background queue.
  std::vector<ValidatedDownloadedThemeAssetImport> out;
  out.reserve(requests.size());
  for (const auto& request : requests) {
    if (stop.stop_requested()) return std::nullopt;
    std::string url = trimmedText(request.originalDownloadURL);
    if (url.empty()) return std::nullopt;
    // The digests are compared as text, so the expected one must already be in lowercase hex form.
    // This cheap check also spares decoding and hashing for a request that could not match.
    if (!isLowercaseHexDigest(request.expectedSHA256)) return std::nullopt;
    if (!isValidLibraryImageData(request.data)) return std::nullopt;
    std::string digest = digestText(request.data);
    if (digest != request.expectedSHA256) return std::nullopt;
    out.push_back({request, std::move(url), std::move(digest)});
  }
  return out;
}

// A new icon planned by a commit but not yet written. The address and digest are kept beside the
// icon so that a later request in the same set can be recognized as the same asset.
struct IconStorage::StagedImport {
  Icon icon;
  platform::Bytes data;
  std::string filename;
  std::string normalizedDownloadURL;
  std::string sha256;
};

// Stores a set of theme assets as one unit. Validation runs on a background queue, then the main
// executor takes the commit slot, plans the set, saves the new icons as pending, has the files
// written and finally saves them as library icons. The completion gets nullopt for a refusal, stop
// or failure at any stage.
void IconStorage::commitDownloadedThemeAssets(std::vector<DownloadedThemeAssetImport> requests, std::stop_token stop,
                                              CommitCompletion completion) {
  if (!isLibraryWritable()) {
    storageLog().error("Theme asset writes are blocked because the icon library could not be loaded");
    completion(std::nullopt);
    return;
  }
  // An empty set is a success with an empty list, which the caller can tell from the nullopt of a
  // failure.
  if (requests.empty()) {
    completion(std::vector<DownloadedThemeAssetCommitResult>{});
    return;
  }
  // Later steps run after this call has returned, when the store may be gone. Each one that comes
  // back to the main executor tests this pointer before it uses a member; the background step in
  // between uses none.
  std::weak_ptr<int> alive = alive_;
  platform::DispatchQueue::global(platform::QualityOfService::utility)
      .async([this, alive, requests = std::move(requests), stop, completion = std::move(completion)]() mutable {
        auto validated = validateDownloadedThemeAssetImports(requests, stop);
        platform::MainExecutor::shared().post(
            [this, alive, validated = std::move(validated), stop, completion = std::move(completion)]() mutable {
              if (alive.expired()) return completion(std::nullopt);
              if (!validated) {
                storageLog().error("Rejected an invalid prepared theme asset");
                return completion(std::nullopt);
              }
              commitAfterValidation(std::move(*validated), stop, std::move(completion));
            });
      });
}

void IconStorage::commitAfterValidation(std::vector<ValidatedDownloadedThemeAssetImport> validated,
                                        std::stop_token stop, CommitCompletion completion) {
  if (stop.stop_requested()) return completion(std::nullopt);
  std::weak_ptr<int> alive = alive_;
  acquireDownloadedThemeAssetCommit(stop, [this, alive, validated = std::move(validated), stop,
                                           completion = std::move(completion)](bool acquired) mutable {
    // These two returns call completion directly, because without the slot there is nothing for
    // finish to release. After them, each way out must go through finish, or the slot stays taken.
    if (alive.expired()) return completion(std::nullopt);
    if (!acquired) return completion(std::nullopt);
    // Every road of the commit ends here exactly once, also when the store went away meanwhile (it then has
    // no slot left to release).
    auto finish = [this, alive, completion](std::optional<std::vector<DownloadedThemeAssetCommitResult>> results) {
      if (alive.expired()) return completion(std::nullopt);
      releaseDownloadedThemeAssetCommit();
      completion(std::move(results));
    };
    if (stop.stop_requested()) return finish(std::nullopt);

    // Planning: reuse an intact library icon, share one staged earlier in this set, or stage a new one.
    std::vector<DownloadedThemeAssetCommitResult> results;
    std::vector<StagedImport> staged;
    // Adds exactly one result per request, in the order of the requests; the flag is true when the
    // icon is new in this commit. For requests A, A and B, none of them in the library, results
    // holds three entries marked true while staged holds two icons.
    for (const auto& v : validated) {
      const ThemeAssetProvenance& provenance = v.request.provenance;
      const auto candidates =
          downloadCandidates(v.normalizedDownloadURL, MarketplaceIconInstallPolicy::themeAsset(provenance));
      const Icon* usable = nullptr;
      for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        if (hasUsableManagedCopy(*it)) {
          usable = &*it;
          break;
        }
      }
      if (usable) {
        auto bytes = readManagedImageData(*usable);
        // Only the newest usable copy is compared. If its bytes differ, older copies are not
        // looked at and the asset is shared or staged below.
        if (bytes && digestText(*bytes) == v.sha256) {
          results.push_back({*usable, false});
          continue;
        }
      }
      // Address, provenance and digest must all agree. The same address with other bytes, or for
      // another theme version, gets its own icon and file.
      auto shared = std::find_if(staged.rbegin(), staged.rend(), [&](const StagedImport& s) {
        return s.normalizedDownloadURL == v.normalizedDownloadURL &&
               provenanceEquals(s.icon.themeAssetProvenance, provenance) && s.sha256 == v.sha256;
      });
      if (shared != staged.rend()) {
        results.push_back({shared->icon, true});
        continue;
      }
      StagedImport item;
      item.icon.stringId = platform::makeUUIDString();
      item.filename = item.icon.stringId + ".png";
      item.icon.id = platform::makeUUIDString();
      item.icon.name = v.request.name;
      item.icon.iconSet = "marketplace";
      item.icon.localImageURLString = fileURLString((customIconsDirectory_ / item.filename).string());
      item.icon.isFavorite = v.request.initiallyFavorite;
      if (!item.icon.isFavorite) {
        for (const auto& match : iconsMatchingDownload(v.normalizedDownloadURL)) {
          if (match.isFavorite) {
            item.icon.isFavorite = true;
            break;
          }
        }
      }
      item.icon.originalDownloadURL = v.normalizedDownloadURL;
      item.icon.themeAssetProvenance = provenance;
      item.data = v.request.data;
      item.normalizedDownloadURL = v.normalizedDownloadURL;
      item.sha256 = v.sha256;
      // The result copies the icon first, because the next line moves the whole item away.
      results.push_back({item.icon, true});
      staged.push_back(std::move(item));
    }
    // When the library already held all the assets, nothing has changed, so the commit ends
    // without a save.
    if (staged.empty()) return finish(std::move(results));
    if (stop.stop_requested()) return finish(std::nullopt);

    // Journal: the new icons are saved as pending imports before any file is written.
    std::set<std::string> ids;
    for (const auto& item : staged) ids.insert(item.icon.stringId);
    ++customIconsDirectoryMutationGeneration_;
    // Taking the ids out before adding them keeps each icon listed only once among the pending
    // imports.
    removePendingImports(ids);
    for (const auto& item : staged) pendingImports_.push_back({item.icon, false});
    // A failed save puts the lists back to what the document holds.
    save([this, alive, staged = std::move(staged), ids, stop, results = std::move(results),
          finish](bool journaled) mutable {
      if (alive.expired()) return finish(std::nullopt);
      if (!journaled) {
        // No image file has been written at this point, so taking the records off the list is all
        // the undoing needed.
        removePendingImports(ids);
        return finish(std::nullopt);
      }
      writeStagedThemeAssets(std::move(staged), std::move(ids), stop, std::move(results), std::move(finish));
    });
  });
}

// Writes the files on a background queue, then turns the pending records into library icons on the
// main executor. What has to be undone depends on how far it got: before the write only the
// records go, while a stop after it removes the files first and the records second.
void IconStorage::writeStagedThemeAssets(std::vector<StagedImport> staged, std::set<std::string> ids,
                                         std::stop_token stop,
                                         std::vector<DownloadedThemeAssetCommitResult> results,
                                         CommitCompletion finish) {
  std::weak_ptr<int> alive = alive_;
  std::vector<IconLibraryPersistence::ManagedAssetWrite> writes;
  std::vector<std::string> filenames;
  for (const auto& item : staged) {
    writes.push_back({item.filename, item.data});
    // The names are kept apart from the writes, which are cleared as soon as the files are stored
    // to free the image bytes. A rollback still needs the names.
    filenames.push_back(item.filename);
  }
  const std::filesystem::path directory = customIconsDirectory_;
  if (stop.stop_requested()) {
    removePendingImports(ids);
    save();
    return finish(std::nullopt);
  }

  std::vector<Icon> stagedIcons;
  for (auto& item : staged) stagedIcons.push_back(std::move(item.icon));
  platform::DispatchQueue::global(platform::QualityOfService::utility)
      .async([this, alive, writes = std::move(writes), filenames = std::move(filenames), directory, ids, stop,
              stagedIcons = std::move(stagedIcons), results = std::move(results), finish]() mutable {
        std::optional<std::string> failure;
        try {
          IconLibraryPersistence::writeManagedAssets(writes, directory);
        } catch (const std::exception& error) {
          failure = error.what();
        }
        writes.clear();
        platform::MainExecutor::shared().post([this, alive, failure, filenames = std::move(filenames), directory,
                                               ids, stop, stagedIcons = std::move(stagedIcons),
                                               results = std::move(results), finish]() mutable {
          if (alive.expired()) return finish(std::nullopt);
          if (failure) {
            removePendingImports(ids);
            save();
            storageLog().error("Failed to persist prepared theme assets: {}", {platform::pub(*failure)});
            return finish(std::nullopt);
          }
          // The stop came after the files were written, so they are deleted in the background
          // first. The pending records stay until that has worked, so a file left on disk is still
          // named by the library.
          if (stop.stop_requested()) {
            platform::DispatchQueue::global(platform::QualityOfService::utility)
                .async([this, alive, filenames, directory, ids, finish]() {
                  std::optional<std::string> removalFailure;
                  try {
                    IconLibraryPersistence::removeManagedAssets(filenames, directory);
                  } catch (const std::exception& error) {
                    removalFailure = error.what();
                  }
                  platform::MainExecutor::shared().post([this, alive, removalFailure, ids, finish]() {
                    if (alive.expired()) return finish(std::nullopt);
                    if (removalFailure) {
                      storageLog().error("Failed to roll back cancelled theme assets: {}",
                                         {platform::pub(*removalFailure)});
                      // Leaves the pending records in place on purpose: the files may still exist,
                      // and the records are what names them.
                      return finish(std::nullopt);
                    }
                    removePendingImports(ids);
                    save();
                    finish(std::nullopt);
                  });
                });
            return;
          }
          removePendingImports(ids);
          // The list is copied now, not at planning time, so icons added while the files were
          // being written are kept. Pending records and library icons change together before the
          // single save that follows.
          auto grown = allIcons_;
          grown.insert(grown.end(), stagedIcons.begin(), stagedIcons.end());
          setAllIcons(std::move(grown));
          save([alive, results = std::move(results), finish](bool saved) mutable {
            if (alive.expired() || !saved) return finish(std::nullopt);
            finish(std::move(results));
          });
        });
      });
}

// ---- provenance -----------------------------------------------------------------------------------------------

namespace {

// Accepts one optional sign followed by ASCII digits and nothing else. "+3" gives 3, "-3" gives -3
// and "007" gives 7, while "", "+", "3.1" and " 3" give no value.
std::optional<std::int64_t> catalogVersion(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // std::from_chars takes a minus sign but no plus, so the plus is dropped and the minus put back.
  // Converting with the sign also lets the lowest 64-bit value, -9223372036854775808, through; a
  // number beyond the range comes back as an error and gives no value.
  std::string signedText = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

}  // namespace

// Checks that each assignment of the theme points to a library icon whose file still has the
// expected digest. The first mismatch ends it with false, and a theme without assignments is never
// verified. It reads image files, so its cost grows with the number of distinct icons.
bool IconStorage::verifyThemeAssetProvenance(const ActiveIconTheme& theme) const {
  if (theme.assignments.empty()) return false;
  // For negative ids the image digests alone decide; version, manifest and provenance are not
  // consulted. An id of zero or more, zero included, must pass all the checks below.
  if (theme.id < 0) {
    for (const auto& assignment : theme.assignments) {
      const auto* reference = std::get_if<RuleIconReference::VerifiedThemeLibraryIcon>(&assignment.icon.value);
      if (!reference) return false;
      auto icon = iconForStringID(reference->stringID);
      if (!icon) return false;
      auto bytes = readManagedImageData(*icon);
      if (!bytes || digestText(*bytes) != reference->sha256) return false;
    }
    return true;
  }
  const auto version = catalogVersion(theme.version);
  if (!version || *version < 1) return false;
  if (!theme.assignmentManifestSHA256 || !isLowercaseHexDigest(theme.assignmentManifestSHA256->str())) return false;
  // Maps each icon already seen to its digest, so an icon used by ten rules is read and hashed
  // once. A repeated icon must name the same digest as before, or the theme fails.
  std::map<std::string, std::string> checked;
  for (const auto& assignment : theme.assignments) {
    const auto* reference = std::get_if<RuleIconReference::VerifiedThemeLibraryIcon>(&assignment.icon.value);
    if (!reference || !isLowercaseHexDigest(reference->sha256.str())) return false;
    if (auto it = checked.find(reference->stringID); it != checked.end()) {
      if (it->second != reference->sha256) return false;
      continue;
    }
    // Recording the icon before it is checked is sound because a failed check returns at once, so
    // no later assignment can find an entry that did not pass.
    checked.emplace(reference->stringID, reference->sha256);
    auto icon = iconForStringID(reference->stringID);
    if (!icon || !icon->themeAssetProvenance) return false;
    const auto& provenance = *icon->themeAssetProvenance;
    // The icon must have been stored for this very theme, version and manifest. An identical image
    // that belongs to an earlier version does not count.
    if (provenance.themeID != theme.id || provenance.assignmentVersion != *version ||
        !provenance.assignmentManifestSHA256 ||
        *provenance.assignmentManifestSHA256 != *theme.assignmentManifestSHA256) {
      return false;
    }
    auto bytes = readManagedImageData(*icon);
    if (!bytes || digestText(*bytes) != reference->sha256) return false;
  }
  return true;
}

std::optional<Icon> IconStorage::existingThemeAssetData(const std::string& downloadURL,
                                                        const ThemeAssetProvenance& provenance) const {
  const auto icons = iconsWithOriginalDownloadURL(downloadURL);
  for (auto it = icons.rbegin(); it != icons.rend(); ++it) {
    // The provenance is compared first, so files are read only for icons of the right theme asset.
    // The image is checked for validity but not against an expected digest.
    if (provenanceEquals(it->themeAssetProvenance, provenance) && hasUsableManagedCopy(*it)) return *it;
  }
  return std::nullopt;
}

// Picks the newest matching icon from the records alone, without opening its file. The returned
// copy holds all that readValidatedManagedImage needs, so the slow reading can happen away from
// the store; validateManagedThemeAssets then tells whether the copy still fits the library.
std::optional<ManagedThemeAssetValidationCandidate> IconStorage::managedThemeAssetCandidates(
    const std::string& downloadURL, const ThemeAssetProvenance& provenance) const {
  const std::string key = trimmedText(downloadURL);
  if (key.empty()) return std::nullopt;
  for (auto it = allIcons_.rbegin(); it != allIcons_.rend(); ++it) {
    if (!matchesDownloadKey(*it, key) || !provenanceEquals(it->themeAssetProvenance, provenance)) continue;
    auto filename = managedFilenameOf(*it);
    if (!filename || pendingDeletionFilenames_.count(*filename)) continue;
    return ManagedThemeAssetValidationCandidate{*it, *filename, customIconsDirectory_};
  }
  return std::nullopt;
}

// Works from the candidate alone and returns the size of the image in bytes. A stop, an unreadable
// file, an invalid image and a wrong digest all give the same nullopt.
std::optional<std::int64_t> readValidatedManagedImage(const ManagedThemeAssetValidationCandidate& candidate,
                                                      const std::string& expectedSHA256, std::stop_token stop) {
  if (stop.stop_requested()) return std::nullopt;
  platform::Bytes bytes;
  try {
    DirectoryDescriptor directory = openPrivateDirectory(candidate.directory);
    ManagedFileRead read = readManagedFile(candidate.filename, directory.get(), kMaximumImageBytes);
    auto* data = std::get_if<platform::Bytes>(&read);
    if (!data) return std::nullopt;
    bytes = std::move(*data);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The stop is asked for again before each costly step, decoding here and hashing on the next
  // line, so a cancelled check ends early.
  if (stop.stop_requested() || !isValidLibraryImageData(bytes)) return std::nullopt;
  if (stop.stop_requested() || digestText(bytes) != expectedSHA256) return std::nullopt;
  return static_cast<std::int64_t>(bytes.size());
}

// Compares the earlier snapshot with the library as it is now, without reading the file. The icon
// is found again by id and must still have the same file, address and provenance. A new name or
// favorite mark does not invalidate the candidate.
bool IconStorage::validateManagedThemeAssets(const ManagedThemeAssetValidationCandidate& candidate) const {
  // Both paths are standardized first, so that two spellings of the same directory do not count as
  // different.
  if (standardizedPath(candidate.directory.string()) != standardizedPath(customIconsDirectory_.string())) return false;
  if (pendingDeletionFilenames_.count(candidate.filename)) return false;
  auto it = std::find_if(allIcons_.begin(), allIcons_.end(), [&](const Icon& icon) { return icon.id == candidate.icon.id; });
  if (it == allIcons_.end()) return false;
  auto filename = managedFilenameOf(*it);
  if (!filename || *filename != candidate.filename) return false;
  if (it->originalDownloadURL != candidate.icon.originalDownloadURL) return false;
  return it->themeAssetProvenance == candidate.icon.themeAssetProvenance;
}

}  // namespace quillet::library
