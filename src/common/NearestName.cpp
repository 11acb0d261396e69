/*
 * Finds the known name a mistyped setting was probably meant to be. NameDistance fills an
 * optimal-string-alignment table over the upper-cased texts. NearestName scores each candidate,
 * accepts distances up to an allowance set by the shorter of the two names, and keeps the closest.
 */
#include "common/NearestName.h"

#include <algorithm>
#include <vector>

#include "common/Utils.h"

namespace brivanta::common {

namespace {

// The edits still taken for a typing slip in names this long.
size_t SlipAllowance(size_t length) {
    // Length 4 allows 1 edit, lengths 5 to 8 allow 2, and 9 or more allow 3.
    return length <= 4 ? 1 : length <= 8 ? 2 : 3;
}

}  // namespace

// Optimal string alignment: Levenshtein with a swap of neighbours as one edit.
size_t NameDistance(std::string_view a, std::string_view b) {
    const std::string x = UpperText(a);
    const std::string y = UpperText(b);
    const size_t columns = y.size() + 1;
    std::vector<size_t> d((x.size() + 1) * columns);
    // A row-major table of (x+1)×(y+1) cells; cell (i, j) holds the distance between the first i
    // letters of x and the first j of y.
    const auto at = [&](size_t i, size_t j) -> size_t& { return d[i * columns + j]; };
    for (size_t i = 0; i <= x.size(); ++i) {
        at(i, 0) = i;
    }
    for (size_t j = 0; j <= y.size(); ++j) {
        at(0, j) = j;
    }
    for (size_t i = 1; i <= x.size(); ++i) {
        for (size_t j = 1; j <= y.size(); ++j) {
            const size_t change = x[i - 1] == y[j - 1] ? 0 : 1;
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + change});
            // Two neighbours swapped costs one edit, not two: "PROT" against "PORT" gives 1.
            if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
                at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
            }
        }
    }
    return at(x.size(), y.size());
}

std::optional<std::string> NearestName(std::string_view name,
                                       std::span<const std::string> candidates) {
    std::optional<std::string> nearest;
    size_t best = 0;
    for (const std::string& candidate : candidates) {
        const size_t distance = NameDistance(name, candidate);
        // "lsiten" against "listen": the shorter length 6 allows 2 edits, the swap costs 1, so
        // "listen" is taken.
        const size_t allowed = SlipAllowance(std::min(name.size(), candidate.size()));
        // A distance of 0, the same name apart from case, is never suggested. The strict < keeps
        // the first of equally close candidates.
        if (distance > 0 && distance <= allowed && (!nearest || distance < best)) {
            nearest = candidate;
            best = distance;
        }
    }
    return nearest;
}

}  // namespace brivanta::common
