#include "CtlJson.h"

#include <cstdint>

namespace brivanta::ctl {

namespace {

// Value refuses any value reached at depth 33 or more, counting the top value as depth 0; this
// bounds how deep Value, Members and Items recurse into one another.
constexpr int kMaxDepth = 32;

class JsonReader {
  public:
    // The reader keeps only a reference, so the text must outlive it; ParseJson uses a reader only
    // within one call.
    explicit JsonReader(const std::string& text) : text_(text) {}

    std::optional<JsonValue> Whole() {
        JsonValue value;
        if (!Value(value, 0)) {
            return std::nullopt;
        }
        SkipBlanks();
        // Trailing non-blank characters, as in "1 2", make the whole parse fail even though one
        // value was read.
        return at_ == text_.size() ? std::optional(std::move(value)) : std::nullopt;
    }

  private:
    void SkipBlanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    // Take skips blanks before its character, but Word does not; Value has already skipped blanks
    // before it calls Word.
    bool Take(char expected) {
        SkipBlanks();
        if (at_ < text_.size() && text_[at_] == expected) {
            ++at_;
            return true;
        }
        return false;
    }

    bool Word(const std::string& word) {
        if (text_.compare(at_, word.size(), word) != 0) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    bool Value(JsonValue& value, int depth) {
        SkipBlanks();
        if (at_ >= text_.size() || depth > kMaxDepth) {
            return false;
        }
        const char first = text_[at_];
        if (first == '{') {
            value.type = JsonValue::Type::Object;
            return Members(value, depth);
        }
        if (first == '[') {
            value.type = JsonValue::Type::Array;
            return Items(value, depth);
        }
        if (first == '"') {
            value.type = JsonValue::Type::String;
            return String(value.text);
        }
        // The first letter only picks the literal, and Word then checks the full spelling, so
        // "tru" or "fals" fails.
        if (first == 't' || first == 'f') {
            value.type = JsonValue::Type::Bool;
            value.boolean = first == 't';
            return Word(value.boolean ? "true" : "false");
        }
        if (first == 'n') {
            return Word("null");
        }
        // Anything else is read as a number; Number takes only the characters +-0123456789.eE and
        // fails when none comes first, so a stray character is rejected here.
        value.type = JsonValue::Type::Number;
        return Number(value.text);
    }

    bool Members(JsonValue& object, int depth) {
        // Steps over the '{' that Value saw; a '}' right after it gives an empty object.
        ++at_;
        if (Take('}')) {
            return true;
        }
        do {
            std::string key;
            SkipBlanks();
            // Keys must be quoted strings; members[key] creates the entry before Value fills it,
            // and a failed member fails the whole parse.
            if (at_ >= text_.size() || text_[at_] != '"' || !String(key) || !Take(':') ||
                !Value(object.members[key], depth + 1)) {
                return false;
            }
        } while (Take(','));
        return Take('}');
    }

    bool Items(JsonValue& array, int depth) {
        ++at_;
        if (Take(']')) {
            return true;
        }
        do {
            // emplace_back appends an empty item, and Value fills it in place.
            if (!Value(array.items.emplace_back(), depth + 1)) {
                return false;
            }
        } while (Take(','));
        return Take(']');
    }

    bool Number(std::string& digits) {
        const size_t start = at_;
        while (at_ < text_.size() &&
               std::string_view("+-0123456789.eE").find(text_[at_]) != std::string_view::npos) {
            ++at_;
        }
        digits = text_.substr(start, at_ - start);
        return !digits.empty();
    }

    bool String(std::string& out) {
        ++at_;  // the opening quote
        while (at_ < text_.size()) {
            // Raw characters, including the bytes of multibyte UTF-8, are copied as they are, and
            // only a backslash starts an escape; reaching the end before the closing quote fails.
            const char c = text_[at_++];
            if (c == '"') {
                return true;
            }
            if (c != '\\') {
                out += c;
            } else if (!Escape(out)) {
                return false;
            }
        }
        return false;
    }

    bool Escape(std::string& out) {
        if (at_ >= text_.size()) {
            return false;
        }
        const char c = text_[at_++];
        // plain and meant line up by index, so the letter found at index i in plain maps to
        // meant[i]; for example 'n' at index 5 gives a newline.
        const std::string_view plain = "\"\\/bfnrt";
        const std::string_view meant = "\"\\/\b\f\n\r\t";
        if (const size_t found = plain.find(c); found != std::string_view::npos) {
            out += meant[found];
            return true;
        }
        uint32_t code = 0;
        if (c != 'u' || !Hex4(code)) {
            return false;
        }
        // A surrogate pair's second half follows as one more escape.
        if (code >= 0xD800 && code < 0xDC00 && text_.compare(at_, 2, "\\u") == 0) {
            at_ += 2;
            uint32_t low = 0;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(code, out);
        return true;
    }

    bool Hex4(uint32_t& code) {
        // Checks that four characters remain before reading any; each hex digit, in either case,
        // shifts code left by four bits, so "00e9" gives 0xE9.
        if (at_ + 4 > text_.size()) {
            return false;
        }
        for (int i = 0; i < 4; ++i) {
            const char h = text_[at_++];
            const int digit = h >= '0' && h <= '9'   ? h - '0'
                              : h >= 'a' && h <= 'f' ? h - 'a' + 10
                              : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                     : -1;
            if (digit < 0) {
                return false;
            }
            code = code * 16 + static_cast<uint32_t>(digit);
        }
        return true;
    }

    // Writes one to four bytes depending on the code's range; for example 0xE9 is below 0x800 and
    // becomes 0xC3 0xA9 (0xC0 | 3, then 0x80 | 0x29).
    static void AppendUtf8(uint32_t code, std::string& out) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    const std::string& text_;
    size_t at_ = 0;
};

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& key) const {
    // One static Null value answers every missing key, so the returned reference stays valid and
    // chained lookups such as status["a"]["b"] work on absent members; a non-object has an empty
    // members map and always lands here.
    static const JsonValue none;
    const auto found = members.find(key);
    return found == members.end() ? none : found->second;
}

std::string JsonValue::Text() const {
    switch (type) {
        case Type::String:
        case Type::Number:
            return text;
        case Type::Bool:
            return boolean ? "true" : "false";
        // Arrays and objects also fall here and read as "null".
        default:
            return "null";
    }
}

std::optional<JsonValue> ParseJson(const std::string& text) {
    return JsonReader(text).Whole();
}

}  // namespace brivanta::ctl
