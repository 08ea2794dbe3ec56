/*
 * Checks the asset table against the fixture build folder. Each listed file must be served byte
 * for byte, with a content type chosen from its extension. The root and the empty path give the
 * start page, and a percent escape in the path is decoded. Malformed, escaping or folder paths
 * give nothing, and a short corrupt buffer must fail Brotli decompression.
 */
#include "core/Assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace velmora {
// The count check below requires this table to hold exactly the four listed cases, so adding a
// fixture file means adding a case.
extern const AssetTable fixtureAssets;
}

using namespace velmora;

namespace {
// Reads in binary mode so the comparison is byte for byte.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

TEST(Assets, EveryFileComesBackAsItWasWithItsType) {
    const std::filesystem::path dist = VELMORA_FIXTURE_DIST;
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/assets/app.js", "text/javascript"},
        {"/assets/empty.css", "text/css"},
        {"/icon.png", "image/png"},
    };
    ASSERT_EQ(fixtureAssets.count, std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto served = serveAsset(fixtureAssets, c.path);
        ASSERT_TRUE(served);
        // substr(1) drops the leading slash; joining an absolute path would replace dist instead
        // of going under it.
        EXPECT_EQ(served->body, slurp(dist / std::string(c.path).substr(1)));
        EXPECT_EQ(served->contentType, c.type);
    }
}

TEST(Assets, RootServesTheStartPageAndUnknownPathsNothing) {
    auto root = serveAsset(fixtureAssets, "/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->body, serveAsset(fixtureAssets, "/index.html")->body);
    EXPECT_EQ(root->contentType, "text/html");
    EXPECT_EQ(serveAsset(fixtureAssets, "")->body, root->body);
    EXPECT_EQ(serveAsset(fixtureAssets, "/%61ssets/app.js")->body, serveAsset(fixtureAssets, "/assets/app.js")->body);

    // A folder name, a trailing slash, a parent step and a bad percent escape are each refused.
    for (const char* missing : {"/missing.js", "/assets", "/assets/", "/../index.html", "/index.html/", "/%zz"})
        EXPECT_FALSE(serveAsset(fixtureAssets, missing)) << missing;
}

TEST(Assets, ContentTypes) {
    EXPECT_EQ(contentTypeFor("/a/b.mjs"), "text/javascript");
    EXPECT_EQ(contentTypeFor("/icon.SVG"), "image/svg+xml");
    EXPECT_EQ(contentTypeFor("/assets/font.woff2"), "font/woff2");
    EXPECT_EQ(contentTypeFor("/assets/font.woff"), "font/woff");
    EXPECT_EQ(contentTypeFor("/favicon.ico"), "image/x-icon");
    EXPECT_EQ(contentTypeFor("/data.json"), "application/json");
    EXPECT_EQ(contentTypeFor("/no.ext/file"), "application/octet-stream");
}

TEST(Assets, CorruptDataIsNotServed) {
    static const unsigned char garbage[] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(brotliDecompress(garbage, sizeof garbage, 10));
}
