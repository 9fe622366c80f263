#pragma once
// The small deterministic pieces around override images: the PNG data saved with an override (the chosen image
// redrawn at 512 x 512), the ordered list of images that may still authorise a legacy icon-cache transaction,
// and the fixed key of a content type's icon-cache work. No shared state; nothing is written anywhere.
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"

namespace quillet::systemicons {

inline constexpr std::size_t kMaximumLegacyRecoveryCandidates = 24;
inline constexpr const char* kOverrideImageNotLoadedMessage = "The selected icon image could not be loaded.";
inline constexpr const char* kOverrideImageNotEncodedMessage =
    "The system icon override could not be encoded for persistence.";

struct SystemIconLegacyRecoveryCandidate {
  std::string imageURL;  // standardised path
  bool normalizesSourceImage = false;
  bool operator==(const SystemIconLegacyRecoveryCandidate&) const = default;
};

namespace SystemIconService {

// PNG of the image redrawn into a 512 x 512 RGBA bitmap; nothing when that bitmap cannot be made. Throws the
// system-icon error (platform::ErrorException) of one of the two messages above.
std::optional<platform::Bytes> encodeOverrideImage(const std::string& imageURL);
// The same with the normalised drawing, which always gives an image.
platform::Bytes loadOverridePNGData(const std::string& imageURL);
// The saved image first and unchanged, then the further images (redrawn) in order, each path once, at most 24.
std::vector<SystemIconLegacyRecoveryCandidate> legacyRecoveryCandidates(const std::optional<std::string>& savedImageURL,
                                                                        const std::vector<std::string>& furtherImageURLs);
// sha256 hex of "generic-icon-cache-v1:" + identifier.
std::string genericIconCacheKey(const std::string& identifier);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
