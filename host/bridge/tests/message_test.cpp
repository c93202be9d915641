/*
 * Checks the text side of the bridge: reading one JSON message into a request, writing a reply as
 * one line, and joining a long request from several messages. The parsing tests feed raw text and
 * compare the exact error strings, since callers see those. The joining tests first work on plain
 * strings by transfer id, then on parsed messages, where an end message yields the request its
 * parts carried.
 */
#include "bridge/message.hpp"
#include "bridge/parts.hpp"

#include <gtest/gtest.h>

namespace tolvane::ipc {
namespace {

// The id may be any JSON value and is handed back untouched. A missing id becomes null and missing
// arguments become an object, so handlers need not tell the cases apart.
TEST(Message, ParsesRequestsAndKeepsAnyId) {
    auto r = parse_request(R"({"id":{"n":[1]},"op":"sql:select","args":{"db":"x"}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, Json::parse(R"({"n":[1]})"));
    EXPECT_EQ(r->op, "sql:select");
    EXPECT_EQ(r->args["db"], "x");
    auto bare = parse_request(R"({"op":"device_identity"})");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->id.is_null());
    EXPECT_TRUE(bare->args.is_object());
}

TEST(Message, RefusesMalformedMessages) {
    // The last text is one byte over the limit and consists of spaces. It is not JSON either, yet
    // the size error wins, so the size is checked before parsing.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "malformed message: not JSON"},
        {"{\"op\":", "malformed message: not JSON"},
        {"[1,2]", "malformed message: expected a JSON object"},
        {"\"op\"", "malformed message: expected a JSON object"},
        {R"({"id":7})", "malformed message: \"op\" must be a string"},
        {R"({"id":7,"op":3})", "malformed message: \"op\" must be a string"},
        {R"({"id":7,"op":"x","args":[1]})", "malformed message: \"args\" must be an object"},
        {std::string(max_message_bytes + 1, ' '), "message too large: 67108865 bytes (limit 67108864)"},
    };
    for (const auto& [text, error] : cases) {
        Json id;
        auto r = parse_request(text, &id);
        ASSERT_FALSE(r) << text.substr(0, 40);
        EXPECT_EQ(r.error(), error);
    }
    // 200,000 open brackets are far beyond the 256 levels allowed and must give an error instead
    // of exhausting the stack.
    const std::string deep =
        R"({"id":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"op":"x"})";
    auto nested = parse_request(deep);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), "malformed message: nested deeper than 256 levels");
    // Brackets inside a string are not nesting: 1,000 of them pass although the limit is 256.
    const std::string in_string = R"({"op":"x","args":{"s":")" + std::string(1000, '[') + R"("}})";
    EXPECT_TRUE(parse_request(in_string));

    // The id is handed out even when the request is refused, so that the error reply can still
    // carry it.
    Json id;
    (void)parse_request(R"({"id":7,"op":3})", &id);
    EXPECT_EQ(id, 7);
}

TEST(Message, ANumericIdIsEchoedExactlyAsSent) {
    // Numbers that a double would change come back as written; other ids as compact JSON.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"id":123456789012345678901234567890,"op":"x"})", "123456789012345678901234567890"},
        {R"({"id": -98765432109876543210 , "op":"x"})", "-98765432109876543210"},
        {R"({"id":0.1000000000000000055511151231257827,"op":"x"})", "0.1000000000000000055511151231257827"},
        {R"({"id":1E2,"op":"x"})", "1E2"},
        {R"({"op":"x","args":{"id":1},"id":7})", "7"},
        {R"({"id":1,"op":"x","\u0069d":12345678901234567890123})", "12345678901234567890123"},
        {R"({"id":"a\u0062","op":"x"})", R"("ab")"},
        {R"({"id":{ "n" : [1, 2] },"op":"x"})", R"({"n":[1,2]})"},
        {R"({"op":"x"})", "null"},
    };
    for (const auto& [text, id] : cases) {
        auto r = parse_request(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(r->id_text, id) << text;
        // The id goes into the reply as raw text, because a pass through a number type could
        // change its digits.
        EXPECT_EQ(reply_line_with_id(r->id_text, Result<Json>(true)),
                  R"({"id":)" + id + R"(,"ok":true,"result":true})");
    }
    // The text form of the id is also filled in for a refused request, and the parsed form may be
    // left out.
    std::string id;
    (void)parse_request(R"({"id":123456789012345678901234567890,"op":3})", nullptr, &id);
    EXPECT_EQ(id, "123456789012345678901234567890");
}

TEST(Message, TheLeadingOpIsReadOnlyFromTheShapeThePageWrites) {
    EXPECT_EQ(leading_op(R"({"op":"sql:execute","args":{}})"), "sql:execute");
    EXPECT_EQ(leading_op(R"({"op":"bridge:end"})"), "bridge:end");
    // Each text departs from the expected shape in one way, such as a space, another first key, an
    // escape or a missing quote. No answer is given then, rather than a guess.
    for (const std::string_view text :
         {R"({ "op":"a","args":{}})", R"({"args":{},"op":"a"})", R"({"op":"","args":{}})",
          R"({"op":"a\"b","args":{}})", R"({"op":"a" ,"args":{}})", R"({"op":"a)", R"({"op":1})", ""}) {
        EXPECT_EQ(leading_op(text), std::nullopt) << text;
    }
    // An op of 65 characters is not read, even though the shape is right.
    EXPECT_EQ(leading_op(R"({"op":")" + std::string(65, 'a') + R"(","args":{}})"), std::nullopt);
}

TEST(Message, ReplyLinesAreSingleLineJson) {
    EXPECT_EQ(reply_line(3, Result<Json>(Json::array({1, 2}))), R"({"id":3,"ok":true,"result":[1,2]})");
    // The line break in the error is written as an escape, so the reply still fits on one line.
    EXPECT_EQ(reply_line(nullptr, Result<Json>(fail("a\nb"))), R"({"id":null,"ok":false,"error":"a\nb"})");
    // The byte FF is not valid UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, so the reply
    // can still be written.
    EXPECT_EQ(reply_line("x", Result<Json>(Json(std::string("\xff")))),
              "{\"id\":\"x\",\"ok\":true,\"result\":\"\xEF\xBF\xBD\"}");
}

TEST(RequestParts, JoinsPartsPerTransferAndForgetsThem) {
    RequestParts parts;
    // The parts of two transfers arrive interleaved, and the cut falls inside the op's name; parts
    // are joined as plain text and parsed only when whole.
    ASSERT_TRUE(parts.add("a", R"({"op":"sql:exe)"));
    ASSERT_TRUE(parts.add("b", "other"));
    ASSERT_TRUE(parts.add("a", R"(cute","args":{"x":"😀"}})"));
    auto whole = parts.take("a");
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, R"({"op":"sql:execute","args":{"x":"😀"}})");
    auto request = parse_request(*whole);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->op, "sql:execute");
    // Taking a transfer also removes it, so a second take finds nothing.
    EXPECT_EQ(parts.take("a").error(), "malformed message: no parts for this request");
    EXPECT_EQ(*parts.take("b"), "other");
    EXPECT_FALSE(parts.add("", "x"));
}

TEST(RequestParts, JoinsMessagesIntoTheRequestTheyCarry) {
    RequestParts parts;
    const auto message = [](const std::string& text) { return *parse_request(text); };
    auto taken = parts.join(message(R"({"op":"bridge:part","args":{"id":"t","text":"{\"op\":\"sql:se"}})"));
    ASSERT_TRUE(taken);
    // Success with an empty optional means the part was stored and the request is not complete
    // yet.
    EXPECT_FALSE(taken->has_value());
    ASSERT_TRUE(
        parts.join(message(R"({"op":"bridge:part","args":{"id":"t","text":"lect\",\"args\":{}}"}})")));
    auto whole = parts.join(message(R"({"id":9,"op":"bridge:end","args":{"id":"t"}})"));
    ASSERT_TRUE(whole && whole->has_value());
    EXPECT_EQ((*whole)->op, "sql:select");
    // The joined text has no id of its own; the request answers to the id of the end message.
    EXPECT_EQ((*whole)->id_text, "9");
    const std::vector<std::pair<std::string, std::string>> refused{
        {R"({"op":"bridge:part","args":{"text":"x"}})", "malformed message: a part needs an id"},
        {R"({"op":"bridge:part","args":{"id":"u"}})", "malformed message: a part needs its text"},
        {R"({"op":"bridge:end","args":{"id":"never"}})", "malformed message: no parts for this request"},
    };
    for (const auto& [text, error] : refused) {
        auto r = parts.join(message(text));
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), error);
    }
    // The joined text is itself an end message. Refusing it keeps transfers from being nested.
    ASSERT_TRUE(
        parts.join(message(R"({"op":"bridge:part","args":{"id":"n","text":"{\"op\":\"bridge:end\"}"}})")));
    EXPECT_EQ(parts.join(message(R"({"op":"bridge:end","args":{"id":"n"}})")).error(),
              "malformed message: a request in parts cannot be a part");
}

TEST(RequestParts, BoundsTransfersAndSize) {
    RequestParts parts;
    for (std::size_t i = 0; i < RequestParts::max_transfers; ++i) {
        ASSERT_TRUE(parts.add(std::to_string(i), "x"));
    }
    // Starting another transfer needs a free place; all 16 are taken by unfinished ones until the
    // clear below.
    EXPECT_EQ(parts.add("one more", "x").error(), "too many requests in parts (limit 16)");
    parts.clear();
    // A transfer that outgrows a message is dropped whole: nothing of it can be taken later.
    const std::string chunk(max_message_bytes / 2, 'x');
    ASSERT_TRUE(parts.add("big", chunk));
    ASSERT_TRUE(parts.add("big", chunk));
    EXPECT_FALSE(parts.add("big", "x"));
    EXPECT_FALSE(parts.take("big"));
    // The id is free again after the drop, and the new transfer holds none of the old bytes.
    ASSERT_TRUE(parts.add("big", "fresh"));
    EXPECT_EQ(*parts.take("big"), "fresh");
}

} // namespace
} // namespace tolvane::ipc
