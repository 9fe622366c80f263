// An application's Info.plist is untrusted: any bytes must give values or a classification error.
#include <cstddef>
#include <cstdint>

#include "rules/IconTargetClassifier.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto values = quillet::rules::parseApplicationInfoPlist(quillet::platform::ByteView(data, size));
    if (!quillet::rules::isValidBundleIdentifier(values.bundleIdentifier)) __builtin_trap();
    (void)quillet::rules::versionMetadataSHA256(values.bundleVersion, values.shortVersion);
  } catch (const quillet::rules::RuleTargetClassificationError&) {
  }
  return 0;
}
