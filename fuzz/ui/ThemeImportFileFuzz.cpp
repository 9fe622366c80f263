// A theme import file is any file the user picks (at most kThemeFileByteLimit bytes, read by readThemeFile).
// decodeThemeFile must turn it into a theme import or fail with the file-format error (or the library's own
// error) and never crash; what it decodes goes through the import's rules, and its JSON form reads back to the
// same import.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "library/LibraryRecords.h"
#include "platform/Bytes.h"
#include "ui/model/LibraryImport.h"

namespace library = quillet::library;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<std::size_t>(quillet::ui::kThemeFileByteLimit)) return 0;
  library::LocalThemeImport request;
  try {
    request = quillet::ui::decodeThemeFile(quillet::platform::ByteView(data, size));
  } catch (const quillet::ui::ThemeFileFormatError&) {
    return 0;
  } catch (const library::LocalLibraryError&) {
    return 0;
  }
  try {
    request.validate();
  } catch (const library::LocalLibraryError& error) {
    if (error.kind() != library::LocalLibraryError::Kind::invalidTheme) std::abort();
  }
  const nlohmann::json written = library::toJson(request);
  const library::LocalThemeImport again = library::localThemeImportFromJson(written);
  if (library::toJson(again) != written || again.entries.size() != request.entries.size()) std::abort();
  return 0;
}
