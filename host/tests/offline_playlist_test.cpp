/*
 * Tests the pure functions behind offline storage, with no files or network, comparing results
 * with literal expectations. resolveUri turns playlist references into absolute http(s) addresses.
 * planOffline turns a media playlist into a rewritten playlist plus an ordered list of parts to
 * fetch, each with a kind, URL, optional byte range and local file name. Other tests cover
 * choosing the best variant of a master playlist, and the folder naming, path checks and content
 * types used to serve stored files.
 */
#include <gtest/gtest.h>

#include "core/OfflinePaths.h"
#include "core/OfflinePlaylist.h"

using namespace velmora;

namespace {

using Kind = OfflinePart::Kind;

// One resolveUri case: a playlist address, a reference inside it, and the expected absolute
// address.
struct ResolveCase {
    const char* base;
    const char* ref;
    const char* expected;  // nullptr: refused
};

TEST(OfflinePlaylist, ResolvesAddressesAgainstThePlaylist) {
    // A relative reference replaces the last path segment and keeps its own query, while the
    // base's query is dropped. Surplus ".." steps stop at the root, and a scheme-relative
    // reference takes the base's scheme. Scheme case is lowered, dot segments are removed and
    // fragments are dropped. Non-http(s) references, blank references and a file base are refused.
    const ResolveCase cases[] = {
        {"http://h:8/media/hls/e1/720.m3u8", "720_000.ts", "http://h:8/media/hls/e1/720_000.ts"},
        {"http://h:8/media/hls/e1/720.m3u8?tok=1", "seg.ts?x=2", "http://h:8/media/hls/e1/seg.ts?x=2"},
        {"http://h:8/media/hls/e1/720.m3u8", "../e2/a.ts", "http://h:8/media/hls/e2/a.ts"},
        {"http://h:8/media/hls/e1/720.m3u8", "../../../../x.ts", "http://h:8/x.ts"},
        {"http://h:8/media/hls/e1/720.m3u8", "/abs/b.ts", "http://h:8/abs/b.ts"},
        {"https://h/a/b.m3u8", "//cdn.example/c/d.ts", "https://cdn.example/c/d.ts"},
        {"http://h/a/b.m3u8", "HTTPS://cdn.example/./x/../y.ts", "https://cdn.example/y.ts"},
        {"http://h/a/b.m3u8", "https://cdn.example/k.key#frag", "https://cdn.example/k.key"},
        {"http://h/a/b.m3u8", "file:///etc/passwd", nullptr},
        {"http://h/a/b.m3u8", "data:text/plain,abc", nullptr},
        {"http://h/a/b.m3u8", "velmora://offline/t1-e1-r1/s.ts", nullptr},
        {"http://h/a/b.m3u8", "   ", nullptr},
        {"file:///tmp/a.m3u8", "b.ts", nullptr},
    };
    for (const auto& c : cases) {
        auto r = resolveUri(c.base, c.ref);
        if (c.expected) {
            ASSERT_TRUE(r) << c.ref << ": " << r.error();
            EXPECT_EQ(*r, c.expected) << c.ref;
        } else {
            EXPECT_FALSE(r) << c.ref << " gave " << (r ? *r : "");
        }
    }
}

TEST(OfflinePlaylist, RewritesSegmentsToLocalFiles) {
    // Segment lines become s plus a five-digit counter from zero, keeping the original extension
    // without its query; the CRLF line ends come out as LF.
    auto plan = planOffline("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.0,\n720_000.ts\n"
                            "#EXTINF:4.0,\r\nhttp://cdn.example/x/720_001.ts?sig=a\r\n#EXT-X-ENDLIST\n",
                            "http://h/media/hls/e1/720.m3u8");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->playlist,
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.0,\ns00000.ts\n#EXTINF:4.0,\ns00001.ts\n"
              "#EXT-X-ENDLIST\n");
    ASSERT_EQ(plan->parts.size(), 2u);
    // OfflinePart fields in order: kind, source URL, range offset and length (empty here), and
    // local file name.
    EXPECT_EQ(plan->parts[0], (OfflinePart{Kind::Segment, "http://h/media/hls/e1/720_000.ts", {}, {}, "s00000.ts"}));
    EXPECT_EQ(plan->parts[1], (OfflinePart{Kind::Segment, "http://cdn.example/x/720_001.ts?sig=a", {}, {}, "s00001.ts"}));
}

TEST(OfflinePlaylist, FetchesKeysAndInitSegmentsOnce) {
    // Keys are numbered by distinct URI, so id=1 used again after id=2 maps back to k00000.key
    // without a second part. METHOD=NONE adds no part. Attributes after the URI, such as IV, are
    // copied unchanged. Init, key and segment counters run separately, and parts follow playlist
    // order.
    auto plan = planOffline(
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MAP:URI=\"init.mp4\"\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/k?id=1\",IV=0x0000000000000000000000000000000A\n"
        "#EXTINF:4,\nseg0.m4s\n#EXTINF:4,\nseg1.m4s\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/k?id=2\"\n#EXTINF:4,\nseg2.m4s\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/k?id=1\"\n#EXTINF:4,\nseg3.m4s\n"
        "#EXT-X-KEY:METHOD=NONE\n#EXTINF:4,\nseg4.m4s\n#EXT-X-ENDLIST\n",
        "http://h/f/index.m3u8");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->playlist,
              "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MAP:URI=\"i00000.mp4\"\n"
              "#EXT-X-KEY:METHOD=AES-128,URI=\"k00000.key\",IV=0x0000000000000000000000000000000A\n"
              "#EXTINF:4,\ns00000.m4s\n#EXTINF:4,\ns00001.m4s\n"
              "#EXT-X-KEY:METHOD=AES-128,URI=\"k00001.key\"\n#EXTINF:4,\ns00002.m4s\n"
              "#EXT-X-KEY:METHOD=AES-128,URI=\"k00000.key\"\n#EXTINF:4,\ns00003.m4s\n"
              "#EXT-X-KEY:METHOD=NONE\n#EXTINF:4,\ns00004.m4s\n#EXT-X-ENDLIST\n");
    std::vector<std::pair<Kind, std::string>> kinds;
    for (const auto& p : plan->parts) kinds.emplace_back(p.kind, p.file);
    EXPECT_EQ(kinds, (std::vector<std::pair<Kind, std::string>>{{Kind::Init, "i00000.mp4"},
                                                                 {Kind::Key, "k00000.key"},
                                                                 {Kind::Segment, "s00000.m4s"},
                                                                 {Kind::Segment, "s00001.m4s"},
                                                                 {Kind::Key, "k00001.key"},
                                                                 {Kind::Segment, "s00002.m4s"},
                                                                 {Kind::Segment, "s00003.m4s"},
                                                                 {Kind::Segment, "s00004.m4s"}}));
    EXPECT_EQ(plan->parts[0].url, "http://h/f/init.mp4");
    EXPECT_EQ(plan->parts[1].url, "https://keys.example/k?id=1");
}

TEST(OfflinePlaylist, CutsByteRangesIntoFilesOfTheirOwn) {
    // A range without "@" starts where the previous range of the same URL ended: 700 + 1000 gives
    // 1700 for the second segment. Each range becomes its own file, so the rewritten playlist
    // keeps no BYTERANGE lines.
    auto plan = planOffline("#EXTM3U\n#EXT-X-MAP:URI=\"all.mp4\",BYTERANGE=\"700@0\"\n"
                            "#EXTINF:4,\n#EXT-X-BYTERANGE:1000@700\nall.mp4\n"
                            "#EXTINF:4,\n#EXT-X-BYTERANGE:500\nall.mp4\n"
                            "#EXTINF:4,\n#EXT-X-BYTERANGE:300@0\nother.ts\n#EXT-X-ENDLIST\n",
                            "http://h/v/list.m3u8");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->playlist,
              "#EXTM3U\n#EXT-X-MAP:URI=\"i00000.mp4\"\n#EXTINF:4,\ns00000.mp4\n#EXTINF:4,\ns00001.mp4\n"
              "#EXTINF:4,\ns00002.ts\n#EXT-X-ENDLIST\n");
    ASSERT_EQ(plan->parts.size(), 4u);
    EXPECT_EQ(plan->parts[0], (OfflinePart{Kind::Init, "http://h/v/all.mp4", 0, 700, "i00000.mp4"}));
    EXPECT_EQ(plan->parts[1], (OfflinePart{Kind::Segment, "http://h/v/all.mp4", 700, 1000, "s00000.mp4"}));
    EXPECT_EQ(plan->parts[2], (OfflinePart{Kind::Segment, "http://h/v/all.mp4", 1700, 500, "s00001.mp4"}));
    EXPECT_EQ(plan->parts[3], (OfflinePart{Kind::Segment, "http://h/v/other.ts", 0, 300, "s00002.ts"}));
}

TEST(OfflinePlaylist, RefusesWhatCannotBeKept) {
    // Each text must be refused: no header, no end tag, no segments, a local or data URI, an
    // unclosed quote, a first range with no start, a non-numeric range, or a master playlist.
    const char* cases[] = {
        "",                                                                      // empty
        "<html>not a playlist</html>",                                           // not HLS
        "#EXTM3U\n#EXTINF:4,\na.ts\n",                                           // live: no end
        "#EXTM3U\n#EXT-X-ENDLIST\n",                                             // no segments
        "#EXTM3U\n#EXTINF:4,\nfile:///etc/passwd\n#EXT-X-ENDLIST\n",             // local file
        "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"data:,x\"\n#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n",
        "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\n#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n",  // open quote
        "#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:10\na.ts\n#EXT-X-ENDLIST\n",      // range without start
        "#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:x@1\na.ts\n#EXT-X-ENDLIST\n",     // bad range
        "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n",                      // master
    };
    for (const char* text : cases) EXPECT_FALSE(planOffline(text, "http://h/a.m3u8")) << text;
}

TEST(OfflinePlaylist, PicksTheRichestVariant) {
    // The 5000000-bandwidth variant beats 2000000 and 800000 whatever the attribute order, and its
    // absolute address comes back unchanged; a media playlist has no variant to pick.
    const char* master =
        "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\n360/index.m3u8\n"
        "#EXT-X-STREAM-INF:RESOLUTION=1920x1080,BANDWIDTH=5000000,CODECS=\"avc1.64001f,mp4a.40.2\"\n"
        "https://cdn.example/1080.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2000000\n720/index.m3u8\n";
    EXPECT_TRUE(isMasterPlaylist(master));
    auto v = bestVariant(master, "http://h/m/master.m3u8");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, "https://cdn.example/1080.m3u8");
    EXPECT_FALSE(bestVariant("#EXTM3U\n#EXTINF:4,\na.ts\n", "http://h/m.m3u8"));
}

TEST(OfflinePaths, FolderNamesComeFromIdsOnly) {
    // Names join title, episode and key as t<n>-e<n>-r<key>, and episode 0 is allowed. Keys that
    // are empty, use uppercase, slashes, dots, spaces or non-ASCII, or are 33 characters long are
    // refused, as are negative numbers.
    EXPECT_EQ(*offlineFolderName(12, 3, "45"), "t12-e3-r45");
    EXPECT_EQ(*offlineFolderName(1, 0, "h9f3a"), "t1-e0-rh9f3a");
    const char* badKeys[] = {"", "AniDUB", "../x", "a/b", "a b", "озвучка", "0123456789abcdef0123456789abcdefX"};
    for (const char* key : badKeys) EXPECT_FALSE(offlineFolderName(1, 1, key)) << key;
    EXPECT_FALSE(offlineFolderName(-1, 1, "1"));
    EXPECT_FALSE(offlineFolderName(1, -2, "1"));
    EXPECT_TRUE(isOfflineFolderName("t12-e3-r45"));
    EXPECT_FALSE(isOfflineFolderName("t12-e3"));
    EXPECT_FALSE(isOfflineFolderName("tx-e3-r4"));
    EXPECT_FALSE(isOfflineFolderName(".."));
}

TEST(OfflinePaths, TheSchemeServesOnlyFilesOfADownload) {
    // A path is accepted only as one download folder name plus one file name, with or without a
    // leading slash. Empty or dotted names, subfolders, percent escapes, backslashes, double
    // slashes and folders outside the naming pattern are refused.
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {
        {"/t1-e1-r5/index.m3u8", true},
        {"t1-e1-r5/s00001.ts", true},
        {"/t1-e1-r5/k00000.key", true},
        {"/t1-e1-r5/", false},
        {"/t1-e1-r5", false},
        {"/", false},
        {"", false},
        {"/t1-e1-r5/../../secret.key", false},
        {"/../cache/userinfo.json", false},
        {"/t1-e1-r5/..", false},
        {"/t1-e1-r5/.", false},
        {"/t1-e1-r5/.hidden", false},
        {"/t1-e1-r5/a..b", false},
        {"/t1-e1-r5/sub/s.ts", false},
        {"/t1-e1-r5/%2e%2e", false},
        {"/t1-e1-r5/a%2Fb", false},
        {"/t1-e1-r5/a\\b", false},
        {"/cache/userinfo.json", false},
        {"//etc/passwd", false},
        {"/t1-e1-r5//s.ts", false},
    };
    for (const auto& c : cases) EXPECT_EQ(checkOfflinePath(c.path).has_value(), c.ok) << c.path;
}

TEST(OfflinePaths, ContentTypes) {
    // The type follows the extension; key files are served as raw bytes.
    EXPECT_EQ(offlineContentType("index.m3u8"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(offlineContentType("s00001.ts"), "video/mp2t");
    EXPECT_EQ(offlineContentType("i00000.mp4"), "video/mp4");
    EXPECT_EQ(offlineContentType("k00000.key"), "application/octet-stream");
}

}  // namespace
