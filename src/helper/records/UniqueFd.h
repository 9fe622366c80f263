#pragma once
// Descriptors handed back by the record layer belong to the caller in this form.
#include "platform/UniqueFd.h"

namespace quillet::helper {

using UniqueFd = platform::UniqueFd;

}  // namespace quillet::helper
