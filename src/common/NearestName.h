#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brivanta::common {

// The edits (a letter put in, left out, changed, or two neighbours swapped)
// that turn one name into the other, ignoring case as the settings files do.
size_t NameDistance(std::string_view a, std::string_view b);

// The candidate closest to name, when it is close enough to be the name
// meant (one edit for short names, two from five letters, three from nine);
// the first of equally close ones. nullopt when none is that close.
std::optional<std::string> NearestName(std::string_view name,
                                       std::span<const std::string> candidates);

}  // namespace brivanta::common
