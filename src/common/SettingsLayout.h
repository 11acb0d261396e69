#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivanta::common {

// What a stored value must be for the reader to take it: any text, or a
// number (an integer within [min, max]). `fallback` is what a start uses
// for a value that is not a number.
struct TSettingValueRule {
    enum class Kind { Text, Integer, Number };
    Kind kind = Kind::Text;
    int64_t min = 0;
    int64_t max = 0;
    std::string fallback;
};

// The sections and keys a program reads from its settings file, each with
// its value's rule: what the settings check and the start's warnings hold a
// file against. Names match ignoring case, as the reader matches them.
class TSettingsLayout {
  public:
    void Add(std::string_view section, std::string_view key, TSettingValueRule rule);
    // Keys prefix1, prefix2, ... (a list, such as the plug-ins in use).
    void AddNumbered(std::string_view section, std::string_view prefix);

    bool HasSection(std::string_view section) const;
    bool HasKey(std::string_view section, std::string_view key) const;
    // The rule of a key read as a single value; nullptr for a list's key or
    // a key not read.
    const TSettingValueRule* Rule(std::string_view section, std::string_view key) const;

    // A key of the section, or a section, that a misspelt name is close to.
    std::optional<std::string> NearestKey(std::string_view section, std::string_view key) const;
    std::optional<std::string> NearestSection(std::string_view section) const;

    struct Key {
        std::string section;
        std::string key;
        TSettingValueRule rule;
    };
    const std::vector<Key>& Keys() const { return keys_; }

  private:
    struct Numbered {
        std::string section;
        std::string prefix;
    };

    std::vector<Key> keys_;
    std::vector<Numbered> numbered_;
    std::vector<std::string> sections_;
};

}  // namespace brivanta::common
