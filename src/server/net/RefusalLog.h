#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace brivanta::server {

// Keeps a flood of refused logins from flooding the log. Refusals are
// counted in windows of a minute, which start at the first refusal after a
// quiet time: in a window, the first refusal of an address has its lines
// written at once, at most kMaxAddressesSaid addresses a window; every other
// refusal is only counted. When the window ends, each address said with
// refusals after its first gets one line with their number, and the
// addresses not said get one line together. So a window writes at most
// 2 x kMaxAddressesSaid + 1 lines, whatever the number of addresses.
//
// Pure: no clock, no I/O; times are passed in. One thread uses it (the
// port's reactor thread).
class TRefusalLog {
  public:
    // The summaries read "<verb> N more <what> from ..." ("Refused 3 more
    // logins from 192.0.2.7 in the last minute").
    explicit TRefusalLog(std::string verb = "Refused", std::string what = "logins")
        : verb_(std::move(verb)), what_(std::move(what)) {}

    static constexpr int64_t kWindowMs = 60000;
    static constexpr size_t kMaxAddressesSaid = 30;
    // Addresses not said are told apart up to this many; more are counted
    // as this many (the memory stays bounded).
    static constexpr size_t kMaxAddressesCounted = 4096;

    // A refusal of a login from address at now: whether its lines are
    // written now (false: it is only counted). A window whose time is over
    // is closed first, its summaries kept for TakeSummaries.
    bool Refuse(const std::string& address, int64_t now);
    // The summary lines of the windows over at now (each closed then), to be
    // written before the lines of a refusal said at the same time.
    std::vector<std::string> TakeSummaries(int64_t now);
    // Closes the open window now, early (the port stops): its summaries go
    // to TakeSummaries.
    void CloseWindow();
    // When the open window ends; nothing while none is open.
    std::optional<int64_t> WindowEnd() const;
    void Reset();

  private:
    void CloseWindowIfOver(int64_t now);
    std::string Summary(uint64_t count, const std::string& from) const;

    const std::string verb_;
    const std::string what_;

    std::optional<int64_t> windowStart_;
    // Per address said in the window: its refusals after the first.
    std::unordered_map<std::string, uint64_t> said_;
    std::vector<std::string> saidOrder_;       // the summaries follow the order of the first lines
    std::unordered_set<std::string> notSaid_;  // at most kMaxAddressesCounted
    uint64_t notSaidRefusals_ = 0;
    std::vector<std::string> pending_;  // summaries of closed windows not yet taken
};

}  // namespace brivanta::server
