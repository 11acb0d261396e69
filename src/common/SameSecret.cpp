#include "common/SameSecret.h"

#include <cstddef>

namespace brivanta::common {

bool SameSecret(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at, whatever the contents.
    const size_t length = a.size() > b.size() ? a.size() : b.size();
    unsigned difference = a.size() == b.size() ? 0U : 1U;
    for (size_t i = 0; i < length; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

}  // namespace brivanta::common
