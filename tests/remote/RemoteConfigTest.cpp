#include "core/remote/RemoteConfig.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/remote/Graphemes.hpp"
#include "core/remote/Url.hpp"
#include "core/support/AppInfo.hpp"
#include "core/support/Utf8.hpp"

namespace noctave {
namespace {

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

TEST(RemoteConfigTest, DecodesEveryFieldIgnoresUnknownKeysAndEncodesBack) {
    const auto config = RemoteConfig::decode(R"({
        "minimumVersion": "1.4.0", "feedURL": "https://noctave.app/appcast.xml",
        "extra": [1, {"x": null}],
        "notice": {"id": "n-7", "title": "Hello", "body": "Line one\nLine two",
                   "url": "https://noctave.app/news", "severity": 3}})");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->minimumVersion, "1.4.0");
    EXPECT_EQ(config->feedURL, "https://noctave.app/appcast.xml");
    ASSERT_TRUE(config->notice);
    EXPECT_EQ(config->notice->id, "n-7");
    EXPECT_EQ(config->notice->title, "Hello");
    EXPECT_EQ(config->notice->body, "Line one\nLine two");
    EXPECT_EQ(config->notice->url, "https://noctave.app/news");

    const auto encoded = nlohmann::json::parse(config->encode());
    EXPECT_EQ(encoded, nlohmann::json::parse(R"({
        "minimumVersion": "1.4.0", "feedURL": "https://noctave.app/appcast.xml",
        "notice": {"id": "n-7", "title": "Hello", "body": "Line one\nLine two",
                   "url": "https://noctave.app/news"}})"));
    EXPECT_EQ(RemoteConfig::decode(config->encode()), config);

    const auto withoutLink = RemoteConfig::decode(
        R"({"minimumVersion": "1.4.0", "feedURL": "https://noctave.app/appcast.xml",
            "notice": {"id": "n-7", "title": "Hello", "body": "Line one\nLine two"}})");
    ASSERT_TRUE(withoutLink);
    EXPECT_NE(withoutLink, config);
    EXPECT_EQ(RemoteConfig::decode(withoutLink->encode()), withoutLink);
}

TEST(RemoteConfigTest, NullCountsAsAbsentAndAnEmptyObjectIsValid) {
    EXPECT_EQ(RemoteConfig::decode("{}"), RemoteConfig{});
    EXPECT_EQ(RemoteConfig::decode(R"({"minimumVersion":null,"feedURL":null,"notice":null})"),
              RemoteConfig{});
    const auto config =
        RemoteConfig::decode(R"({"notice":{"id":"a","title":"","body":"","url":null}})");
    ASSERT_TRUE(config && config->notice);
    EXPECT_FALSE(config->notice->url);
    EXPECT_EQ(RemoteConfig{}.encode(), "{}");
}

TEST(RemoteConfigTest, AnyViolationRejectsTheWholeDocument) {
    const std::vector<std::string> invalid = {
        "",
        "[]",
        "null",
        R"("text")",
        "{",
        "{} {}",
        R"({"minimumVersion": 1})",
        R"({"minimumVersion": ["1.0"]})",
        R"({"feedURL": true})",
        R"({"notice": "hello"})",
        R"({"notice": []})",
        R"({"minimumVersion": "1.0", "notice": {"id": "a", "title": "t"}})",
        R"({"notice": {"title": "t", "body": "b"}})",
        R"({"notice": {"id": null, "title": "t", "body": "b"}})",
        R"({"notice": {"id": 7, "title": "t", "body": "b"}})",
        R"({"notice": {"id": "a", "title": {}, "body": "b"}})",
        R"({"notice": {"id": "a", "title": "t", "body": "b", "url": 5}})",
        "{\"minimumVersion\": \"\xC3\"}",
        R"({"minimumVersion": "\ud800"})",
    };
    for (const auto& text : invalid) {
        EXPECT_FALSE(RemoteConfig::decode(text)) << text;
    }
}

TEST(RemoteConfigTest, EncodingNeverThrowsOnTextThatIsNotUtf8) {
    RemoteConfig config;
    config.notice = RemoteConfig::Notice{"id", "caf\xC3", "\xFF", std::nullopt};
    std::string encoded;
    ASSERT_NO_THROW(encoded = config.encode());
    EXPECT_TRUE(RemoteConfig::decode(encoded));
}

// --- user-perceived characters ---

TEST(GraphemesTest, ClampsCountCharactersNotBytes) {
    RemoteConfig::Notice notice;
    notice.title = repeat("a", 121);
    EXPECT_EQ(notice.clampedTitle(), repeat("a", 120));
    notice.title = "short";
    EXPECT_EQ(notice.clampedTitle(), "short");

    // Precomposed and decomposed accents, two-mark stacks, Hangul jamo, CR LF: one each.
    const std::vector<std::string> singles = {
        "\xC3\xA9",                              // é
        "e\xCC\x81",                             // e + combining acute
        "a\xCC\x81\xCC\xA3",                     // a + acute + dot below
        "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8",  // Hangul L V T
        "\r\n",
        "\xE0\xA4\x95\xE0\xA4\xBF",  // Devanagari KA + vowel sign I (spacing mark)
    };
    for (const auto& single : singles) {
        EXPECT_EQ(graphemes::count(single), 1u) << single;
        notice.body = repeat(single, 601);
        EXPECT_EQ(notice.clampedBody(), repeat(single, 600)) << single;
    }
}

TEST(GraphemesTest, EmojiSequencesStayWhole) {
    const std::string family =  // man ZWJ woman ZWJ girl ZWJ boy
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D"
        "\xF0\x9F\x91\xA6";
    const std::string thumbsMedium = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // skin tone modifier
    const std::string redHeart = "\xE2\x9D\xA4\xEF\xB8\x8F";              // variation selector 16
    const std::string france = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    const std::string japan = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";
    const std::string rainbowFlag = "\xF0\x9F\x8F\xB3\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x8C\x88";
    for (const auto& emoji : {family, thumbsMedium, redHeart, france, rainbowFlag}) {
        EXPECT_EQ(graphemes::count(emoji), 1u) << emoji;
        EXPECT_EQ(graphemes::prefix(repeat(emoji, 130), 120), repeat(emoji, 120));
    }
    // Flags pair off from the start: three indicators are one flag and a lone indicator.
    EXPECT_EQ(graphemes::count(france + japan), 2u);
    EXPECT_EQ(graphemes::prefix(france + japan + france, 2), france + japan);
    EXPECT_EQ(graphemes::prefix(france + "\xF0\x9F\x87\xAF", 1), france);
    // A ZWJ after a letter does not glue the next pictograph to it.
    EXPECT_EQ(graphemes::count("a\xE2\x80\x8D\xF0\x9F\x8C\x88"), 2u);
}

TEST(GraphemesTest, CutAtTheLimitKeepsTheLastCharacterWhole) {
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    RemoteConfig::Notice notice;
    notice.title = repeat("x", 119) + "e\xCC\x81\xCC\xA3" + "tail";
    EXPECT_EQ(notice.clampedTitle(), repeat("x", 119) + "e\xCC\x81\xCC\xA3");
    notice.title = repeat("x", 119) + family + "!";
    EXPECT_EQ(notice.clampedTitle(), repeat("x", 119) + family);
    notice.title = repeat("x", 120) + "\xCC\x81";  // a mark belongs to the 120th character
    EXPECT_EQ(notice.clampedTitle(), notice.title);
}

TEST(GraphemesTest, IllFormedUtf8BecomesReplacementCharacters) {
    const std::string replacement = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ab\xC3", "ab" + replacement},                // truncated sequence
        {"\xFF\xFE", replacement + replacement},       // bytes never in UTF-8
        {"\xC0\xAF", replacement + replacement},       // overlong
        {"\xED\xA0\x80", repeat(replacement, 3)},      // surrogate
        {"\xF4\x90\x80\x80", repeat(replacement, 4)},  // past U+10FFFF
        {"\xE2\x82x", replacement + "x"},              // cut short by ASCII
        {"\xF0\x9F\x98", replacement},                 // one maximal subpart
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(graphemes::sanitized(input), expected);
        const std::string clamped = graphemes::prefix(input + repeat("z", 700), 600);
        EXPECT_TRUE(utf8::isValid(clamped));
        EXPECT_EQ(graphemes::count(clamped), 600u);
    }
    RemoteConfig::Notice notice;
    notice.title = repeat("a", 119) + "\xE2\x82";
    EXPECT_EQ(notice.clampedTitle(), repeat("a", 119) + replacement);
}

// --- links in notices ---

class SafeUrlTest : public ::testing::Test {
  protected:
    AppInfo::Override appInfo{[] {
        AppInfo::Values values;
        values.webDomain = "noctave.app";
        values.configURL = "https://Config.Noctave-CDN.net/v1/config.json";
        return values;
    }()};

    static std::optional<std::string> safe(const std::string& url) {
        return RemoteConfig::Notice{"id", "t", "b", url}.safeURL();
    }
};

TEST_F(SafeUrlTest, AcceptsHttpsLinksOnTheThreeHosts) {
    EXPECT_EQ(
        RemoteConfig::allowedHosts(),
        (std::vector<std::string>{"noctave.app", "www.noctave.app", "config.noctave-cdn.net"}));
    for (const std::string url :
         {"https://noctave.app/news?id=4#top", "https://www.noctave.app", "https://NOCTAVE.App/x",
          "https://config.noctave-cdn.net/notes/1", "https://noctave.app:8443/x"}) {
        EXPECT_EQ(safe(url), url) << url;
    }
    EXPECT_FALSE((RemoteConfig::Notice{"id", "t", "b", std::nullopt}.safeURL()));
}

TEST_F(SafeUrlTest, RejectsEverythingElse) {
    for (const std::string url : {
             "",
             "http://noctave.app/",
             "HTTPS://noctave.app/",
             "javascript:alert(1)",
             "https:noctave.app/x",
             "//noctave.app/x",
             "https:///noctave.app",
             "https://noctave.app@evil.example/",
             "https://user:secret@noctave.app/",
             "https://evil.example\\@noctave.app/",
             "https://evil.example#@noctave.app",
             "https://evil.example?@noctave.app",
             "https://evil.example/noctave.app",
             "https://noctave.app.evil.example/",
             "https://sub.noctave.app/",
             "https://noctave.app./",
             "https://noctave.app:443.evil.example/",
             "https://noctave.app:99999/",
             "https://noctave.app:8o/",
             "https://%6Eoctave.app/",
             "https://n\xC3\xB6"
             "ctave.app/",
             "https://xn--nctave-fya.app/",
             "https://noctave.app /x",
             "https://noctave.app/\x01",
             "https://[::1]/",
         }) {
        EXPECT_FALSE(safe(url)) << url;
    }
}

TEST(UrlTest, SplitsAddressesIntoTheirParts) {
    const auto url = Url::parse("https://a:b@[2001:db8::1]:8080/p/q.json?x=1&y=%20#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->userinfo, "a:b");
    EXPECT_EQ(url->host, "[2001:db8::1]");
    EXPECT_EQ(url->port, 8080u);
    EXPECT_EQ(url->path, "/p/q.json");
    EXPECT_EQ(url->query, "x=1&y=%20");
    EXPECT_EQ(url->fragment, "frag");

    const auto relative = Url::parse("../feed.xml");
    ASSERT_TRUE(relative);
    EXPECT_TRUE(relative->scheme.empty());
    EXPECT_FALSE(relative->hasAuthority);
    for (const char* bad : {"1http://x", "http://x:y:z/", "http://[::1", "http://[zz::1]/",
                            "http://a@b@c/", "http://x/%4", "http://x/a b"}) {
        EXPECT_FALSE(Url::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace noctave
