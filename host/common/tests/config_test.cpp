/*
 * Checks the pure text functions of the configuration: origins, the security policy and language
 * tags. No environment variable is read, so the results do not depend on the machine.
 */
#include "common/config.hpp"

#include <gtest/gtest.h>

namespace tolvane {

TEST(Config, NormalisesOrigins) {
    struct Case {
        const char* in;
        const char* out;
    };
    // An empty expected value means refused. The cases cover a path, user-info, a foreign scheme,
    // a port with a letter, a missing host and a space.
    const Case cases[] = {
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"HTTPS://Service.Example", "https://service.example"},
        {"https://service.example//", "https://service.example"},
        {"https://service.example/path", ""},
        {"https://user@service.example", ""},
        {"ftp://service.example", ""},
        {"https://service.example:99999x", ""},
        {"https://", ""},
        {"https://a b", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalise_origin(c.in), c.out) << c.in;
    }
}

TEST(Config, PolicyNamesBothOriginsAndForbidsInlineScript) {
    const auto csp = content_security_policy({"http://127.0.0.1:9", "auth.example"});
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
    EXPECT_NE(csp.find("connect-src http://127.0.0.1:9 https://*.auth.example"), std::string::npos);
    EXPECT_NE(csp.find("frame-src 'none'"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

} // namespace tolvane

namespace tolvane {

TEST(Config, LanguageTagsFromLocaleNames) {
    // "C.UTF-8" becomes "C" once its suffix is cut, and the space in "x y" rejects the whole name.
    const std::pair<const char*, const char*> cases[] = {
        {"it_CH.UTF-8", "it-CH"},
        {"it_IT.UTF-8@euro", "it-IT"},
        {"en_US", "en-US"},
        {"de", "de"},
        {"C", "en-US"},
        {"POSIX", "en-US"},
        {"", "en-US"},
        {"C.UTF-8", "en-US"},
        {"x y", "en-US"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(language_tag(in), out) << in;
    }
}

} // namespace tolvane
