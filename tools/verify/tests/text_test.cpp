// The hashed JSON form and the rendered text, checked against what the UI layer produces.
#include "text.hpp"

#include <gtest/gtest.h>

using tolvane::verify::js_number;
using tolvane::verify::js_string;
using tolvane::verify::outside_editor_markup;
using tolvane::verify::rendered_plain_text;
using tolvane::verify::stable_json;
using tolvane::verify::utf16_length;

TEST(JsNumber, WritesNumbersAsJavaScriptDoes) {
    const std::pair<double, const char*> cases[] = {
        {0, "0"},
        {-0.0, "0"},
        {1, "1"},
        {-42, "-42"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {1e21, "1e+21"},
        {1e20, "100000000000000000000"},
        {123456789012, "123456789012"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {0.000001, "0.000001"},
        {2.5e25, "2.5e+25"},
        {9007199254740993.0, "9007199254740992"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(js_number(value), text) << text;
    }
}

TEST(JsString, EscapesAsJsonStringify) {
    EXPECT_EQ(js_string("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(js_string("\b\f\n\r\t"), R"("\b\f\n\r\t")");
    EXPECT_EQ(js_string(std::string("\x01\x1f", 2)), R"("\u0001\u001f")");
    EXPECT_EQ(js_string("città 😀 \x7f /"), "\"città 😀 \x7f /\"");
    // Bytes that are not UTF-8 are kept as they are, and never hide a quote or backslash.
    EXPECT_EQ(js_string(std::string("\xff\"\xc3\\", 4)), std::string("\"\xff\\\"\xc3\\\\\"", 8));
}

TEST(StableJson, SortsKeysByUtf16CodeUnitAndDropsNothing) {
    const auto value = nlohmann::json::parse(
        R"({"b":1,"a":[true,null,"x"],"A":{"z":0,"y":1.5},"\ud83d\ude00":1,"\uff61":2})");
    // U+FF61 sorts after the surrogate pair of U+1F600 in UTF-16 order (0xD83D < 0xFF61),
    // although its UTF-8 bytes sort first.
    EXPECT_EQ(stable_json(value).value(), R"({"A":{"y":1.5,"z":0},"a":[true,null,"x"],"b":1,"😀":1,"｡":2})");
}

TEST(StableJson, WritesIntegersAsTheNumbersJavaScriptReadsThemAs) {
    const auto value = nlohmann::json::parse(
        R"({"a":9007199254740992,"b":9007199254740993,"c":-9007199254740993,"d":18446744073709551615,"e":-5,"f":0,"g":123456789012})");
    EXPECT_EQ(
        stable_json(value).value(),
        R"({"a":9007199254740992,"b":9007199254740992,"c":-9007199254740992,"d":18446744073709552000,"e":-5,"f":0,"g":123456789012})");
}

TEST(Utf16Length, CountsAstralCharactersTwice) {
    EXPECT_EQ(utf16_length(""), 0u);
    EXPECT_EQ(utf16_length("città"), 5u);
    EXPECT_EQ(utf16_length("😀"), 2u);
}

TEST(EditorMarkup, OnlyWhatTheSanitiserKeeps) {
    for (const char* kept :
         {"", "plain &amp; &lt;text&gt; >", "<p>a</p><br><div>b</div>",
          "<p style=\"text-align: center;\">c</p><div style=\"text-align: justify;\"></div>",
          "<b>b</b><strong>s</strong><i>i</i><em>e</em><u>u</u><s>s</s>",
          "<h1>1</h1><h2>2</h2><h3>3</h3><ul><li>l</li></ul><ol><li>o</li></ol>",
          "<blockquote>q</blockquote><!-- a comment, <p> inside -->"}) {
        EXPECT_EQ(outside_editor_markup(kept), std::nullopt) << kept;
    }
    for (const char* outside :
         {"<p>a<input value=\"forged\"></p>", "<img alt=\"forged\">", "<textarea>t</textarea>",
          "<span>x</span>", "<h4>x</h4>", "<P>x</P>", "<br/>", "<p title=\"forged\">x</p>",
          "<p style=\"text-align: center;\" x>", "<p style=\"color: red;\">x</p>",
          "<p style=\"text-align: center\">x</p>", "</p x>", "<style>p::after{content:'x'}</style>",
          "<p>1 < 2</p>", "<!-- open", "<!doctype html>"}) {
        EXPECT_NE(outside_editor_markup(outside), std::nullopt) << outside;
    }
}

TEST(RenderedText, MatchesTheEditorsCollapsedText) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"<p>One two</p>", "One two"},
        {"<p>One</p><p>two</p>", "One two"},
        {"<p>a<b>b</b>c</p>", "abc"},
        {"<p>a<br>b</p>", "a b"},
        {"<p><br></p><p>x</p>", "x"},
        {"<div>a<div>b</div>c</div>", "a b c"},
        {"<ul><li>one</li><li>two</li></ul>", "one two"},
        {"<h1>T</h1><blockquote>q</blockquote>", "T q"},
        {"<p>fish &amp; chips &lt;3 &gt;</p>", "fish & chips <3 >"},
        {"<p>a&nbsp; &nbsp;b</p>", "a b"},
        {"<p style=\"text-align: center;\">  spaced\n  out  </p>", "spaced out"},
        {"<p>&#128512;&#x41;</p>", "😀A"},
        {"<p>&unknown; stays</p>", "&unknown; stays"},
        {"<p>&&amp;&#65;& &amp</p>", "&&A& &amp"},
        {"<p>&#x000041;</p>", "A"},
    };
    for (const auto& [html, text] : cases) {
        EXPECT_EQ(rendered_plain_text(html), text) << html;
    }
}
