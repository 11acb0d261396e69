#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/HttpRequest.h"

namespace brivanta::server {

// What a request for the mount offers as the listen password.
enum class TListenCredential {
    kNone,   // none given: a player's first request, before it asks its user
    kWrong,  // given, and not the password
    kRight,
};

// Reads the password a player gives: HTTP Basic ("Authorization: Basic
// base64(user:password)", any user name) or, without it, the query's
// "password=" (percent-decoded; '+' stays '+'), and compares it with
// password in constant time. Pure.
TListenCredential CheckListenPassword(const common::THttpRequest& request,
                                      const std::string& password);

// The password of an Authorization header's value, or nothing when the
// value is not Basic credentials.
std::optional<std::string> BasicPassword(std::string_view authorization);
// The percent-decoded value of the query's first "password=", or nothing.
std::optional<std::string> QueryPassword(std::string_view query);

}  // namespace brivanta::server
