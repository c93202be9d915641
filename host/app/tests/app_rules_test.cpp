/*
 * Pins down the rules for what the web view may load, which pages may fill its top frame, which
 * launch arguments count as deep links, and how a download is named and placed. The navigation
 * tests run tables of URIs through a classifier and print the URI of a failing row. The tests
 * share no state, and only the downloads test touches the disk.
 */
#include "app/deep_links.hpp"
#include "app/downloads.hpp"
#include "app/navigation.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace tolvane::app {
namespace {

TEST(Navigation, OnlyTheAppSchemeLoads) {
    struct Case {
        const char* uri;
        Navigation expected;
    };
    // The host must match as a whole, so "mainx" is refused although it begins with "main". A blob
    // is judged by the origin inside it: one from the app page becomes a download, one from
    // elsewhere is refused. Deep links use another scheme and never load as pages.
    const Case cases[] = {
        {"tolvane-app://main/index.html", Navigation::allow},
        {"tolvane-app://main/", Navigation::allow},
        {"tolvane-app://main", Navigation::allow},
        {"blob:tolvane-app://main/6d1c0c1e-2f0a-4a43-9d8e-6c1f1f5b9f7a", Navigation::download},
        {"tolvane-app://mainx/index.html", Navigation::refuse},
        {"tolvane-app://other/index.html", Navigation::refuse},
        {"blob:https://evil.example/x", Navigation::refuse},
        {"https://evil.example/", Navigation::refuse},
        {"http://127.0.0.1/", Navigation::refuse},
        {"file:///etc/passwd", Navigation::refuse},
        {"data:text/html,<script>alert(1)</script>", Navigation::refuse},
        {"javascript:alert(1)", Navigation::refuse},
        {"about:blank", Navigation::refuse},
        {"about:srcdoc", Navigation::refuse},
        {"tolvane://auth/callback", Navigation::refuse},
        {"", Navigation::refuse},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_navigation(c.uri), c.expected) << c.uri;
    }
}

TEST(Navigation, TheTopFrameShowsOnlyTheAppPage) {
    struct Case {
        const char* uri;
        bool app;        // without automation
        bool automation; // with test pages
    };
    // Stricter than the loading rule: the stylesheet and the script belong to the app but may not
    // replace its page. Query and fragment are ignored, while the path must match to its end, so
    // "/index.htmlx" and "/index.html/x" fail. Automation adds pages below "/__test__/", but not
    // that bare folder.
    const Case cases[] = {
        {"tolvane-app://main/index.html", true, true},
        {"tolvane-app://main/", true, true},
        {"tolvane-app://main", true, true},
        {"tolvane-app://main/index.html?x=1#top", true, true},
        {"tolvane-app://main/#/settings", true, true},
        {"tolvane-app://main/assets/style.css", false, false},
        {"tolvane-app://main/assets/main.js", false, false},
        {"tolvane-app://main/missing", false, false},
        {"tolvane-app://main/index.htmlx", false, false},
        {"tolvane-app://main/index.html/x", false, false},
        {"tolvane-app://main/__test__/page.html", false, true},
        {"tolvane-app://main/__test__/", false, false},
        {"tolvane-app://mainx/index.html", false, false},
        {"https://evil.example/index.html", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_app_page(c.uri, false), c.app) << c.uri;
        EXPECT_EQ(is_app_page(c.uri, true), c.automation) << c.uri;
    }
}

TEST(DeepLinks, KeepsOnlyUrlsOfTheSchemeInOrder) {
    // The scheme matches in any letter case and the URL comes back as it was typed. "tolvane:"
    // lacks the slashes and "tolvanex" is a longer scheme, so both drop out.
    const std::vector<std::string> args{"--flag",    "tolvane://auth/callback?code=x",
                                        "https://x", "TOLVANE://proof/import",
                                        "tolvane:",  "tolvanex://y"};
    EXPECT_EQ(deeplink::urls_in(args),
              (std::vector<std::string>{"tolvane://auth/callback?code=x", "TOLVANE://proof/import"}));
    deeplink::CurrentUrls current;
    EXPECT_FALSE(current.get());
    current.replace({"tolvane://a"});
    current.replace({"tolvane://b", "tolvane://c"});
    EXPECT_EQ(*current.get(), (std::vector<std::string>{"tolvane://b", "tolvane://c"}));
}

TEST(Downloads, NamesStayInTheFolderAndNeverOverwrite) {
    // Only the part after the last slash or backslash survives, then leading dots and line breaks
    // go. Nothing is left of "..", so it gets the fallback name.
    const std::pair<const char*, const char*> names[] = {
        {"tolvane-local-abc.json", "tolvane-local-abc.json"},
        {"../../etc/passwd", "passwd"},
        {"a\\b\\c.txt", "c.txt"},
        {"..", "download"},
        {".hidden", "hidden"},
        {"", "download"},
        {"line\nbreak.md", "linebreak.md"},
    };
    for (const auto& [in, out] : names) {
        EXPECT_EQ(downloads::safe_file_name(in), out) << in;
    }
    const auto dir = std::filesystem::temp_directory_path() / "tolvane-download-test";
    // Files left by an interrupted run would shift the numbers expected below.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    EXPECT_EQ(downloads::unused_path(dir, "p.json"), dir / "p.json");
    // The temporary stream closes at the end of the statement, so the file exists before the next
    // check.
    std::ofstream(dir / "p.json") << "1";
    std::ofstream(dir / "p (1).json") << "2";
    // Both "p.json" and "p (1).json" are taken, so the count moves on to 2, placed before the
    // extension.
    EXPECT_EQ(downloads::unused_path(dir, "p.json"), dir / "p (2).json");
    std::ofstream(dir / "noext") << "3";
    EXPECT_EQ(downloads::unused_path(dir, "noext"), dir / "noext (1)");
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace tolvane::app
