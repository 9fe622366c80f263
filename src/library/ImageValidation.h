#pragma once
// The one test of image bytes in the library and the checks of a local image file offered for import. Stateless,
// never throw, safe on any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "library/LibraryRecords.h"
#include "platform/Bytes.h"

namespace quillet::library {

inline constexpr std::int64_t kMaximumImageBytes = 16777216;
inline constexpr std::int64_t kMaximumImagePixels = 4096;

// At most 16 MiB, a readable first image of 1...4096 pixels each side, and a trial decode of it (longest side
// at most 512 pixels, orientation applied) that succeeds.
bool isValidLibraryImageData(platform::ByteView data);

// The bytes of a regular, non-link local file of 1 byte to 16 MiB that passes isValidLibraryImageData.
std::optional<platform::Bytes> readValidatedLocalImage(const LibraryURL& url);

// Why readValidatedLocalImage refused the file, as one user-facing sentence.
std::string localImageImportFailureReason(const LibraryURL& url);

}  // namespace quillet::library
