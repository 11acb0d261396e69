/*
 * Records which sections and keys a program reads, each either a single key with a value rule or a
 * numbered list under a prefix, and answers lookups about them while ignoring case. Add and
 * AddNumbered register a section only when the first key for it arrives, so sections_ holds no
 * case-insensitive duplicates and keeps the order in which sections were first added. HasKey
 * accepts both single keys and list entries, while Rule sees only single keys. NearestKey and
 * NearestSection collect candidate names and pass them to NearestName.
 */
#include "common/SettingsLayout.h"

#include <algorithm>

#include "common/NearestName.h"
#include "common/Utils.h"

namespace brivanta::common {

namespace {

// Two names match when their UpperText forms are equal.
bool SameName(std::string_view a, std::string_view b) {
    return UpperText(a) == UpperText(b);
}

// Whether key is prefix followed by a number from 1, as a list writes it.
bool IsNumberedKey(std::string_view key, std::string_view prefix) {
    // A key no longer than the prefix has no number, so "Plugin" does not match the prefix
    // "Plugin". The prefix part itself is matched ignoring case.
    if (key.size() <= prefix.size() || !SameName(key.substr(0, prefix.size()), prefix)) {
        return false;
    }
    const std::string_view number = key.substr(prefix.size());
    // With prefix "Plugin": "plugin12" passes, "Plugin0" and "Plugin07" fail on the leading zero,
    // and "Plugin1a" fails the digit test. number holds at least one character here, so front()
    // has a character to read.
    return number.front() != '0' &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A section is appended to sections_ only with its first key.
void TSettingsLayout::Add(std::string_view section, std::string_view key, TSettingValueRule rule) {
    if (!HasSection(section)) {
        sections_.emplace_back(section);
    }
    keys_.push_back({std::string(section), std::string(key), std::move(rule)});
}

void TSettingsLayout::AddNumbered(std::string_view section, std::string_view prefix) {
    if (!HasSection(section)) {
        sections_.emplace_back(section);
    }
    numbered_.push_back({std::string(section), std::string(prefix)});
}

bool TSettingsLayout::HasSection(std::string_view section) const {
    return std::any_of(sections_.begin(), sections_.end(),
                       [&](const std::string& known) { return SameName(known, section); });
}

bool TSettingsLayout::HasKey(std::string_view section, std::string_view key) const {
    // Single keys are checked first; otherwise any list registered under the same section must
    // accept key as one of its numbered entries.
    return Rule(section, key) != nullptr ||
           std::any_of(numbered_.begin(), numbered_.end(), [&](const Numbered& list) {
               return SameName(list.section, section) && IsNumberedKey(key, list.prefix);
           });
}

const TSettingValueRule* TSettingsLayout::Rule(std::string_view section,
                                               std::string_view key) const {
    const auto found = std::find_if(keys_.begin(), keys_.end(), [&](const Key& known) {
        return SameName(known.section, section) && SameName(known.key, key);
    });
    // The first matching entry wins. The pointer refers into keys_, so a later Add that grows the
    // vector can leave it dangling.
    return found == keys_.end() ? nullptr : &found->rule;
}

std::optional<std::string> TSettingsLayout::NearestKey(std::string_view section,
                                                       std::string_view key) const {
    std::vector<std::string> names;
    for (const Key& known : keys_) {
        if (SameName(known.section, section)) {
            names.push_back(known.key);
        }
    }
    for (const Numbered& list : numbered_) {
        if (SameName(list.section, section)) {
            // A list is offered under the name of its first entry: the prefix followed by 1.
            names.push_back(list.prefix + "1");
        }
    }
    return NearestName(key, names);
}

std::optional<std::string> TSettingsLayout::NearestSection(std::string_view section) const {
    // Sections added by Add and by AddNumbered are all candidates.
    return NearestName(section, sections_);
}

}  // namespace brivanta::common
