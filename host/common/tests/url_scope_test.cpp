/*
 * Checks which URLs the opener lets through for a given NetworkConfig. One table runs against an
 * https service origin without a port, and a second test uses an http origin with a port. Most of
 * the cases are URLs that contain a permitted name somewhere other than in their real host.
 */
#include "common/url_scope.hpp"

#include <gtest/gtest.h>

namespace tolvane {

TEST(OpenerScope, AllowsOnlyTheServiceOriginAndAuthSubdomains) {
    const NetworkConfig config{"https://service.example", "auth.example"};
    struct Case {
        const char* url;
        bool allowed;
    };
    // A URL passes in two ways: its scheme, host and port equal the service origin, or it is https
    // without a port on a host ending in ".auth.example". The bare "auth.example" lacks the
    // leading dot and fails, as does "evilauth.example". An explicit port 443 is refused although
    // it is the https default, because the parser reports it as a number; an empty port is
    // reported as none and passes.
    const Case cases[] = {
        {"https://service.example", true},
        {"https://service.example/", true},
        {"https://service.example/account?tab=billing#top", true},
        {"HTTPS://SERVICE.EXAMPLE/account", true},
        {"https://service.example?x=1", true},
        {"https://abc.auth.example/authorize?provider=google", true},
        {"https://a.b.auth.example/", true},
        // look-alikes and tricks
        {"https://evil.example/?https://service.example", false},
        {"https://evil.example/#https://service.example/", false},
        {"https://service.example@evil.example/", false},
        {"https://user:pw@service.example/", false},
        {"https://service.example.evil.example/", false},
        {"https://service.examplex/", false},
        {"https://service.example:444/", false},
        {"http://service.example/", false},
        {"https://auth.example/", false},
        {"https://evilauth.example/", false},
        {"https://x.auth.example.evil/", false},
        {"https://x.auth.example:8443/", false},
        {"http://x.auth.example/", false},
        {"https://x.auth.example\\@evil.example/", false},
        {"https://x..auth.example/", false},
        {"https:// x.auth.example/", false},
        {"javascript:alert(1)//https://service.example", false},
        {"file:///etc/passwd", false},
        {"data:text/html,hi", false},
        {"tolvane://auth/callback", false},
        {"mailto:someone@service.example", false},
        {"", false},
        {"https://", false},
        // what a string match takes for a subdomain: a port that is not a number, an empty
        // port, percent-encoding and other things a strict parser refuses or that are no DNS name
        {"https://evil.example:.auth.example", false},
        {"https://evil.example:443.auth.example/", false},
        {"https://evil.example:.auth.example/path", false},
        {"https://x.auth.example:/", true}, // an empty port is the default one
        {"https://x.auth.example:443/", false},
        {"https://evil.example%2F.auth.example/", false},
        {"https://evil.example%00.auth.example/", false},
        {"https://evil.example#.auth.example", false},
        {"https://evil.example?.auth.example", false},
        {"https://[::1].auth.example/", false},
        {"https://x.auth.example/%zz", false},
        {"https://service.example:99999/", false},
    };
    // The URL is added to the failure message, since the compared values are only true or false.
    for (const auto& c : cases) {
        EXPECT_EQ(url_in_opener_scope(c.url, config), c.allowed) << c.url;
    }
}

TEST(OpenerScope, ServiceOriginWithPortMatchesExactly) {
    // The port is part of the compared origin, so 8788 and a missing port both fail. Plain http is
    // accepted here because the configured origin itself uses it; the subdomain rule still demands
    // https.
    const NetworkConfig config{"http://127.0.0.1:8787", "auth.example"};
    EXPECT_TRUE(url_in_opener_scope("http://127.0.0.1:8787/signup", config));
    EXPECT_FALSE(url_in_opener_scope("http://127.0.0.1:8788/signup", config));
    EXPECT_FALSE(url_in_opener_scope("http://127.0.0.1/signup", config));
}

} // namespace tolvane
