#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brivanta::common {

// Finds the IPv4 address of a host name without making the caller wait: a
// dotted address is known at once, a name is looked up on a thread of its own.
// The caller polls for the result; a lookup it no longer wants (a new Start,
// or the object gone) finishes unseen.
//
// Threads: Start and Result are for one owner thread; the lookup thread only
// writes the shared result under its lock.
class NameLookup {
  public:
    // The outcome: found and the address (network byte order), or not found.
    struct Outcome {
        bool found = false;
        uint32_t address = 0;
    };

    void Start(const std::string& host);
    // Nothing while the lookup runs.
    std::optional<Outcome> Result() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace brivanta::common
