#include "core/remote/RemoteConfig.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/support/AppInfo.hpp"
#include "core/text/Graphemes.hpp"

namespace noctave {
namespace {

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

TEST(RemoteConfigTest, DecodesOnlyWellTypedObjects) {
    using Notice = RemoteConfig::Notice;
    const struct {
        std::string json;
        std::optional<RemoteConfig> expected;
    } cases[] = {
        {"{}", RemoteConfig{}},
        {R"({"minimumVersion": null, "feedURL": null, "notice": null})", RemoteConfig{}},
        {R"({"minimumVersion": "1.4.0", "feedURL": "https://noctave.app/a.xml", "x": [1, {}],
            "notice": {"id": "n-7", "title": "Hi", "body": "One\nTwo", "url": "https://a/b",
                       "severity": 3}})",
         RemoteConfig{"1.4.0", "https://noctave.app/a.xml",
                      Notice{"n-7", "Hi", "One\nTwo", "https://a/b"}}},
        {R"({"notice": {"id": "a", "title": "", "body": "", "url": null}})",
         RemoteConfig{std::nullopt, std::nullopt, Notice{"a", "", "", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto decoded = RemoteConfig::decode(c.json);
        EXPECT_EQ(decoded, c.expected);
        if (decoded) {
            EXPECT_EQ(RemoteConfig::decode(decoded->encode()), decoded);
        }
    }
    // Anything else rejects the whole document, not just the offending field.
    for (const std::string json :
         {"", "[]", "null", "{} {}", R"({"minimumVersion": 1})", R"({"minimumVersion": ["1.0"]})",
          R"({"feedURL": true})", R"({"notice": "hello"})",
          R"({"minimumVersion": "1.0", "notice": {"id": "a", "title": "t"}})",
          R"({"notice": {"title": "t", "body": "b"}})",
          R"({"notice": {"id": null, "title": "t", "body": "b"}})",
          R"({"notice": {"id": 7, "title": "t", "body": "b"}})",
          R"({"notice": {"id": "a", "title": {}, "body": "b"}})",
          R"({"notice": {"id": "a", "title": "t", "body": "b", "url": 5}})",
          "{\"minimumVersion\": \"\xC3\"}", R"({"minimumVersion": "\ud800"})"}) {
        EXPECT_FALSE(RemoteConfig::decode(json)) << json;
    }
}

TEST(GraphemesTest, ClampsCountUserPerceivedCharacters) {
    const std::string france = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    const std::string japan = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";
    const std::string family =  // man ZWJ woman ZWJ girl
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    // Each is one character: a letter, é precomposed, e + combining acute, a + acute + dot below,
    // Hangul L V T, CR LF, Devanagari KA + spacing vowel sign, a ZWJ family, thumbs up + skin
    // tone, heart + variation selector 16, a flag, the rainbow flag (flag VS16 ZWJ rainbow).
    RemoteConfig::Notice notice;
    for (const std::string& single : std::vector<std::string>{
             "a", "\xC3\xA9", "e\xCC\x81", "a\xCC\x81\xCC\xA3",
             "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", "\r\n", "\xE0\xA4\x95\xE0\xA4\xBF", family,
             "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xE2\x9D\xA4\xEF\xB8\x8F", france,
             "\xF0\x9F\x8F\xB3\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x8C\x88"}) {
        SCOPED_TRACE(single);
        EXPECT_EQ(graphemes::count(single), 1u);
        notice.title = repeat(single, 121);
        notice.body = repeat(single, 601);
        EXPECT_EQ(notice.clampedTitle(), repeat(single, 120));
        EXPECT_EQ(notice.clampedBody(), repeat(single, 600));
    }
    // Regional indicators pair off from the start; a ZWJ after a letter glues nothing to it.
    EXPECT_EQ(graphemes::prefix(france + japan + france, 2), france + japan);
    EXPECT_EQ(graphemes::prefix(france + "\xF0\x9F\x87\xAF", 1), france);
    EXPECT_EQ(graphemes::count("a\xE2\x80\x8D\xF0\x9F\x8C\x88"), 2u);
}

TEST(GraphemesTest, IllFormedUtf8BecomesReplacementCharacters) {
    const std::string replacement = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"ab\xC3", "ab" + replacement},                // truncated sequence
        {"\xFF\xFE", replacement + replacement},       // bytes never in UTF-8
        {"\xC0\xAF", replacement + replacement},       // overlong
        {"\xED\xA0\x80", repeat(replacement, 3)},      // surrogate
        {"\xF4\x90\x80\x80", repeat(replacement, 4)},  // past U+10FFFF
        {"\xE2\x82x", replacement + "x"},              // cut short by ASCII
        {"\xF0\x9F\x98", replacement},                 // one maximal subpart
    };
    // Short or cut, the result is the same well-formed text.
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(graphemes::prefix(input, 600), expected);
        EXPECT_EQ(graphemes::prefix(input + repeat("z", 700), 600),
                  expected + repeat("z", 600 - graphemes::count(expected)));
    }
}

TEST(SafeUrlTest, OnlyHttpsLinksToTheMakersHostsOpen) {
    AppInfo::Values values;
    values.webDomain = "noctave.app";
    values.configURL = "https://Config.Noctave-CDN.net/v1/config.json";
    AppInfo::Override appInfo(values);
    const auto safe = [](const std::string& url) {
        return RemoteConfig::Notice{"id", "t", "b", url}.safeURL();
    };
    for (const std::string url :
         {"https://noctave.app/news?id=4#top", "https://www.noctave.app", "https://NOCTAVE.App/x",
          "https://config.noctave-cdn.net/notes/1", "https://noctave.app:8443/x"}) {
        EXPECT_EQ(safe(url), url);
    }
    EXPECT_FALSE((RemoteConfig::Notice{"id", "t", "b", std::nullopt}.safeURL()));
    const auto rejects = [&](std::initializer_list<std::string> urls) {
        for (const auto& url : urls) {
            EXPECT_FALSE(safe(url)) << url;
        }
    };
    // Credentials and look-alike hosts.
    rejects({"https://noctave.app@evil.example/", "https://user:secret@noctave.app/",
             "https://a@b@noctave.app/", "https://evil.example\\@noctave.app/",
             "https://evil.example#@noctave.app", "https://evil.example?@noctave.app",
             "https://evil.example/noctave.app", "https://noctave.app.evil.example/",
             "https://sub.noctave.app/", "https://noctave.app./", "https://www.noctave.app./",
             "https://noctave.app:443.evil.example/", "https://%6Eoctave.app/",
             "https://n\u00F6ctave.app/", "https://xn--nctave-fya.app/"});
    // Other schemes and anything a lenient parser might read differently.
    rejects({"", "http://noctave.app/", "HTTPS://noctave.app/", "javascript:alert(1)",
             "https:noctave.app/x", "//noctave.app/x", "https:///noctave.app",
             "https://noctave.app:99999/", "https://noctave.app:8o/", "https://noctave.app /x",
             "https://noctave.app/\x01", "https://noctave.app/%4", "https://[::1]/"});
}

}  // namespace
}  // namespace noctave
