/*
 * Turns the payload of a title block into a one-line title. Control characters are dropped or
 * turned into spaces, blanks are trimmed at both ends, and the text is cut to kMaxTitleBytes
 * without splitting a UTF-8 sequence.
 */
#include "server/containers/StreamTitle.h"

namespace brivanta::server {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\0';
}

// Cuts to at most maxBytes without splitting a UTF-8 sequence.
void CutAtCharacter(std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return;
    }
    size_t end = maxBytes;
    // text[maxBytes] exists because text is longer than maxBytes. Stepping back over continuation
    // bytes (10xxxxxx) puts the cut before a lead byte, so a 3-byte character starting at byte
    // 1023 is dropped whole, leaving 1023 bytes.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
}

}  // namespace

std::optional<std::string> TitleFromBlock(uint8_t blockType, protocol::ByteView payload,
                                          uint8_t titleType) {
    if (blockType != titleType) {
        return std::nullopt;
    }
    std::string title;
    title.reserve(payload.size());
    for (const uint8_t byte : payload) {
        // Control characters would break the one-line formats the title goes into.
        if (byte >= 0x20 && byte != 0x7F) {
            title.push_back(static_cast<char>(byte));
        } else if (byte == '\t' || byte == '\n' || byte == '\r') {
            title.push_back(' ');
        }
    }
    size_t first = 0;
    while (first < title.size() && IsBlank(title[first])) {
        ++first;
    }
    size_t last = title.size();
    while (last > first && IsBlank(title[last - 1])) {
        --last;
    }
    title = title.substr(first, last - first);
    CutAtCharacter(title, kMaxTitleBytes);
    return title;
}

}  // namespace brivanta::server
