// The sync endpoint over loopback: revisions, conflicts, account boundaries, the cursor, bad input.
#include "running.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace tolvane::service {
namespace {

using json = nlohmann::json;

constexpr const char* project_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* document_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

json change(const std::string& type, const std::string& id, std::int64_t base, const json& payload,
            const std::string& operation = "upsert") {
    return {{"entityType", type},
            {"entityId", id},
            {"operation", operation},
            {"baseRevision", base},
            {"payload", payload}};
}

class Device {
public:
    Device(const Running& s, std::string token, std::string key = "device-a")
        : s_(s), token_(std::move(token)), key_(std::move(key)) {}
    json sync(const json& changes, bool keep_cursor = true) {
        auto r = s_.post_json(
            "/api/desktop/sync",
            json{{"device", {{"keyId", key_}}}, {"cursor", cursor_}, {"changes", changes}}.dump(), token_);
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        auto body = body_of(r);
        if (keep_cursor) {
            cursor_ = body["cursor"];
        }
        return body;
    }
    json cursor_ = nullptr;

private:
    const Running& s_;
    std::string token_;
    std::string key_;
};

std::set<std::string> keys(const json& object) {
    std::set<std::string> out;
    for (const auto& [k, v] : object.items()) {
        out.insert(k);
    }
    return out;
}

TEST(ServiceSync, RevisionsConflictsDeletionsAndTheCursorBetweenTwoDevicesOfOneAccount) {
    Running s;
    const std::string token = s.sign_in()["access_token"];
    Device a(s, token, "device-a");
    Device b(s, token, "device-b");
    const json project{{"name", "Novel"}, {"kind", "writing"}, {"createdAt", "t"}, {"updatedAt", "t"}};
    const json doc{{"projectId", project_id}, {"title", "One"}, {"content", "<p>a</p>"}};

    // A card before its project in the request still comes back parents first.
    auto first = a.sync(
        json::array({change("document", document_id, 0, doc), change("project", project_id, 0, project)}));
    EXPECT_EQ(keys(first),
              (std::set<std::string>{"ok", "applied", "conflicts", "rejected", "changes", "cursor"}));
    EXPECT_EQ(first["ok"], true);
    ASSERT_EQ(first["applied"].size(), 2u);
    EXPECT_EQ(first["applied"][0],
              json({{"entityType", "document"}, {"entityId", document_id}, {"revision", 1}}));
    EXPECT_TRUE(first["changes"].empty()) << "a device's own changes are not sent back to it";

    auto pulled = b.sync(json::array());
    ASSERT_EQ(pulled["changes"].size(), 2u);
    EXPECT_EQ(pulled["changes"][0]["entityType"], "project");
    const auto& d = pulled["changes"][1];
    EXPECT_EQ(keys(d), (std::set<std::string>{"entityType", "entityId", "deleted", "payload", "revision",
                                              "updatedAt"}));
    EXPECT_EQ(d["payload"], doc);
    EXPECT_EQ(d["revision"], 1);
    EXPECT_EQ(d["deleted"], false);
    EXPECT_TRUE(b.sync(json::array())["changes"].empty()) << "the cursor moves past what was sent";

    json edited = doc;
    edited["content"] = "<p>b</p>";
    EXPECT_EQ(b.sync(json::array({change("document", document_id, 1, edited)}))["applied"][0]["revision"], 2);

    // A's edit on revision 1 is stale: the cloud's side comes back, nothing is stored.
    json stale = doc;
    stale["content"] = "<p>c</p>";
    auto conflict = a.sync(json::array({change("document", document_id, 1, stale)}), false);
    ASSERT_EQ(conflict["conflicts"].size(), 1u);
    EXPECT_EQ(conflict["conflicts"][0], json({{"entityType", "document"},
                                              {"entityId", document_id},
                                              {"remote", edited},
                                              {"remoteRevision", 2}}));
    EXPECT_TRUE(conflict["applied"].empty());

    // Sending again what the cloud already holds (an answer lost on the way) is not a conflict.
    auto again = a.sync(json::array({change("document", document_id, 1, edited)}));
    EXPECT_EQ(again["applied"][0]["revision"], 2);
    EXPECT_TRUE(again["conflicts"].empty());

    auto deletion = b.sync(json::array({change("document", document_id, 2, json::object(), "delete")}));
    EXPECT_EQ(deletion["applied"][0]["revision"], 3);
    auto seen = a.sync(json::array());
    ASSERT_EQ(seen["changes"].size(), 1u);
    EXPECT_EQ(seen["changes"][0]["deleted"], true);
    EXPECT_EQ(seen["changes"][0]["revision"], 3);
    // An upsert on the revision before the deletion meets a cloud payload of null.
    auto gone = a.sync(json::array({change("document", document_id, 2, stale)}), false);
    EXPECT_EQ(gone["conflicts"][0]["remote"], nullptr);
    EXPECT_EQ(gone["conflicts"][0]["remoteRevision"], 3);

    // A device whose answers were lost sends its next edit on the revision it last knew: every
    // revision since then is its own, so the edit continues them instead of conflicting.
    const std::string card_id = "9b2d4a1e-3c5f-4e6a-8b7c-0d1e2f3a4b5c";
    const auto card = [](const char* title, const char* at) {
        return json{{"title", title}, {"updatedAt", at}};
    };
    auto v1 = a.sync(json::array({change("card", card_id, 0, card("v1", "2026-01-01T10:00:01.000Z"))}));
    EXPECT_EQ(v1["applied"][0]["revision"], 1);
    auto v2 = a.sync(json::array({change("card", card_id, 1, card("v2", "2026-01-01T10:00:02.000Z"))}));
    EXPECT_EQ(v2["applied"][0]["revision"], 2);
    // A late request the device gave up on, older than what the cloud holds, does not overwrite it.
    auto late =
        a.sync(json::array({change("card", card_id, 0, card("v0", "2026-01-01T10:00:00.500Z"))}), false);
    EXPECT_EQ(late["conflicts"][0]["remoteRevision"], 2);
    auto own = a.sync(json::array({change("card", card_id, 1, card("v3", "2026-01-01T10:00:03.000Z"))}));
    EXPECT_EQ(own["applied"][0]["revision"], 3) << own.dump();
    auto foreign = b.sync(json::array({change("card", card_id, 2, {{"title", "b"}})}));
    EXPECT_EQ(foreign["conflicts"][0]["remoteRevision"], 3);
}

TEST(ServiceSync, AnIdHeldByAnotherAccountIsRefusedAndAccountsSeeOnlyTheirOwnRecords) {
    Running s;
    const std::string token = s.sign_in()["access_token"];
    ASSERT_TRUE(s.service().add_user("other@example.test", "another password"));
    auto other = s.post_json("/auth/v1/token?grant_type=password",
                             json{{"email", "other@example.test"}, {"password", "another password"}}.dump());
    ASSERT_TRUE(other);
    Device mine(s, token);
    Device theirs(s, body_of(other)["access_token"]);
    mine.sync(json::array({change("project", project_id, 0, {{"name", "Mine"}})}));

    auto refused = theirs.sync(json::array({change("project", project_id, 0, {{"name", "Theirs"}}),
                                            change("project", project_id, 1, {}, "delete")}));
    ASSERT_EQ(refused["rejected"].size(), 2u);
    EXPECT_EQ(refused["rejected"][0],
              json({{"entityType", "project"}, {"entityId", project_id}, {"error", "entity_id_collision"}}));
    EXPECT_EQ(refused["rejected"][1]["error"], "duplicate_change");
    EXPECT_TRUE(refused["changes"].empty());
    auto still = mine.sync(json::array({change("project", project_id, 1, {{"name", "Mine 2"}})}));
    EXPECT_EQ(still["applied"][0]["revision"], 2);
}

TEST(ServiceSync, BadChangesAreRefusedOneByOneAndBadRequestsAsAWhole) {
    Running s;
    const std::string token = s.sign_in()["access_token"];
    Device d(s, token);
    struct Item {
        json item;
        std::string error;
    };
    const std::vector<Item> items{
        {change("chapter", project_id, 0, json::object()), "invalid_entity_type"},
        {change("project", "../../etc", 0, json::object()), "invalid_entity_id"},
        {change("project", std::string(65, 'a'), 0, json::object()), "invalid_entity_id"},
        {change("project", project_id, 0, json::object(), "merge"), "invalid_operation"},
        {change("project", project_id, -1, json::object()), "invalid_base_revision"},
        {change("project", project_id, 9007199254740992, json::object()), "invalid_base_revision"},
        {json{{"entityType", "project"},
              {"entityId", project_id},
              {"operation", "upsert"},
              {"baseRevision", 1.5}},
         "invalid_base_revision"},
        {change("project", project_id, 0, json::array()), "invalid_payload"},
        {json("not an object"), "invalid_change"},
    };
    json batch = json::array();
    for (const auto& i : items) {
        batch.push_back(i.item);
    }
    auto answer = d.sync(batch);
    ASSERT_EQ(answer["rejected"].size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(answer["rejected"][i]["error"], items[i].error) << items[i].item.dump();
    }
    EXPECT_TRUE(answer["applied"].empty());

    json too_many = json::array();
    for (int i = 0; i < 101; ++i) {
        too_many.push_back(change("project", fmt::format("p{}", i), 0, json::object()));
    }
    const std::vector<std::pair<json, std::string>> requests{
        {json{{"cursor", nullptr}, {"changes", json::array()}}, "invalid_device"},
        {json{{"device", json::object()}, {"cursor", "1.-4"}}, "invalid_cursor"},
        {json{{"device", json::object()}, {"cursor", 7}}, "invalid_cursor"},
        {json{{"device", json::object()}, {"cursor", "anything"}}, "invalid_cursor"},
        {json{{"device", json::object()}, {"changes", json::object()}}, "invalid_changes"},
        {json{{"device", json::object()}, {"changes", too_many}}, "too_many_changes"},
    };
    for (const auto& [body, error] : requests) {
        auto r = s.post_json("/api/desktop/sync", body.dump(), token);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << body.dump();
        EXPECT_EQ(body_of(r)["error"], error) << body.dump();
        EXPECT_EQ(body_of(r)["ok"], false);
    }
}

} // namespace
} // namespace tolvane::service
