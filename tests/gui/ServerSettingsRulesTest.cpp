// The settings dialog's checks and visibility rules, without a display.

#include "gui/ServerSettingsRules.h"

#include <gtest/gtest.h>

#include "server/settings/ServerSetting.h"

namespace {

using namespace brivanta::gui;

// Each case pairs raw input with the text CheckIpAddress must write back, so one table covers
// spaces and a plus sign between numbers, trailing letters, a zero last number, out-of-range and
// overflowing numbers, and IPv6 returned lower-case, compressed and without brackets.
TEST(ServerSettingsRules, AddressCheck) {
    struct Case {
        const char* text;
        const char* dotted;  // as written back; null: rejected
    };
    const Case cases[] = {
        {"192.168.1.1", "192.168.1.1"},
        {" 192.168.1.1", "192.168.1.1"},  // a leading space is dropped
        {"10. 0.+0.7", "10.0.0.7"},
        {"1.2.3.4x", "1.2.3.4"},
        {"192.168.1.0", nullptr},  // last number 0
        {"192.168.1", nullptr},    // three numbers only
        {"300.1.1.1", nullptr},
        {"1.2.-3.4", nullptr},
        {"", nullptr},
        {"1.2.3.", nullptr},
        {"1.2.3.99999999999999999999", nullptr},
        {"::1", "::1"},
        {"[2001:DB8:0:0::7]", "2001:db8::7"},  // written back compressed
        {"2001:db8::7::1", nullptr},
    };
    for (const Case& c : cases) {
        const auto result = CheckIpAddress(c.text);
        if (c.dotted == nullptr) {
            // gtest evaluates the streamed message only when EXPECT_FALSE fails, which means
            // result holds a value, so *result is then defined and prints the text that should
            // have been rejected.
            EXPECT_FALSE(result) << c.text << " gave " << *result;
        } else {
            // Comparing with an optional built from the expected text fails both when the input is
            // rejected and when it is written back differently, e.g. "[2001:DB8:0:0::7]" must come
            // back as "2001:db8::7".
            EXPECT_EQ(result, std::optional<std::string>(c.dotted)) << c.text;
        }
    }
}

// The trailing comments give each block's length in milliseconds: advice is expected for 10.7 and
// 21.3 but not for 23.2 or 32, which puts the limit between 21.3 and 23.2. Only tag 1 counts as
// PCM, and a rate of 0 must give no advice.
TEST(ServerSettingsRules, BlockSizeAdviceOnlyForShortPcmBlocks) {
    struct Case {
        int tag, position, rate, bits;
        bool advice;
    };
    const Case cases[] = {
        {1, 0, 48000, 16, true},    // 10.7
        {1, 1, 48000, 16, true},    // 21.3
        {1, 2, 48000, 16, false},   // 32
        {1, 1, 44100, 16, false},   // 23.2
        {1, 0, 32000, 8, false},    // 32
        {85, 0, 48000, 16, false},  // not PCM
        {1, 0, 0, 16, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NeedsBlockSizeAdvice(c.tag, c.position, c.rate, c.bits), c.advice)
            << c.tag << " " << c.position << " " << c.rate << " " << c.bits;
    }
    // Only the phrase after a line break is checked, not the advice's full wording.
    EXPECT_NE(std::string(kBlockSizeAdvice).find("\nIgnoring of this advice"), std::string::npos);
}

// Three input combinations pin all five flags of the result; the extra parentheses keep the braced
// initializer's commas from splitting the macro's arguments.
TEST(ServerSettingsRules, Visibility) {
    EXPECT_EQ(VisibilityOf(false, 0, false, 0),
              (TServerSettingsVisibility{false, false, false, false, true}));
    EXPECT_EQ(VisibilityOf(true, 1, true, 2),
              (TServerSettingsVisibility{true, true, true, false, false}));
    EXPECT_EQ(VisibilityOf(false, 2, false, 0),
              (TServerSettingsVisibility{false, false, false, true, true}));
}

// The first false argument decides the message, in the order device, frequency, driver, codec, so
// a later gap is reported only once every earlier choice is made; all true gives an empty string.
TEST(ServerSettingsRules, MissingChoicesInOrder) {
    EXPECT_EQ(MissingChoice(false, false, false, false), "Select input device!");
    EXPECT_EQ(MissingChoice(true, false, false, false), "Select frequence!");
    EXPECT_EQ(MissingChoice(true, true, false, false), "Select driver!");
    EXPECT_EQ(MissingChoice(true, true, true, false), "Select codec/bitrate!");
    EXPECT_EQ(MissingChoice(true, true, true, true), "");
}

// Only a second field of 1 makes an HTTP port equal to the LAN port clash; 0 and 2 do not. An HTTP
// port of 0 clashes with nothing, mounts without a leading slash pass, tab, DEL and newline count
// as control characters, and a password is demanded only once an Icecast host is given.
TEST(ServerSettingsRules, OutputProblems) {
    const std::string portClash = "The HTTP port must differ from the stream port!";
    const std::string lanClash = "The HTTP port must differ from the LAN port for external data!";
    const std::string httpMount = "The HTTP mount must not contain spaces or control characters!";
    const std::string icecastMount =
        "The Icecast mount must not contain spaces or control characters!";
    const std::string noPassword =
        "Enter the Icecast source password: Icecast refuses a source without one!";
    struct Case {
        TOutputChoices choices;
        std::string problem;
    };
    // Stream port 2102, LAN port 2105.
    const Case cases[] = {
        {{2102, 0, 2105, 8000, "/stream", "", "/stream", ""}, ""},
        {{2102, 0, 2105, 0, "/stream", "", "/stream", ""}, ""},  // off: no clash with anything
        {{2102, 0, 2105, 2102, "/stream", "", "/stream", ""}, portClash},
        {{2102, 1, 2105, 2105, "/stream", "", "/stream", ""}, lanClash},
        {{2102, 0, 2105, 2105, "/stream", "", "/stream", ""}, ""},  // LAN port not in use
        {{2102, 2, 2105, 2105, "/stream", "", "/stream", ""}, ""},
        {{2102, 0, 2105, 8000, "stream", "", "live", ""}, ""},  // Save adds the "/"
        {{2102, 0, 2105, 8000, "/my stream", "", "/stream", ""}, httpMount},
        {{2102, 0, 2105, 8000, "/a\tb", "", "/stream", ""}, httpMount},
        {{2102, 0, 2105, 8000, "/a\x7f", "", "/stream", ""}, httpMount},
        {{2102, 0, 2105, 8000, "/stream", "", "/x y", ""}, icecastMount},
        {{2102, 0, 2105, 8000, "/stream", "", "/\n", ""}, icecastMount},
        {{2102, 0, 2105, 8000, "/stream", "ice.example", "/stream", ""}, noPassword},
        {{2102, 0, 2105, 8000, "/stream", "ice.example", "/stream", "hackme"}, ""},
        {{2102, 0, 2105, 2102, "/a b", "ice.example", "/stream", ""}, portClash},  // first only
    };
    // The last case breaks both the port rule and the mount rule yet expects the port message, so
    // OutputProblem reports one problem only, checking ports before mounts.
    for (const Case& c : cases) {
        EXPECT_EQ(OutputProblem(c.choices), c.problem)
            << c.choices.httpPort << " " << c.choices.httpMount << " " << c.choices.icecastMount
            << " " << c.choices.icecastHost;
    }
}

// Bounds are inclusive: a buffer of 0.1 or 65.5 s and ports 1 and 65535 pass, while 0.05, 66, 0
// and 65536 fail. An empty source means no relay, so its buffer of 0 is accepted, and an
// unbracketed IPv6 address is refused.
TEST(ServerSettingsRules, RelayProblems) {
    const std::string buffer = "The relay's buffer must lie within 0.1 to 65.5 seconds!";
    const std::string source = "Enter the relay's source as host:port: ";
    struct Case {
        std::string source;
        double buffer;
        std::string problem;  // its start
    } cases[] = {
        {"", 0, ""},  // no relay: the buffer does not matter
        {"hub.example:2102", 3, ""},
        {"10.0.0.7:1", 0.1, ""},
        {"[2001:db8::1]:65535", 65.5, ""},
        {"hub.example:2102", 0.05, buffer},
        {"hub.example:2102", 66, buffer},
        {"hub.example", 3, source + "no port"},
        {"hub.example:0", 3, source + "the port 0 is not within 1 to 65535"},
        {"hub.example:65536", 3, source + "the port 65536 is not within 1 to 65535"},
        {"2001:db8::1:2102", 3, source + "an IPv6 address goes in brackets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const std::string problem = RelayProblem(c.source, c.buffer);
        // Only the expected start is compared, so wording after "host:port: " may grow; substr
        // clamps to the problem's length, so a shorter result simply fails the comparison.
        EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem);
        // The prefix check alone would pass any result when the expected text is empty, so this
        // line requires an empty result exactly when no problem is expected.
        EXPECT_EQ(problem.empty(), c.problem.empty()) << problem;
    }
}

// Each case starts from settings with stream port 2102 and HTTP port 8000, so the status port
// clashes exactly at those two values. Bind fields must be bare addresses: a host name or an
// appended port fails. Either TLS flag needs both certificate and key files, while files kept with
// TLS off are accepted.
TEST(ServerSettingsRules, NetworkProblems) {
    const std::string ports = "The status port must differ from the HTTP port and the stream port!";
    const std::string files = "TLS needs the certificate's file and its key's file!";
    // Captureless lambdas convert to the plain function pointer in edit, which lets one const
    // array hold every case's change.
    const struct {
        const char* name;
        void (*edit)(brivanta::server::TSetting&);
        std::string problem;
    } cases[] = {
        {"nothing set", [](brivanta::server::TSetting&) {}, ""},
        {"addresses",
         [](brivanta::server::TSetting& s) {
             // The comma operator makes both assignments one expression statement.
             s.Http.Bind = "::1", s.Http.StatusBind = "127.0.0.1";
         },
         ""},
        {"bind, a host name", [](brivanta::server::TSetting& s) { s.Http.Bind = "radio.example"; },
         "HTTP bind address: \"radio.example\" is not an IPv4 or IPv6 address"},
        {"status bind, with a port",
         [](brivanta::server::TSetting& s) { s.Http.StatusBind = "10.0.0.1:80"; },
         "Status bind address: \"10.0.0.1:80\" is not an IPv4 or IPv6 address"},
        {"status port apart", [](brivanta::server::TSetting& s) { s.Http.StatusPort = 9100; }, ""},
        {"status port on the HTTP port",
         [](brivanta::server::TSetting& s) { s.Http.StatusPort = 8000; }, ports},
        {"status port on the stream port",
         [](brivanta::server::TSetting& s) { s.Http.StatusPort = 2102; }, ports},
        {"TLS without files", [](brivanta::server::TSetting& s) { s.Tls = true; }, files},
        {"HTTPS without a key",
         [](brivanta::server::TSetting& s) { s.Http.Tls = true, s.TlsCertificate = "/etc/c.pem"; },
         files},
        {"TLS with both files",
         [](brivanta::server::TSetting& s) {
             s.Tls = true, s.TlsCertificate = "/etc/c.pem", s.TlsKey = "/etc/k.pem";
         },
         ""},
        {"files kept while TLS is off",
         [](brivanta::server::TSetting& s) { s.TlsKey = "/etc/k.pem"; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh TSetting per case keeps one case's edit from leaking into the next.
        brivanta::server::TSetting settings;
        settings.Port = 2102;
        settings.Http.Port = 8000;
        c.edit(settings);
        EXPECT_EQ(NetworkProblem(settings), c.problem);
    }
}

// NormalisedMount adds a leading slash when missing and turns an empty mount into "/"; PlayerUrl
// adds the slash the same way, and a port of 0 yields a text saying the HTTP output is off instead
// of a URL.
TEST(ServerSettingsRules, MountsAndPlayerUrl) {
    EXPECT_EQ(brivanta::server::NormalisedMount("/stream"), "/stream");
    EXPECT_EQ(brivanta::server::NormalisedMount("stream"), "/stream");
    EXPECT_EQ(brivanta::server::NormalisedMount(""), "/");
    EXPECT_EQ(PlayerUrl(8000, "/stream"), "http://<this host>:8000/stream");
    EXPECT_EQ(PlayerUrl(8080, "live"), "http://<this host>:8080/live");
    EXPECT_EQ(PlayerUrl(0, "/stream"), "HTTP output off (port 0)");
}

}  // namespace
