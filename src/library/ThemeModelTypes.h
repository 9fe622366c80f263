#pragma once
// The rule-model values the library builds and checks (an applied theme with its assignments, each naming a
// library icon and the digest of its image bytes) are the rule model's own types.
#include "platform/LowercaseHex.h"
#include "rulemodel/RuleModel.h"

namespace quillet::library {

using rules::ActiveIconTheme;
using rules::RuleIconReference;
using rules::RuleMatcher;
using rules::ThemeAssignment;

// A digest text as the library stores and compares it: 64 lower-case hexadecimal characters.
using platform::isLowercaseHexDigest;

}  // namespace quillet::library
