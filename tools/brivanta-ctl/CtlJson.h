#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brivanta::ctl {

// A JSON value as the programs' status objects hold them: enough to show a
// status to a person. Numbers keep their text, as the program wrote it.
struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::string text;  // a String's characters or a Number's digits
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    // The member `key` of an object; a Null value when there is none.
    const JsonValue& operator[](const std::string& key) const;
    // A String's text, a Number's digits, "true"/"false" or "null".
    std::string Text() const;
};

// One JSON value filling the whole text (blanks around it allowed); nullopt
// when the text is no JSON or nests deeper than 32.
std::optional<JsonValue> ParseJson(const std::string& text);

}  // namespace brivanta::ctl
