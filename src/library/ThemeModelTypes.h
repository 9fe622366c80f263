#pragma once
// The rule-model values the library builds and checks (an applied theme with its assignments, each naming a
// library icon and the digest of its image bytes) are the rule model's own types.
#include <string_view>

#include "rules/RuleModel.h"

namespace quillet::library {

using rules::ActiveIconTheme;
using rules::RuleIconReference;
using rules::RuleMatcher;
using rules::ThemeAssignment;
using rules::stringHasNonLowercaseHexDigit;

// A digest text as the library stores and compares it: 64 lower-case hexadecimal characters.
inline bool isWellFormedDigest(std::string_view text) {
  return text.size() == 64 && !stringHasNonLowercaseHexDigit(text);
}

}  // namespace quillet::library
