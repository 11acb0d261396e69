/*
 * Walks the text line by line and stops at the first broken rule, with a "line N: " prefix. It
 * keeps the TYPE of each name, the HELP names seen, every series seen and the families already
 * left.
 */
#pragma once

// A checker of the Prometheus text exposition format (version 0.0.4), for
// where promtool is not installed: returns "" or what is wrong and where.

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace brivanta::test {

inline std::string CheckMetricsText(const std::string& text) {
    static const std::regex kComment(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
    // A name, its labels in braces (values escaped), a value and an optional time stamp.
    static const std::string kLabel = R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)")re";
    // Groups: 1 is the name, 2 the whole brace part, 9 the value and 10 the time stamp; 3 to 8
    // belong to the labels.
    static const std::regex kSample(R"re(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{()re" + kLabel +
                                    R"re()(,)re" + kLabel + R"re()*,?\})? (\S+)( -?\d+)?)re");
    static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                 "untyped"};
    if (text.empty() || text.back() != '\n') {
        return "the text does not end with a line feed";
    }
    std::map<std::string, std::string> types;
    std::set<std::string> helps;
    std::set<std::string> series;
    std::set<std::string> closedFamilies;
    std::string family;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::string where = "line " + std::to_string(number) + ": ";
        std::smatch match;
        // A line starting with '#'; only HELP and TYPE lines are checked further.
        if (line.rfind("#", 0) == 0) {
            if (!std::regex_match(line, match, kComment)) {
                continue;  // a plain comment
            }
            const std::string name = match[2];
            if (match[1] == "TYPE") {
                if (!kTypes.count(match[3]) || types.count(name)) {
                    return where + "bad or repeated TYPE";
                }
                // The length test keeps substr in range for names shorter than "_total".
                if (match[3] == "counter" &&
                    (name.size() < 6 || name.substr(name.size() - 6) != "_total")) {
                    return where + "a counter's name must end in _total";
                }
                types[name] = match[3];
            } else if (!helps.insert(name).second) {
                return where + "repeated HELP";
            }
            // A HELP or TYPE for a new name closes the current family: HELP a, TYPE a, samples of
            // a, TYPE b, then HELP a fails as a split.
            if (name != family) {
                if (closedFamilies.count(name)) {
                    return where + "family split";
                }
                closedFamilies.insert(family);
                family = name;
            }
            continue;
        }
        // Empty lines are rejected too.
        if (line.empty() || !std::regex_match(line, match, kSample)) {
            return where + "not a sample: " + line;
        }
        const std::string name = match[1];
        if (!types.count(name)) {
            return where + "sample before its TYPE";
        }
        // The sample's name must equal the name of the family now open.
        if (name != family) {
            return where + "sample outside its family";
        }
        const std::string value = match[9];
        char* end = nullptr;
        // strtod must use up the whole value; NaN, +Inf and -Inf are accepted by name.
        std::strtod(value.c_str(), &end);
        if (*end != '\0' && value != "NaN" && value != "+Inf" && value != "-Inf") {
            return where + "bad value " + value;
        }
        // The key is the name plus the brace text as written, so the same labels in another order
        // count as a different series.
        if (!series.insert(name + match[2].str()).second) {
            return where + "repeated series";
        }
    }
    // No rule broken.
    return "";
}

}  // namespace brivanta::test
