/*
 * Checks a parsed settings file against the layout of keys a program reads and words each problem
 * for an operator. UnknownSettingKeys flags keys a known section does not read.
 * SettingsFileProblems builds on that list by walking every entry for keys before any section,
 * keys that are shadowed by an earlier one, and misspelt sections. It then adds ValueProblems,
 * which checks each layout key's stored value against its rule, and stable-sorts everything by
 * line. Values are read through TProfileFile's ReadValue and LineOf, so a problem is reported
 * where the read finds the key. WithoutOutOfRangeValues blanks range errors in a copy, so the file
 * can be read as if they were fixed.
 */
#include "common/SettingsCheck.h"

#include <algorithm>

namespace brivanta::common {

namespace {

// Returns "" when no name is close; section suggestions are bracketed like a section header.
std::string Suggestion(const std::optional<std::string>& nearest, bool section) {
    if (!nearest) {
        return "";
    }
    return section ? "; did you mean [" + *nearest + "]?" : "; did you mean " + *nearest + "?";
}

// What is wrong with a key's stored value, or nothing.
std::optional<std::string> ValueProblem(const TSettingsLayout::Key& k, const std::string& stored) {
    // Text values accept anything.
    if (stored.empty() || k.rule.kind == TSettingValueRule::Kind::Text) {
        return std::nullopt;  // an empty value reads as a missing one
    }
    // A Number accepts any decimal, with no range check; every other kind goes through
    // ParseInteger and an inclusive min..max check.
    if (k.rule.kind == TSettingValueRule::Kind::Number) {
        if (ParseDecimal(stored)) {
            return std::nullopt;
        }
    } else if (const auto number = ParseInteger(stored)) {
        // With min 1 and max 10, a stored "11" gives a range error, while "abc" falls through to
        // the not-a-number text below.
        if (*number >= k.rule.min && *number <= k.rule.max) {
            return std::nullopt;
        }
        return RangeErrorText(k.section, k.key, stored, k.rule.min, k.rule.max);
    }
    // Reached when a Number or an integer value does not parse; the text names the fallback a
    // start uses instead.
    return NotANumberText(k.section, k.key, stored) + "; a start takes the default " +
           k.rule.fallback;
}

std::vector<TSettingsProblem> ValueProblems(const TProfileFile& file,
                                            const TSettingsLayout& layout) {
    std::vector<TSettingsProblem> problems;
    for (const TSettingsLayout::Key& k : layout.Keys()) {
        // ReadValue returns what a read finds (the first occurrence), so this checks the value
        // that is actually used.
        const auto stored = file.ReadValue(k.section, k.key);
        // A key absent from the file has no value to check.
        if (const auto problem = stored ? ValueProblem(k, *stored) : std::nullopt) {
            problems.push_back({file.LineOf(k.section, k.key).value_or(0), *problem});
        }
    }
    return problems;
}

}  // namespace

std::string RangeErrorText(std::string_view section, std::string_view key,
                           const std::string& stored, int64_t min, int64_t max) {
    // For example, section S, key K, stored "11" and range 1..10 give "Range check error: [S] K=11
    // is outside 1..10".
    return "Range check error: [" + std::string(section) + "] " + std::string(key) + "=" + stored +
           " is outside " + std::to_string(min) + ".." + std::to_string(max);
}

std::string NotANumberText(std::string_view section, std::string_view key,
                           const std::string& stored) {
    return "[" + std::string(section) + "] " + std::string(key) + "=" + stored + " is not a number";
}

std::string SettingsLogLine(const TSettingsProblem& problem) {
    return problem.line == 0
               ? "Settings: " + problem.text
               : "Settings, line " + std::to_string(problem.line) + ": " + problem.text;
}

std::vector<TSettingsProblem> UnknownSettingKeys(const TProfileFile& file,
                                                 const TSettingsLayout& layout) {
    std::vector<TSettingsProblem> problems;
    for (const TProfileEntry& entry : file.Entries()) {
        // Only sections the layout knows are checked here; keys in unknown sections are left to
        // the section pass below.
        if (layout.HasSection(entry.section) && !layout.HasKey(entry.section, entry.key)) {
            problems.push_back(
                {entry.line, "unknown key " + entry.key + " in [" + entry.section +
                                 "] is not read" +
                                 Suggestion(layout.NearestKey(entry.section, entry.key), false)});
        }
    }
    return problems;
}

std::vector<TSettingsProblem> SettingsFileProblems(const TProfileFile& file,
                                                   const TSettingsLayout& layout) {
    // The unknown keys come first, and the stable sort below keeps them ahead of other problems on
    // the same line.
    std::vector<TSettingsProblem> problems = UnknownSettingKeys(file, layout);
    std::vector<std::string> sectionsSaid;
    for (const TProfileEntry& entry : file.Entries()) {
        if (entry.section.empty()) {
            problems.push_back(
                {entry.line,
                 "key " + entry.key + " stands before the first [section] and is not read"});
            // The other checks need a section, so such a key gets this one problem only.
            continue;
        }
        // A key given twice, or in a section given twice: a read finds the
        // first of either alone.
        const auto readLine = file.LineOf(entry.section, entry.key);
        // If LineOf finds another line, an earlier copy of the key shadows this one. If LineOf
        // finds nothing, the key exists only in a repeated section that a read never reaches.
        if (layout.HasKey(entry.section, entry.key) && readLine != entry.line) {
            problems.push_back(
                {entry.line, entry.key + " in [" + entry.section + "] is not read: " +
                                 (readLine ? "line " + std::to_string(*readLine) + " sets it first"
                                           : "only the first [" + entry.section + "] is read")});
        }
        // A section of another purpose (a note, a newer program's) is left
        // alone; one a letter or two from a known name is a typo.
        const auto nearest =
            layout.HasSection(entry.section) ? std::nullopt : layout.NearestSection(entry.section);
        // sectionsSaid reports each misspelt section once, at the line of its first key; sections
        // with no close known name are never reported.
        if (nearest && std::find(sectionsSaid.begin(), sectionsSaid.end(), entry.section) ==
                           sectionsSaid.end()) {
            sectionsSaid.push_back(entry.section);
            problems.push_back({entry.line, "unknown section [" + entry.section + "] is not read" +
                                                Suggestion(nearest, true)});
        }
    }
    for (TSettingsProblem& problem : ValueProblems(file, layout)) {
        problems.push_back(std::move(problem));
    }
    // stable_sort orders by line while keeping the insertion order within each line; line-0
    // problems come first.
    std::stable_sort(
        problems.begin(), problems.end(),
        [](const TSettingsProblem& a, const TSettingsProblem& b) { return a.line < b.line; });
    return problems;
}

TProfileFile WithoutOutOfRangeValues(const TProfileFile& file, const TSettingsLayout& layout) {
    // The caller's file is left unchanged.
    TProfileFile copy = file;
    for (const TSettingsLayout::Key& k : layout.Keys()) {
        const auto stored = file.ReadValue(k.section, k.key);
        // Only Integer keys have a range; Number and Text values, and integers that do not parse,
        // stay as stored.
        const auto number = stored && k.rule.kind == TSettingValueRule::Kind::Integer
                                ? ParseInteger(*stored)
                                : std::nullopt;
        if (number && (*number < k.rule.min || *number > k.rule.max)) {
            // An empty value reads as a missing one, so a read takes the default and continues
            // past this key.
            copy.WriteString(k.section, k.key, "");
        }
    }
    return copy;
}

}  // namespace brivanta::common
