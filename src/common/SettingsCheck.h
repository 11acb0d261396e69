#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ProfileFile.h"
#include "common/SettingsLayout.h"

namespace brivanta::common {

// One problem of a settings file: its line (0: the file as a whole) and
// what is wrong, in words an operator acts on.
struct TSettingsProblem {
    size_t line = 0;
    std::string text;

    bool operator==(const TSettingsProblem&) const = default;
};

// "Settings, line N: text" (without the line for the file as a whole): how
// a program's log says a problem of its file.
std::string SettingsLogLine(const TSettingsProblem& problem);

// The reader's words for a stored value out of its range, and for one that
// is no number.
std::string RangeErrorText(std::string_view section, std::string_view key,
                           const std::string& stored, int64_t min, int64_t max);
std::string NotANumberText(std::string_view section, std::string_view key,
                           const std::string& stored);

// The keys of sections the program reads that it does not read itself (a
// misspelt key is silently left out), each naming the nearest key it does
// read when one is close. What a start and a reload warn of.
std::vector<TSettingsProblem> UnknownSettingKeys(const TProfileFile& file,
                                                 const TSettingsLayout& layout);

// Every problem of the file's keys and values, in line order: the unknown
// keys above, keys before the first section, a key given again (or in a
// section given again), which is not read, sections not read whose names
// are close to one that is, numbers out of their range (which stop a read)
// and values that are no number (which a start replaces by the default).
std::vector<TSettingsProblem> SettingsFileProblems(const TProfileFile& file,
                                                   const TSettingsLayout& layout);

// A copy of the file in which every number out of its range is left empty
// (a start's default), so that the keys after it read as they would once it
// is fixed.
TProfileFile WithoutOutOfRangeValues(const TProfileFile& file, const TSettingsLayout& layout);

}  // namespace brivanta::common
