/*
 * Turns request-head bytes, arriving in pieces, into a THttpRequest. Feed gathers bytes in
 * buffer_, never past kMaxHeadBytes, and looks for the blank line that ends the head. It hands the
 * whole head to Parse, which reads the request line through ParseRequestLine and then checks and
 * stores each header line. Fail records the status to answer with and frees the buffer. kComplete
 * and kError are final, so later Feed calls return at once.
 */
#include "common/HttpRequest.h"

#include <algorithm>
#include <cctype>

namespace brivanta::common {

namespace {

// The characters of an HTTP token (method or header name). The cast to unsigned char keeps a byte
// above 0x7F from reaching isalnum as a negative value.
bool IsTokenChar(char c) {
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           kSpecials.find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// The sizes are compared first because std::equal with three iterators reads b only over a's
// length.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Visible ASCII: what a request target may hold (anything else is sent
// percent-encoded).
bool IsVisible(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// A control character other than a tab: a bare CR or a NUL in a header line
// is read differently by different parsers, so it is refused.
bool HasControl(std::string_view text) {
    // A tab is let through, since a header value may hold one between words.
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7F;
    });
}

// Strips only spaces and tabs, the blanks allowed around a header value; "  a b \t" becomes "a b".
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Splits off the next line, which ends at LF with an optional CR before it.
std::string_view NextLine(std::string_view& rest) {
    // With no LF left, the whole rest is the line and rest becomes empty.
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// Where the head ends (the index past its blank line), or npos.
size_t HeadEnd(std::string_view bytes) {
    // A blank line is an LF followed by LF or by CRLF. For "GET / HTTP/1.1\r\n\r\n" the first LF
    // is at 15, with "\r\n" at 16 and 17, so the result is 18, the full length.
    for (size_t lf = bytes.find('\n'); lf != std::string_view::npos;
         lf = bytes.find('\n', lf + 1)) {
        if (lf + 1 < bytes.size() && bytes[lf + 1] == '\n') {
            return lf + 2;
        }
        if (lf + 2 < bytes.size() && bytes[lf + 1] == '\r' && bytes[lf + 2] == '\n') {
            return lf + 3;
        }
    }
    return std::string_view::npos;
}

}  // namespace

// Codes not listed here get the phrase "Error".
const char* HttpReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 414:
            return "URI Too Long";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

// A linear scan in the order received, so a repeated header answers with its first value.
std::optional<std::string> THttpRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (EqualsNoCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

THttpRequestParser::State THttpRequestParser::Fail(int status) {
    errorStatus_ = status;
    state_ = State::kError;
    // The gathered bytes are no longer needed once the head has failed.
    buffer_.clear();
    return state_;
}

THttpRequestParser::State THttpRequestParser::Feed(std::string_view bytes) {
    if (state_ != State::kNeedMore) {
        return state_;
    }
    // buffer_ never exceeds kMaxHeadBytes, because each append is cut to this room, so the
    // subtraction cannot wrap.
    const size_t room = kMaxHeadBytes - buffer_.size();
    // Search only where a new end can be: the last three old bytes onwards.
    const size_t searchFrom = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
    buffer_.append(bytes.substr(0, room));
    const size_t end = HeadEnd(std::string_view(buffer_).substr(searchFrom));
    // When the new bytes fit entirely and no end has appeared, more are needed. When they filled
    // or overflowed the room, the head cannot end in time.
    if (end == std::string_view::npos) {
        if (bytes.size() < room) {
            return state_;
        }
        // Too long: a request line without its end is a URI too long.
        return Fail(buffer_.find('\n') == std::string::npos ? 414 : 431);
    }
    // end counts from searchFrom, so adding it back gives the head's length in buffer_. Bytes
    // after the head are dropped.
    const std::string head = buffer_.substr(0, searchFrom + end);
    buffer_.clear();
    return Parse(head);
}

bool THttpRequestParser::ParseRequestLine(std::string_view line) {
    // The target lies between the first and last space; IsVisible refuses a space inside it, so a
    // line with more than two spaces fails.
    const size_t firstSpace = line.find(' ');
    const size_t lastSpace = line.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace) {
        return false;
    }
    const std::string_view method = line.substr(0, firstSpace);
    const std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string_view version = line.substr(lastSpace + 1);
    if (!IsToken(method) || target.empty() || target.front() != '/' || !IsVisible(target) ||
        version.substr(0, 5) != "HTTP/") {
        return false;
    }
    request_.method = std::string(method);
    // The fragment is cut before the '?' is searched. "/metrics?a=1#x" gives path "/metrics" and
    // query "a=1".
    const std::string_view withoutFragment = target.substr(0, target.find('#'));
    const size_t question = withoutFragment.find('?');
    request_.path = std::string(withoutFragment.substr(0, question));
    if (question != std::string_view::npos) {
        request_.query = std::string(withoutFragment.substr(question + 1));
    }
    return true;
}

THttpRequestParser::State THttpRequestParser::Parse(std::string_view head) {
    std::string_view rest = head;
    const std::string_view requestLine = NextLine(rest);
    if (!ParseRequestLine(requestLine)) {
        return Fail(400);
    }
    // Safe to take again: ParseRequestLine has already checked that the last space exists and that
    // the version starts with "HTTP/".
    const std::string_view version = requestLine.substr(requestLine.rfind(' ') + 1);
    if (version != "HTTP/1.0" && version != "HTTP/1.1") {
        // Something shaped like a version, such as "HTTP/2.0", is answered 505; anything else,
        // such as "HTTP/1", is answered 400.
        return Fail(version.size() == 8 && version[6] == '.' ? 505 : 400);
    }
    // The head ends with its blank line, so this loop always meets an empty line and stops there.
    for (std::string_view line = NextLine(rest); !line.empty(); line = NextLine(rest)) {
        const size_t colon = line.find(':');
        // A folded line, a name with blanks or a control character is
        // refused: proxies read those differently.
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)) ||
            HasControl(line)) {
            return Fail(400);
        }
        request_.headers.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(TrimBlanks(line.substr(colon + 1))));
    }
    // Checked after the headers, so a malformed header is answered 400 even for a wrong method.
    // The comparison is case-sensitive.
    if (request_.method != "GET" && request_.method != "HEAD") {
        return Fail(405);
    }
    state_ = State::kComplete;
    return state_;
}

}  // namespace brivanta::common
