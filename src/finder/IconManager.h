#pragma once
// IconManager sets and removes custom Finder icons of files and folders in the user's own context (with the
// item's original kept by the Finder icon backup store), hands application icons to the system-icon service,
// and keeps the icon-image cache of the library views.
//
// One long-lived object built by the composition root; its dependencies (workspace, alert presenter,
// system-icon service, backup folder, the running bundle) are injected. The file and folder roads run
// synchronously on the calling thread (the main thread for callers that show alerts); the application roads
// complete later from the system-icons queue. Every alert is shown on the main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QImage>

#include "finder/AlertPresenter.h"
#include "finder/FinderIconBackupStore.h"
#include "finder/SystemIconService.h"
#include "platform/Error.h"
#include "platform/Logger.h"

namespace quillet::platform {
class MainExecutor;
class Workspace;
}  // namespace quillet::platform

namespace quillet::finder {

inline constexpr const char* kIconManagerErrorDomain = "orvex.Quillet.IconManager";

class IconImageCache;

class IconManager final : public std::enable_shared_from_this<IconManager> {
 public:
  using ClassifyApplicationBundle = std::function<std::optional<std::string>(
      const std::string& url, const std::optional<std::string>& expectedBundleIdentifier)>;
  using Result = std::optional<platform::Error>;  // std::nullopt: success
  using ResultCompletion = std::function<void(Result)>;
  using BoolCompletion = std::function<void(bool)>;

  struct Dependencies {
    std::shared_ptr<platform::Workspace> workspace;
    std::shared_ptr<AlertPresenter> alerts;
    std::shared_ptr<SystemIconServiceInterface> systemIcons;
    std::filesystem::path backupDirectory;        // FinderIconBackupStore::defaultDirectoryURL(...)
    std::optional<std::string> mainBundlePath;    // the running application's bundle, when it has one
    std::string logSubsystem = "orvex.Quillet";   // the main bundle's identifier
    ClassifyApplicationBundle classifyApplicationBundle;          // default: the standard classifier
    FinderIconBackupStore::ContextBuilder applicationContext;     // default: the standard classifier
    platform::MainExecutor* mainExecutor = nullptr;               // default: MainExecutor::shared()
  };

  static std::shared_ptr<IconManager> make(Dependencies dependencies);
  ~IconManager();

  // ---- Files and folders ----
  void applyIcon(const std::string& imagePath, const std::string& targetURL, bool showsErrors, BoolCompletion completion);
  void restoreIcon(const std::string& targetURL, bool showsErrors, bool allowsPrivilegedHelperRegistration,
                   const std::optional<std::string>& expectedBundleIdentifier, bool confirmsUnverifiedLegacyRestore,
                   std::shared_ptr<SystemIconRefreshBatch> systemRefreshBatch, ResultCompletion completion);
  void restoreIcon(const std::string& targetURL, bool showsErrors, bool allowsPrivilegedHelperRegistration,
                   const std::optional<std::string>& expectedBundleIdentifier, bool confirmsUnverifiedLegacyRestore,
                   std::shared_ptr<SystemIconRefreshBatch> systemRefreshBatch, BoolCompletion completion);

  // ---- Applications ----
  void applyApplicationIcon(const std::string& imagePath, const std::string& applicationURL, bool showsErrors,
                            BoolCompletion completion);
  // The form without alerts that delivers the error.
  void applyApplicationIcon(const std::string& imagePath, const std::string& applicationURL, ResultCompletion completion);
  // The form of the appearance applier: the expected bundle identifier, the helper-registration flag and the
  // refresh disposition are handed to the system-icon service.
  void applyApplicationIcon(const std::string& imagePath, const std::string& applicationURL,
                            const std::optional<std::string>& expectedBundleIdentifier,
                            bool allowsPrivilegedHelperRegistration, const SystemIconRefreshDisposition& refresh,
                            bool showsErrors, ResultCompletion completion);
  // Throws the IconManager error when the bundle carries a Finder custom icon, or the inspection's error.
  void checkNoFinderCustomIconMask(const std::string& applicationURL) const;

  // ---- Pieces shared by the roads ----
  static platform::Error makeError(const std::string& message);
  // "Icon Application Failed" with message; runs on the main thread (posted there when called elsewhere).
  void presentFailureAlert(const std::string& message);
  bool isInsideOwnApplicationBundle(const std::string& url) const;
  bool isOwnApplicationBundle(const std::string& url) const;
  static QImage normalizedIconImage(const QImage& image);
  static std::optional<QImage> bitmapIconImage(const QImage& image);
  const FinderIconBackupStore& backupStore() const { return *store_; }
  void withBackupStoreLock(const std::function<void()>& operation) const;
  platform::Bytes currentIconPNG(const std::string& targetURL) const;
  bool setCustomIcon(const QImage& image, const std::string& targetURL) const;
  bool setIconFromBackup(const std::optional<platform::Bytes>& png, const std::string& targetURL) const;
  static void removeLegacyIconCarrier(const std::string& folderURL);
  bool confirmUnverifiedLegacyRestore(const std::string& targetURL);
  bool confirmUseDefaultIcon(const std::string& targetURL);
  std::optional<std::string> classifyApplicationBundle(const std::string& url,
                                                       const std::optional<std::string>& expected) const;

  // ---- Icon-image cache (200 entries, 100 MiB of estimated cost) ----
  static constexpr int kCachedSizes[9] = {20, 32, 40, 48, 50, 56, 64, 88, 96};
  static std::string cacheKey(const std::string& path, double pointSize);
  QImage cachedImage(const std::string& fileURL, double pointSize);
  void invalidateCachedImages(const std::string& fileURL);
  void removeAllCachedImages();
  bool hasCachedImage(const std::string& fileURL, double pointSize) const;
  // The memory-warning notification: empties the cache on the main thread.
  void didReceiveMemoryWarning();

  // Converts an exception in flight to the error object delivered to completions.
  static platform::Error errorFromException(std::exception_ptr exception);

 private:
  explicit IconManager(Dependencies dependencies);
  // The steps below take the target's path, made from its URL once at the entry of each operation.
  FinderItemOperations itemOperations(const std::string& path) const;
  platform::Bytes currentIconPNGAtPath(const std::string& path) const;
  bool setIconFromBackupAtPath(const std::optional<platform::Bytes>& png, const std::string& path) const;
  static void removeLegacyIconCarrierAtPath(const std::string& folderPath);
  void restoreIconImpl(const std::string& targetPath, bool showsErrors, bool allowsRegistration,
                       const std::optional<std::string>& expected, bool confirms,
                       std::shared_ptr<SystemIconRefreshBatch> batch, ResultCompletion completion);
  void finderRoad(const std::string& targetPath, const std::optional<std::string>& bundleIdentifier, bool showsErrors,
                  bool allowsRegistration, const std::optional<std::string>& expected, bool confirms,
                  std::shared_ptr<SystemIconRefreshBatch> batch, ResultCompletion completion);
  void defaultIconFlow(const std::string& targetPath, bool showsErrors, const ResultCompletion& completion);
  void systemIconRoad(const std::string& targetPath, const std::string& bundleIdentifier, bool showsErrors,
                      bool allowsRegistration, std::shared_ptr<SystemIconRefreshBatch> batch, ResultCompletion completion);
  void startApplicationApply(const std::string& imagePath, const std::string& applicationURL, bool showsErrors,
                             ResultCompletion completion,
                             const std::optional<std::string>& expectedBundleIdentifier = std::nullopt,
                             bool allowsPrivilegedHelperRegistration = true,
                             const SystemIconRefreshDisposition& refresh = SystemIconRefreshDisposition::immediate());
  void onMain(std::function<void()> work);
  int runAlert(const AlertRequest& request);

  Dependencies deps_;
  std::unique_ptr<FinderIconBackupStore> store_;
  std::unique_ptr<IconImageCache> cache_;
  platform::Logger icons_;
};

}  // namespace quillet::finder
