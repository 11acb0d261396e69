/*
 * Holds an INI file as a vector of its lines, without their line ends. Parse splits text into
 * those lines and notes the UTF-8 byte order mark and CRLF endings, and Text joins them again the
 * same way. Reads find the first header of a section by a case-blind name, then the first matching
 * key before the next header. Writes replace that key's line, insert a new line after the
 * section's last non-blank line, or append a new section. Load and Save wrap Parse and Text with
 * file access, and the free functions parse and format the numbers the reads and writes use.
 */
#include "common/ProfileFile.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "common/Utils.h"

namespace brivanta::common {

namespace {

// The UTF-8 byte order mark: Parse strips it and Text puts it back when the file had one.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Newlines are not trimmed because Parse has already split them off. An all-blank line gives an
// empty view.
std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

bool SameName(std::string_view a, std::string_view b) {
    return UpperText(a) == UpperText(b);
}

// The section name of a "[name]" line, or nullopt for any other line.
std::optional<std::string_view> SectionName(std::string_view line) {
    // A bare "[]" gives an empty name, and still counts as a header that ends the section before
    // it.
    const std::string_view t = Trim(line);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') {
        return std::nullopt;
    }
    return Trim(t.substr(1, t.size() - 2));
}

bool IsComment(std::string_view t) {
    return !t.empty() && (t.front() == ';' || t.front() == '#');
}

// The key and value of a "key=value" line, or nullopt for any other line.
std::optional<std::pair<std::string_view, std::string_view>> KeyValue(std::string_view line) {
    const std::string_view t = Trim(line);
    // A line that opens with '[' but is no header (such as "[bad") is not a key line either.
    if (t.empty() || IsComment(t) || t.front() == '[') {
        return std::nullopt;
    }
    const auto eq = t.find('=');
    // Only the first '=' splits, so "a=b=c" gives the value "b=c". After the trim, the key is
    // never empty, while the value may be.
    if (eq == std::string_view::npos || eq == 0) {
        return std::nullopt;
    }
    return std::pair{Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))};
}

}  // namespace

std::optional<int64_t> ParseInteger(std::string_view text) {
    text = Trim(text);
    // std::from_chars takes a leading '-' but no '+', so the plus is dropped here: "+42" reads as
    // 42.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing text such as "12abc". A value beyond int64 fails with
    // result_out_of_range.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> ParseDecimal(std::string_view text) {
    // Copied so that commas can become points: "1,5" reads as 1.5, while "1,234.5" becomes
    // "1.234.5" and fails.
    std::string normal(Trim(text));
    for (char& c : normal) {
        if (c == ',') {
            c = '.';
        }
    }
    if (!normal.empty() && normal.front() == '+') {
        normal.erase(0, 1);
    }
    double value = 0;
    const char* last = normal.data() + normal.size();
    const auto [end, ec] = std::from_chars(normal.data(), last, value);
    // std::from_chars accepts "inf" and "nan", so isfinite is what rejects them. "1e999" fails
    // with result_out_of_range.
    if (normal.empty() || ec != std::errc() || end != last || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::string FormatDecimal(double value) {
    char text[64];
    // std::to_chars with no format gives the shortest text that reads back exactly, and 64 chars
    // hold any double.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string("0");
}

std::optional<std::string> TProfileFile::Load(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Checked before ec, because status also sets ec for a missing file. Parse({}) clears the
    // lines and both flags.
    if (status.type() == std::filesystem::file_type::not_found) {
        Parse({});
        return std::nullopt;
    }
    if (ec) {
        return "Cannot read " + path + ": " + ec.message();
    }
    if (std::filesystem::is_directory(status)) {
        return "Cannot read " + path + ": it is a folder";
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "Cannot read " + path + ": " + std::strerror(errno);
    }
    // Read in binary so that the CR bytes reach Parse, which uses them to detect CRLF.
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Only badbit marks a read error. Reaching the end of the file is not one.
    if (in.bad()) {
        return "Cannot read " + path + ": " + std::strerror(errno);
    }
    Parse(content);
    return std::nullopt;
}

std::optional<std::string> TProfileFile::Save(const std::string& path) const {
    // A file already at path + ".tmp" is overwritten and, on failure, removed.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << Text();
        // Flushed before the check so that buffered write errors show up while the target is still
        // untouched.
        out.flush();
        if (!out) {
            // errno is taken before std::remove, which may change it.
            const std::string reason = std::strerror(errno);
            std::remove(temporary.c_str());
            return "Cannot write " + path + ": " + reason;
        }
    }
    std::error_code ec;
    // std::filesystem::rename replaces an existing file at path.
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::remove(temporary.c_str());
        return "Cannot write " + path + ": " + ec.message();
    }
    return std::nullopt;
}

void TProfileFile::Parse(std::string_view text) {
    lines_.clear();
    byteOrderMark_ = text.starts_with(kBom);
    if (byteOrderMark_) {
        text.remove_prefix(kBom.size());
    }
    // One CRLF anywhere makes Text end every line with CRLF, so mixed endings come out uniform.
    crlf_ = text.find("\r\n") != std::string_view::npos;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines_.push_back(std::string(line));
        // A last line without a newline is still kept. "a\nb\n" gives {"a","b"} with no empty
        // third line, and Text adds the final line end that the file may have lacked.
        if (newline == std::string_view::npos) {
            break;
        }
        text.remove_prefix(newline + 1);
    }
}

std::string TProfileFile::Text() const {
    std::string text = byteOrderMark_ ? std::string(kBom) : std::string();
    const char* eol = crlf_ ? "\r\n" : "\n";
    for (const std::string& line : lines_) {
        text += line;
        text += eol;
    }
    return text;
}

// Lines before the first header get an empty section. Duplicate keys are all listed, although
// reads only see the first.
std::vector<TProfileEntry> TProfileFile::Entries() const {
    std::vector<TProfileEntry> entries;
    std::string section;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (const auto name = SectionName(lines_[i])) {
            section = std::string(*name);
        } else if (const auto kv = KeyValue(lines_[i])) {
            entries.push_back({i + 1, section, std::string(kv->first), std::string(kv->second)});
        }
    }
    return entries;
}

// Uses the same lookup as ReadValue, so the number is that of the line a read takes.
std::optional<size_t> TProfileFile::LineOf(std::string_view section, std::string_view key) const {
    const auto header = FindSection(section);
    const auto line = header ? FindKey(*header, key) : std::nullopt;
    return line ? std::optional<size_t>(*line + 1) : std::nullopt;
}

// Only the first section of a name is found, so reads and writes ignore any later duplicates.
std::optional<size_t> TProfileFile::FindSection(std::string_view section) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        const auto name = SectionName(lines_[i]);
        if (name && SameName(*name, section)) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<size_t> TProfileFile::FindKey(size_t header, std::string_view key) const {
    // The search ends at the next header, so a key is looked for only inside this section.
    for (size_t i = header + 1; i < lines_.size() && !SectionName(lines_[i]); ++i) {
        const auto kv = KeyValue(lines_[i]);
        if (kv && SameName(kv->first, key)) {
            return i;
        }
    }
    return std::nullopt;
}

// Comment lines count as content. With the header at 3, "a=1" at 4, blanks at 5 and 6 and "[Next]"
// at 7, it returns 5, so a new key goes before the blanks.
size_t TProfileFile::SectionEnd(size_t header) const {
    size_t end = header + 1;
    size_t lastContent = header + 1;
    for (; end < lines_.size() && !SectionName(lines_[end]); ++end) {
        if (!Trim(lines_[end]).empty()) {
            lastContent = end + 1;
        }
    }
    return lastContent;
}

std::optional<std::string> TProfileFile::ReadValue(std::string_view section,
                                                   std::string_view key) const {
    const auto header = FindSection(section);
    if (!header) {
        return std::nullopt;
    }
    const auto line = FindKey(*header, key);
    if (!line) {
        return std::nullopt;
    }
    // FindKey returns only lines that KeyValue accepted, so the optional holds a pair.
    return std::string(KeyValue(lines_[*line])->second);
}

std::string TProfileFile::ReadString(std::string_view section, std::string_view key,
                                     std::string_view fallback) const {
    return ReadValue(section, key).value_or(std::string(fallback));
}

int32_t TProfileFile::ReadInteger(std::string_view section, std::string_view key,
                                  int32_t fallback) const {
    const auto value = ReadValue(section, key);
    // A value outside int32, such as "3000000000", falls back just like text that is no number.
    const auto number = value ? ParseInteger(*value) : std::nullopt;
    if (!number || *number < std::numeric_limits<int32_t>::min() ||
        *number > std::numeric_limits<int32_t>::max()) {
        return fallback;
    }
    return static_cast<int32_t>(*number);
}

bool TProfileFile::ReadBool(std::string_view section, std::string_view key, bool fallback) const {
    // Any non-zero integer reads as true. Text such as "yes" gives the fallback.
    return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

double TProfileFile::ReadFloat(std::string_view section, std::string_view key,
                               double fallback) const {
    const auto value = ReadValue(section, key);
    return value ? ParseDecimal(*value).value_or(fallback) : fallback;
}

void TProfileFile::WriteString(std::string_view section, std::string_view key,
                               std::string_view value) {
    // The key and value are written as given, with no trimming.
    std::string line = std::string(key) + "=" + std::string(value);
    const auto header = FindSection(section);
    if (!header) {
        // A blank line separates the new section unless the profile is empty or already ends in a
        // blank line.
        if (!lines_.empty() && !Trim(lines_.back()).empty()) {
            lines_.push_back(std::string());
        }
        // A later write to "position" matches this header case-blind and keeps the header's
        // spelling.
        lines_.push_back("[" + std::string(section) + "]");
        lines_.push_back(std::move(line));
        return;
    }
    if (const auto existing = FindKey(*header, key)) {
        // The whole line is rewritten, so the key takes the caller's spelling and the original
        // spacing is lost.
        lines_[*existing] = std::move(line);
        return;
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(SectionEnd(*header)),
                  std::move(line));
}

void TProfileFile::WriteInteger(std::string_view section, std::string_view key, int64_t value) {
    WriteString(section, key, std::to_string(value));
}

void TProfileFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

void TProfileFile::WriteFloat(std::string_view section, std::string_view key, double value) {
    WriteString(section, key, FormatDecimal(value));
}

void TProfileFile::EraseSection(std::string_view section) {
    // FindSection finds only the first match, so the loop repeats until no section of that name is
    // left. Each erase covers everything up to the next header, including comments and blank
    // lines.
    while (const auto header = FindSection(section)) {
        size_t end = *header + 1;
        while (end < lines_.size() && !SectionName(lines_[end])) {
            ++end;
        }
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*header),
                     lines_.begin() + static_cast<std::ptrdiff_t>(end));
    }
}

}  // namespace brivanta::common
