#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/ProfileSettings.h"
#include "common/SettingsLayout.h"

namespace brivanta::common {

// A program's settings keys as one table: what the reader reads, the writer
// writes and the reference (docs/settings.md) describes, in file order, so
// that the three cannot drift apart.
//
// Each key reaches its field of the record through a function, so that
// fields of nested records (an output's section) are keys like any other.
template <typename Record>
struct TSettingKey {
    template <typename T>
    using Field = T& (*)(Record&);
    // A password is a text stored scrambled.
    struct Password {
        Field<std::string> field;
    };
    using AnyField = std::variant<Field<std::string>, Password, Field<bool>, Field<double>,
                                  Field<uint8_t>, Field<int16_t>, Field<uint16_t>, Field<int32_t>>;

    std::string_view section;
    std::string_view key;
    AnyField field;
    std::string_view fallback;  // as the file would hold it
    std::string_view meaning;
    std::string_view label = {};  // the settings dialog's label, where it has one
    int64_t min = 0;              // integers: a narrower range than the type's,
    int64_t max = 0;              // when min < max
    size_t maxBytes = 0;          // texts: cut to this length, when not 0
};

namespace settings_table_detail {

template <typename T>
constexpr std::string_view TypeName() {
    if constexpr (std::is_same_v<T, std::string>) {
        return "text";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "0 or 1";
    } else if constexpr (std::is_same_v<T, double>) {
        return "number";
    } else {
        return "integer";
    }
}

inline int64_t IntegerText(std::string_view text) {
    return std::stoll(std::string(text));
}

}  // namespace settings_table_detail

// Reads every key of the table into the record, in order; stops at the first
// value out of range (the reader's rule).
template <typename Record>
void ReadKeys(TSettingsReader& read, std::span<const TSettingKey<Record>> keys, Record& record) {
    using Key = TSettingKey<Record>;
    for (const Key& k : keys) {
        std::visit(
            [&](auto field) {
                using F = decltype(field);
                if constexpr (std::is_same_v<F, typename Key::Password>) {
                    read.Password(k.section, k.key, field.field(record));
                } else {
                    using T = std::remove_reference_t<decltype(field(record))>;
                    if constexpr (std::is_same_v<T, std::string>) {
                        if (k.maxBytes > 0) {
                            read.Text(k.section, k.key, k.fallback, k.maxBytes, field(record));
                        } else {
                            read.Text(k.section, k.key, k.fallback, field(record));
                        }
                    } else if constexpr (std::is_same_v<T, bool>) {
                        read.Bool(k.section, k.key, k.fallback == "1", field(record));
                    } else if constexpr (std::is_same_v<T, double>) {
                        read.Number(k.section, k.key, std::stod(std::string(k.fallback)),
                                    field(record));
                    } else {
                        const auto fallback =
                            static_cast<T>(settings_table_detail::IntegerText(k.fallback));
                        if (k.min < k.max) {
                            read.template Integer<T>(k.section, k.key, fallback, field(record),
                                                     k.min, k.max);
                        } else {
                            read.template Integer<T>(k.section, k.key, fallback, field(record));
                        }
                    }
                }
            },
            k.field);
    }
}

// Adds every key of the table to a program's layout, with the rule its
// reader applies: integers within their range (booleans within 32 bits),
// numbers, texts.
template <typename Record>
void AddKeys(TSettingsLayout& layout, std::span<const TSettingKey<Record>> keys) {
    using Key = TSettingKey<Record>;
    using Kind = TSettingValueRule::Kind;
    for (const Key& k : keys) {
        TSettingValueRule rule{Kind::Text, 0, 0, std::string(k.fallback)};
        std::visit(
            [&](auto field) {
                using F = decltype(field);
                if constexpr (!std::is_same_v<F, typename Key::Password>) {
                    using T = std::remove_reference_t<decltype(field(std::declval<Record&>()))>;
                    if constexpr (std::is_same_v<T, double>) {
                        rule.kind = Kind::Number;
                    } else if constexpr (std::is_same_v<T, bool>) {
                        rule.kind = Kind::Integer;
                        rule.min = std::numeric_limits<int32_t>::min();
                        rule.max = std::numeric_limits<int32_t>::max();
                    } else if constexpr (std::is_integral_v<T>) {
                        rule.kind = Kind::Integer;
                        rule.min = k.min < k.max ? k.min : std::numeric_limits<T>::min();
                        rule.max = k.min < k.max ? k.max : std::numeric_limits<T>::max();
                    }
                }
            },
            k.field);
        layout.Add(k.section, k.key, std::move(rule));
    }
}

// Writes every key of the table from the record, in order.
template <typename Record>
void WriteKeys(TSettingsWriter& write, std::span<const TSettingKey<Record>> keys,
               const Record& record) {
    using Key = TSettingKey<Record>;
    // The fields are only read here; the accessors take the record as the
    // reader fills it.
    Record& source = const_cast<Record&>(record);
    for (const Key& k : keys) {
        std::visit(
            [&](auto field) {
                using F = decltype(field);
                if constexpr (std::is_same_v<F, typename Key::Password>) {
                    write.Password(k.section, k.key, field.field(source));
                } else {
                    using T = std::remove_reference_t<decltype(field(source))>;
                    if constexpr (std::is_same_v<T, std::string>) {
                        write.Text(k.section, k.key, field(source));
                    } else if constexpr (std::is_same_v<T, bool>) {
                        write.Bool(k.section, k.key, field(source));
                    } else if constexpr (std::is_same_v<T, double>) {
                        write.Number(k.section, k.key, field(source));
                    } else {
                        write.Integer(k.section, k.key, field(source));
                    }
                }
            },
            k.field);
    }
}

// One Markdown table row a key: section, key, type, default, range, the
// dialog's label, meaning.
template <typename Record>
std::string DescribeKeys(std::span<const TSettingKey<Record>> keys) {
    using Key = TSettingKey<Record>;
    std::string rows;
    for (const Key& k : keys) {
        std::string type;
        std::string range;
        std::visit(
            [&](auto field) {
                using F = decltype(field);
                if constexpr (std::is_same_v<F, typename Key::Password>) {
                    type = "password (stored scrambled)";
                } else {
                    using T = std::remove_reference_t<decltype(field(std::declval<Record&>()))>;
                    type = settings_table_detail::TypeName<T>();
                    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
                        const int64_t low = k.min < k.max ? k.min : std::numeric_limits<T>::min();
                        const int64_t high = k.min < k.max ? k.max : std::numeric_limits<T>::max();
                        range = std::to_string(low) + " to " + std::to_string(high);
                    }
                }
            },
            k.field);
        if (k.maxBytes > 0) {
            range = "at most " + std::to_string(k.maxBytes) + " bytes";
        }
        const std::string fallback =
            k.fallback.empty() ? std::string("(empty)") : "`" + std::string(k.fallback) + "`";
        rows += "| `[" + std::string(k.section) + "]` | `" + std::string(k.key) + "` | " + type +
                " | " + fallback + " | " + range + " | " + std::string(k.label) + " | " +
                std::string(k.meaning) + " |\n";
    }
    return rows;
}

}  // namespace brivanta::common
