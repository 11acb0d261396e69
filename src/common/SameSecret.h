#pragma once

#include <string_view>

namespace brivanta::common {

// Whether a equals b, in a time that does not depend on where they differ:
// every password a peer gives is compared this way. Pure.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace brivanta::common
