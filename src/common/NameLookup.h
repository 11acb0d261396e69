#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/NetAddress.h"

namespace brivanta::common {

// The addresses of a host, IPv4 and IPv6, in the order the system's resolver
// gives them (its preference); an address literal (IPv6 with or without
// brackets) is its own one address. Empty when the name is not known. Waits
// for the resolver.
std::vector<TNetAddress> ResolveHost(const std::string& host);

// Finds the addresses of a host without making the caller wait: an address
// literal is known at once, a name is looked up on a thread of its own.
// The caller polls for the result; a lookup it no longer wants (a new Start,
// or the object gone) finishes unseen.
//
// Threads: Start and Result are for one owner thread; the lookup thread only
// writes the shared result under its lock.
class TNameLookup {
  public:
    // The outcome: the host's addresses, to be tried in order; none when
    // the name was not found.
    struct Outcome {
        std::vector<TNetAddress> addresses;
    };

    void Start(const std::string& host);
    // Nothing while the lookup runs.
    std::optional<Outcome> Result() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace brivanta::common
