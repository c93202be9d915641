/*
 * Checks that embedded files are found by request path, decoded, and given a MIME type, and that
 * failures come back as error results. One test walks the real table; another adds a small broken
 * table.
 */
#include "app/assets.hpp"

#include <gtest/gtest.h>

namespace tolvane::assets {
namespace {

TEST(Assets, EveryEmbeddedFileDecodesWithItsType) {
    const auto table = embedded();
    ASSERT_FALSE(table.empty());
    bool has_script = false;
    for (const auto& asset : table) {
        auto found = find(table, asset.path);
        ASSERT_TRUE(found) << asset.path << ": " << found.error();
        // The table records the decoded size, so a truncated body would show up here.
        EXPECT_EQ(found->body.size(), asset.size);
        has_script = has_script || found->mime.starts_with("text/javascript");
    }
    EXPECT_TRUE(has_script);
    auto index = find(table, "/");
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->is_document);
    EXPECT_EQ(index->mime, "text/html");
    EXPECT_NE(index->body.find("/assets/main.js"), std::string::npos);
    // The query is not part of the lookup.
    auto logo = find(table, "/assets/logo.png?v=1");
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->mime, "image/png");
    EXPECT_FALSE(logo->is_document);
    // A PNG file starts with one non-letter byte, so its name sits at offsets 1 to 3.
    EXPECT_EQ(logo->body.substr(1, 3), "PNG");
}

TEST(Assets, UnknownPathsAndCorruptDataAreErrorsNotCrashes) {
    const auto table = embedded();
    // Lookup is exact: the leading slash is required, case counts, and ".." is not resolved.
    for (const char* path : {"/missing.js", "/assets", "/../index.html", "index.html", "/INDEX.HTML"}) {
        auto found = find(table, path);
        ASSERT_FALSE(found) << path;
        EXPECT_EQ(found.error(), "not found");
    }
    static constexpr unsigned char garbage[] = {1, 2, 3, 4, 5};
    // The first entry claims 100 decoded bytes, but its five input bytes are not a valid stream.
    const EmbeddedAsset broken[] = {{"/broken.js", garbage, 100}, {"/empty.txt", {}, 0}};
    auto result = find(broken, "/broken.js");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "embedded asset does not decode");
    EXPECT_FALSE(find(broken, "/empty.txt")); // zero bytes of input is not a valid stream
}

TEST(Assets, MimeTypes) {
    EXPECT_EQ(mime_type("/a/b.css"), "text/css");
    EXPECT_EQ(mime_type("/x.png"), "image/png");
    EXPECT_EQ(mime_type("/x.unknown"), "application/octet-stream");
}

} // namespace
} // namespace tolvane::assets
