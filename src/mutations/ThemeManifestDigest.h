#pragma once
// The assignment manifest digest of a catalog theme: a canonical JSON-like text of the assignment list, byte for
// byte the one the catalog hashes on its side, and its SHA-256. The text is written by hand (sorted entries,
// members in a fixed order, every character outside printable ASCII escaped as \uXXXX, the solidus literal), never
// through a JSON library, so that key order and escaping never depend on a serialiser. Pure; safe on any thread.
//
// Texts are UTF-8. A byte sequence that is not well-formed UTF-8 (the catalog's decoder never lets one through)
// is escaped as U+FFFD; comparison is by bytes, which for well-formed UTF-8 is the order of Unicode scalars.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/CatalogWire.h"

namespace quillet::mutations {

class RemoteAssetIntegrity {
 public:
  RemoteAssetIntegrity() = delete;

  // One assignment as it takes part in the manifest.
  struct AssignmentManifestEntry {
    std::string targetKind;
    std::string targetValue;
    std::string catalogKey;
    std::int64_t priority = 0;
    std::string label;
    std::string iconURL;  // the download URL exactly as received
    std::string assetSHA256;

    // targetKind, targetValue, catalogKey by scalars, priority numerically, then label, iconURL, assetSHA256.
    static bool isOrderedBefore(const AssignmentManifestEntry& a, const AssignmentManifestEntry& b);
    bool operator==(const AssignmentManifestEntry&) const = default;
  };

  // The entry of an assignment, or none when its catalog key is absent or its asset digest is absent or not
  // 64 lower-case hexadecimal characters.
  static std::optional<AssignmentManifestEntry> manifestEntry(const catalog::RemoteThemeAssignment& assignment);

  // The canonical manifest text, or none when any assignment cannot take part (no partial manifest).
  static std::optional<std::string> canonicalManifestText(const std::vector<catalog::RemoteThemeAssignment>& assignments);
  // Lower-case hexadecimal SHA-256 of the canonical manifest text, or none as above.
  static std::optional<std::string> assignmentManifestSHA256(
      const std::vector<catalog::RemoteThemeAssignment>& assignments);

  // The same digest of assignments that validateAssignments has checked (ThemeAssignmentValidation.h): each with a
  // catalog key and a well-formed asset digest, catalog keys and bundle identifiers of the characters it allows,
  // one target kind made of printable ASCII other than the quotation mark and the backslash.
  static std::string validatedAssignmentManifestSHA256(const std::vector<catalog::RemoteThemeAssignment>& assignments);
  // The same, where plainTexts[i] (one for each assignment, else ignored) says that the label and the download URL
  // of assignments[i] both pass isCopiedAsItStands, as the validation found while it checked them: those are
  // written without a scan for escapes. The text is hashed as it is written, never held whole.
  static std::string validatedAssignmentManifestSHA256(const std::vector<catalog::RemoteThemeAssignment>& assignments,
                                                       const std::vector<bool>& plainTexts);

  // True when every byte of text is printable ASCII other than the quotation mark and the backslash: the escaped
  // form is the text itself.
  static bool isCopiedAsItStands(std::string_view text);

  // -1, 0 or 1 by Unicode scalar values (a proper prefix sorts first).
  static int compareUnicodeScalars(std::string_view a, std::string_view b);
  // Appends the escaped form of text, without quotation marks.
  static void appendEscapedJSONString(std::string_view text, std::string& buffer);
  // Appends backslash, u and four lower-case hexadecimal digits of the code unit.
  static void appendUnicodeEscape(std::uint16_t codeUnit, std::string& buffer);
};

}  // namespace quillet::mutations
