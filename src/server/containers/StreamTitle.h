#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/AudioProtocol.h"

namespace brivanta::server {

// The longest title passed on; a longer one is cut at a character boundary.
inline constexpr size_t kMaxTitleBytes = 1024;

// The title an external data block carries when its type is titleType: its
// text without control characters and without the blanks and NULs at either
// end. nullopt for blocks of another type.
std::optional<std::string> TitleFromBlock(uint8_t blockType, protocol::ByteView payload,
                                          uint8_t titleType);

}  // namespace brivanta::server
