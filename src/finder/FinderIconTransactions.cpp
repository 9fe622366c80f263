// The two transactions of the Finder icon backup store that change icons: apply while preserving the original
// (the preimage), and restore it. Neither touches an icon itself; the caller's item operations do. Every step
// re-inspects the item and compares identity, custom-icon flag, application context and pixels with what was
// recorded; a mismatch ends the transaction without touching the icon.
#include "finder/FinderIconBackupStore.h"

#include "platform/Crypto.h"

namespace quillet::finder {

using platform::Bytes;
using Kind = FinderIconStoreError::Kind;
using Context = std::optional<FinderIconApplicationContext>;

namespace {

bool fingerprintMatches(const FinderIconApplicationContext& context, const FinderItemIdentity& identity) {
  const auto& g = context.generation;
  return g.deviceID == identity.deviceID && g.inode == identity.inode && g.birthTimeSeconds == identity.birthTimeSeconds &&
         g.birthTimeNanoseconds == identity.birthTimeNanoseconds;
}

bool bothDirectories(const FinderItemIdentity& a, const FinderItemIdentity& b) {
  return a.fileType == kFileTypeDirectory && b.fileType == kFileTypeDirectory;
}

// The pixel digest of the current custom icon, or nothing when its picture is gone (the icon is unknown).
std::optional<std::string> currentDigestOrUnknown(const FinderItemOperations& ops) {
  try {
    return FinderIconBackupStore::pixelDigest(ops.currentIcon());
  } catch (const FinderIconCurrentIconUnavailable&) {
    return std::nullopt;
  }
}

// Whether a picture left on an unflagged item is provably the one this store installed: its pixels are the
// recorded installed icon, or the record is of an apply that stopped before its digest was recorded.
bool isOwnLeftoverPicture(const FinderIconBackupRecord& record, const std::optional<Bytes>& picture) {
  if (!picture) return false;
  if (!record.installedIconPixelSHA256) return record.pendingApply.value_or(false);
  try {
    return FinderIconBackupStore::pixelDigest(*picture) == *record.installedIconPixelSHA256;
  } catch (const std::exception&) {
    return false;  // not a picture we could have installed
  }
}

}  // namespace

FinderIconBackupRecord FinderIconBackupStore::capturePreimage(const std::string& url,
                                                              const std::optional<std::string>& bundleIdentifier,
                                                              const FinderItemOperations& ops) const {
  auto [record, unwritten] = captureRecord(url, bundleIdentifier, ops);
  if (unwritten) writeState(FinderIconLoadedState{record}, stateFilename(record.targetPath));
  return record;
}

std::pair<FinderIconBackupRecord, bool> FinderIconBackupStore::captureRecord(
    const std::string& url, const std::optional<std::string>& bundleIdentifier, const FinderItemOperations& ops) const {
  const std::string path = normalizedTargetPath(url);
  const std::string name = stateFilename(path);
  const Context context = contextBuilder_(url, bundleIdentifier);

  std::optional<FinderInspection> first;
  if (context) {
    first = ops.inspect(url);
    if (!fingerprintMatches(*context, first->identity)) throw StoreError(Kind::targetChangedDuringBackup);
  }
  std::optional<FinderIconLoadedState> state = readState(name, path);
  if (context) state = relocateMovedApplicationState(state, path, name, first->identity, context);

  bool hadCustomIcon = false;
  std::optional<Bytes> originalPNG;
  std::optional<std::string> installedDigest;

  if (state && state->isBackup()) {
    const FinderIconBackupRecord& r = state->backup();
    if (!first) first = ops.inspect(url);
    const bool k = first->hasCustomIcon;
    const bool same = r.identity == first->identity;
    const bool rc = r.applicationContext.has_value();
    const bool sameBundle = rc && context && r.applicationContext->bundleIdentifier == context->bundleIdentifier;
    const bool sameGeneration = rc && context && r.applicationContext->generation == context->generation;
    bool changedApplication = false;
    if (same) {
      if (!context) return {r, false};
      if (rc) {
        if (!sameBundle) throw StoreError(Kind::targetIdentityChanged);
        if (sameGeneration) return {r, false};
        if (r.hadCustomIcon) throw StoreError(Kind::applicationPreimageRequiresReview);
        changedApplication = true;
      } else if (k) {
        FinderIconBackupRecord withContext = r;
        withContext.applicationContext = context;
        return {withContext, true};
      } else if (!r.hadCustomIcon) {
        changedApplication = true;
      } else {
        throw StoreError(Kind::applicationPreimageRequiresReview);
      }
    } else {
      if (!context || (rc && !sameBundle)) throw StoreError(Kind::targetIdentityChanged);
      if (!bothDirectories(r.identity, first->identity)) throw StoreError(Kind::targetIdentityChanged);
      if (r.hadCustomIcon) throw StoreError(Kind::applicationPreimageRequiresReview);
      changedApplication = true;
    }
    if (changedApplication && k) installedDigest = verifyInstalledIcon(r, k, ops.currentIcon);
  } else {
    // Fresh capture: no state, or the receipt of an earlier restore.
    if (!first) first = ops.inspect(url);
    if (first->hasCustomIcon) {
      Bytes png = ops.currentIcon();
      validatePNG(png);
      hadCustomIcon = true;
      originalPNG = std::move(png);
    }
  }

  const FinderInspection second = ops.inspect(url);
  if (!(second.identity == first->identity) || second.hasCustomIcon != first->hasCustomIcon ||
      contextBuilder_(url, bundleIdentifier) != context) {
    throw StoreError(Kind::targetChangedDuringBackup);
  }
  FinderIconBackupRecord record;
  record.schemaVersion = 2;
  record.targetPath = path;
  record.identity = first->identity;
  record.hadCustomIcon = hadCustomIcon;
  record.originalIconPNG = std::move(originalPNG);
  record.applicationContext = context;
  record.installedIconPixelSHA256 = installedDigest;
  return {record, true};
}

bool FinderIconBackupStore::verifyCurrentIconBeforeApply(const FinderIconBackupRecord& r, const std::string& url,
                                                         const std::optional<std::string>& bundleIdentifier,
                                                         const FinderItemOperations& ops) const {
  const FinderInspection first = ops.inspect(url);
  if (!(first.identity == r.identity) || contextBuilder_(url, bundleIdentifier) != r.applicationContext) {
    throw StoreError(Kind::targetChangedDuringBackup);
  }
  bool verified = true;
  if (!first.hasCustomIcon) {
    if (r.hadCustomIcon) throw StoreError(Kind::completedRestoreStateChanged);
  } else {
    const std::string current = pixelDigest(ops.currentIcon());
    const std::optional<std::string> original =
        r.originalIconPNG ? std::optional<std::string>(pixelDigest(*r.originalIconPNG)) : std::nullopt;
    if (current == r.installedIconPixelSHA256 || current == original) {
      verified = true;
    } else if (!r.installedIconPixelSHA256 && r.pendingApply.value_or(false)) {
      verified = false;  // an apply of this store stopped before its digest was recorded
    } else {
      throw StoreError(Kind::completedRestoreStateChanged);
    }
  }
  const FinderInspection again = ops.inspect(url);
  if (!(again.identity == r.identity) || again.hasCustomIcon != first.hasCustomIcon ||
      contextBuilder_(url, bundleIdentifier) != r.applicationContext) {
    throw StoreError(Kind::targetChangedDuringBackup);
  }
  return verified;
}

std::pair<FinderIconBackupRecord, FinderIconBackupRecord> FinderIconBackupStore::markPendingApply(
    const FinderIconBackupRecord& r, bool verified) const {
  return markPendingApply(r, verified, true);
}

std::pair<FinderIconBackupRecord, FinderIconBackupRecord> FinderIconBackupStore::markPendingApply(
    const FinderIconBackupRecord& r, bool verified, bool recordWritten) const {
  FinderIconBackupRecord rollback = r;
  if (verified) rollback.pendingApply.reset();
  const bool keep = r.schemaVersion < 2 || (r.pendingApply.value_or(false) && !r.installedIconPixelSHA256);
  if (keep) {
    if (!recordWritten) writeState(FinderIconLoadedState{r}, stateFilename(r.targetPath));
    return {rollback, r};
  }
  FinderIconBackupRecord working = r;
  working.installedIconPixelSHA256.reset();
  working.pendingApply = true;
  writeState(FinderIconLoadedState{working}, stateFilename(working.targetPath));
  return {rollback, working};
}

bool FinderIconBackupStore::applyPreservingPreimage(const std::string& url,
                                                    const std::optional<std::string>& bundleIdentifier,
                                                    const FinderItemOperations& ops,
                                                    const std::function<bool()>& setIcon) const {
  // A captured record is written once, together with the pending mark that must precede the icon's change;
  // nothing between the capture and the mark touches the item. When the check before the apply fails, the
  // capture is written then, as if it had been written first.
  const auto [r, unwritten] = captureRecord(url, bundleIdentifier, ops);
  bool verified = false;
  try {
    verified = verifyCurrentIconBeforeApply(r, url, bundleIdentifier, ops);
  } catch (...) {
    if (unwritten) writeState(FinderIconLoadedState{r}, stateFilename(r.targetPath));
    throw;
  }
  // Named references rather than a structured binding: the lambdas below capture them.
  const auto pending = markPendingApply(r, verified, !unwritten);
  const FinderIconBackupRecord& rollback = pending.first;
  const FinderIconBackupRecord& working = pending.second;
  const std::string name = stateFilename(working.targetPath);
  const auto putBack = [&] {
    try {
      writeState(FinderIconLoadedState{rollback}, name);
    } catch (...) {
      // The caller sees the callback's outcome; the working record stays on disk.
    }
  };
  bool accepted = false;
  try {
    accepted = setIcon();
  } catch (...) {
    putBack();
    throw;
  }
  if (!accepted) {
    putBack();
    return false;
  }
  const auto check = [&] {
    const FinderInspection now = ops.inspect(url);
    if (!(now.identity == working.identity) || !now.hasCustomIcon ||
        contextBuilder_(url, bundleIdentifier) != working.applicationContext) {
      throw StoreError(Kind::targetChangedDuringBackup);
    }
  };
  check();
  const std::string installed = pixelDigest(ops.currentIcon());
  check();
  FinderIconBackupRecord finished = working;
  finished.installedIconPixelSHA256 =
      working.schemaVersion < 2 ? std::nullopt : std::optional<std::string>(installed);
  finished.pendingApply.reset();
  // The last write of the apply: durable before it is reported done.
  writeState(FinderIconLoadedState{finished}, name);
  return true;
}

bool FinderIconBackupStore::restorePreimage(
    const std::string& url, const std::optional<std::string>& bundleIdentifier, bool confirmsUnverifiedLegacyRestore,
    const FinderItemOperations& ops, const std::function<bool(const std::optional<Bytes>&)>& setIcon) const {
  const std::string path = normalizedTargetPath(url);
  const std::string name = stateFilename(path);
  const Context context = contextBuilder_(url, bundleIdentifier);
  const FinderInspection first = ops.inspect(url);
  const bool k = first.hasCustomIcon;
  if (context && !fingerprintMatches(*context, first.identity)) throw StoreError(Kind::targetIdentityChanged);

  std::optional<FinderIconLoadedState> state = readState(name, path);
  if (context) state = relocateMovedApplicationState(state, path, name, first.identity, context);
  if (!state) throw StoreError(Kind::missingBackup);

  const auto writeFreshReceipt = [&] {
    FinderIconRestoreReceipt receipt;
    receipt.targetPath = path;
    receipt.identity = first.identity;
    receipt.restoredHadCustomIcon = false;
    receipt.applicationContext = context;
    writeState(FinderIconLoadedState{receipt}, name);
    return true;
  };

  if (!state->isBackup()) {
    const FinderIconRestoreReceipt& t = state->receipt();
    if (t.identity == first.identity) {
      if (context && t.applicationContext) {
        if (t.applicationContext->bundleIdentifier != context->bundleIdentifier) {
          throw StoreError(Kind::targetIdentityChanged);
        }
        if (!(t.applicationContext->generation == context->generation)) {
          if (k || t.restoredHadCustomIcon) throw StoreError(Kind::completedRestoreStateChanged);
          return writeFreshReceipt();
        }
      }
      if (k != t.restoredHadCustomIcon) throw StoreError(Kind::completedRestoreStateChanged);
      if (t.restoredIconPixelSHA256) {
        // A picture that is gone is not the one restored.
        if (currentDigestOrUnknown(ops) != *t.restoredIconPixelSHA256) {
          throw StoreError(Kind::completedRestoreStateChanged);
        }
      } else if (t.restoredIconSHA256) {
        Bytes png;
        try {
          png = ops.currentIcon();
        } catch (const FinderIconCurrentIconUnavailable&) {
          throw StoreError(Kind::completedRestoreStateChanged);
        }
        validatePNG(png);
        if (platform::sha256Hex(platform::ByteView(png)) != *t.restoredIconSHA256) {
          throw StoreError(Kind::completedRestoreStateChanged);
        }
      }
      return true;
    }
    if (!context || (t.applicationContext && t.applicationContext->bundleIdentifier != context->bundleIdentifier) ||
        t.restoredHadCustomIcon) {
      throw StoreError(Kind::targetIdentityChanged);
    }
    if (bothDirectories(t.identity, first.identity) && !k) return writeFreshReceipt();
    throw StoreError(Kind::targetIdentityChanged);
  }

  FinderIconBackupRecord r = state->backup();
  bool rewrite = false;
  if (r.identity == first.identity) {
    if (context && r.applicationContext) {
      if (r.applicationContext->bundleIdentifier != context->bundleIdentifier) {
        throw StoreError(Kind::targetIdentityChanged);
      }
      if (!(r.applicationContext->generation == context->generation)) {
        if (r.hadCustomIcon) throw StoreError(Kind::applicationPreimageRequiresReview);
        rewrite = true;
      }
    } else if (context && !k && r.hadCustomIcon) {
      throw StoreError(Kind::applicationPreimageRequiresReview);
    }
  } else {
    if (!context || (r.applicationContext && r.applicationContext->bundleIdentifier != context->bundleIdentifier) ||
        r.hadCustomIcon) {
      throw StoreError(Kind::targetIdentityChanged);
    }
    if (!bothDirectories(r.identity, first.identity)) throw StoreError(Kind::targetIdentityChanged);
    rewrite = true;
  }
  if (rewrite) {
    std::optional<std::string> digest;
    if (k) digest = verifyInstalledIcon(r, true, ops.currentIcon);
    FinderIconBackupRecord rewritten;
    rewritten.schemaVersion = 2;
    rewritten.targetPath = path;
    rewritten.identity = first.identity;
    rewritten.hadCustomIcon = false;
    rewritten.applicationContext = context;
    rewritten.installedIconPixelSHA256 = digest;
    writeState(FinderIconLoadedState{rewritten}, name);
    r = rewritten;
  }

  const auto writeReceipt = [&](const FinderItemIdentity& identity, const std::optional<std::string>& pixel) {
    FinderIconRestoreReceipt receipt;
    receipt.targetPath = path;
    receipt.identity = identity;
    receipt.restoredHadCustomIcon = r.hadCustomIcon;
    receipt.restoredIconPixelSHA256 = pixel;
    receipt.applicationContext = context ? context : r.applicationContext;
    // The last write of the restore: durable before it is reported done.
    writeState(FinderIconLoadedState{receipt}, name);
  };

  // Ownership: the icon shown must be the original, or provably the one this store installed. A custom icon
  // whose picture is gone (its stored file was deleted) is unknown: it is nobody's provably, so the saved
  // original is written back only after the same confirmation as an unverifiable legacy backup.
  const std::optional<std::string> d = k ? currentDigestOrUnknown(ops) : std::nullopt;
  const bool unknown = k && !d;
  if (!unknown && currentIconMatchesOriginal(r, k, d)) {
    // The original had no custom icon and the flag is clear, but a picture this store installed may still be
    // on the item: a restore (or an apply) stopped between the flag and the picture. It goes before the record
    // that proves it ours is replaced by the receipt.
    if (!k && !r.hadCustomIcon && ops.unflaggedPicture && isOwnLeftoverPicture(r, ops.unflaggedPicture())) {
      if (!setIcon(std::nullopt)) return false;
    }
    const std::optional<std::string> original =
        r.hadCustomIcon && r.originalIconPNG ? std::optional<std::string>(pixelDigest(*r.originalIconPNG)) : std::nullopt;
    writeReceipt(r.identity, original);
    return true;
  }
  if (!k) throw StoreError(Kind::completedRestoreStateChanged);
  if (unknown) {
    if (!confirmsUnverifiedLegacyRestore) throw StoreError(Kind::unverifiedLegacyBackupRequiresConfirmation);
  } else if (r.installedIconPixelSHA256) {
    if (*r.installedIconPixelSHA256 != d) throw StoreError(Kind::completedRestoreStateChanged);
  } else if (r.pendingApply.value_or(false)) {
    // an interrupted apply of this store: its icon is ours
  } else if (r.schemaVersion >= 2) {
    throw StoreError(Kind::completedRestoreStateChanged);
  } else if (!confirmsUnverifiedLegacyRestore) {
    throw StoreError(Kind::unverifiedLegacyBackupRequiresConfirmation);
  }

  const auto checkBefore = [&] {
    const FinderInspection now = ops.inspect(url);
    if (!(now.identity == r.identity) || !now.hasCustomIcon || contextBuilder_(url, bundleIdentifier) != context) {
      throw StoreError(Kind::targetChangedDuringBackup);
    }
  };
  checkBefore();
  if (currentDigestOrUnknown(ops) != d) throw StoreError(Kind::completedRestoreStateChanged);
  checkBefore();

  if (!setIcon(r.hadCustomIcon ? r.originalIconPNG : std::nullopt)) return false;

  const FinderInspection after = ops.inspect(url);
  if (!(after.identity == r.identity)) throw StoreError(Kind::targetIdentityChanged);
  if (after.hasCustomIcon != r.hadCustomIcon) return false;
  if (contextBuilder_(url, bundleIdentifier) != context) return false;
  std::optional<std::string> original;
  if (r.hadCustomIcon) {
    if (!r.originalIconPNG) throw StoreError(Kind::invalidBackup);
    original = pixelDigest(*r.originalIconPNG);
    if (pixelDigest(ops.currentIcon()) != *original) return false;
  }
  const FinderInspection settled = ops.inspect(url);
  if (!(settled.identity == r.identity) || settled.hasCustomIcon != after.hasCustomIcon ||
      contextBuilder_(url, bundleIdentifier) != context) {
    throw StoreError(Kind::targetChangedDuringBackup);
  }
  writeReceipt(first.identity, original);
  return true;
}

}  // namespace quillet::finder
