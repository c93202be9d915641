// The sync endpoint over loopback: revisions, conflicts, account boundaries, the cursor, bad input.
#include "running.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tolvane::service {
namespace {

using json = nlohmann::json;

constexpr const char* project_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* document_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Builds one entry of a request's changes array. The base revision is the one the device last
// knew, so 0 stands for a record it believes is new.
json change(const std::string& type, const std::string& id, std::int64_t base, const json& payload,
            const std::string& operation = "upsert") {
    return {{"entityType", type},
            {"entityId", id},
            {"operation", operation},
            {"baseRevision", base},
            {"payload", payload}};
}

// One client of the service, under a given token and device key. It keeps the cursor from answer
// to request, so successive sync calls continue one another. It refers to the Running it was
// given, which must outlive it.
class Device {
public:
    Device(const Running& s, std::string token, std::string key = "device-a")
        : s_(s), token_(std::move(token)), key_(std::move(key)) {}
    // Posts the changes with the current cursor and returns the parsed answer. Refused changes
    // still come with status 200, so a caller has to look into applied, conflicts and rejected.
    json sync(const json& changes, bool keep_cursor = true) {
        auto r = s_.post_json(
            "/api/desktop/sync",
            json{{"device", {{"keyId", key_}}}, {"cursor", cursor_}, {"changes", changes}}.dump(), token_);
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        auto body = body_of(r);
        // With keep_cursor false the answer's cursor is dropped, and the next sync asks again from
        // the same point as this one.
        if (keep_cursor) {
            cursor_ = body["cursor"];
        }
        return body;
    }
    // Null until the first kept answer: a device without a cursor is sent the account's records
    // from the start.
    json cursor_ = nullptr;

private:
    const Running& s_;
    std::string token_;
    std::string key_;
};

// Collects the member names of an object. Comparing whole sets makes a test fail on an added field
// as well as on a missing one.
std::set<std::string> keys(const json& object) {
    std::set<std::string> out;
    for (const auto& [k, v] : object.items()) {
        out.insert(k);
    }
    return out;
}

// Follows one document, then one card, through successive revisions. The steps depend on each
// other: each base revision and each device's cursor come from the calls before.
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
    EXPECT_EQ(keys(first), (std::set<std::string>{"ok", "applied", "conflicts", "rejected", "changes",
                                                  "hasMore", "cursor"}));
    EXPECT_EQ(first["ok"], true);
    ASSERT_EQ(first["applied"].size(), 2u);
    // The applied list follows the request's order, so the document stands first here although its
    // project precedes it in a pull. A new record sent on base 0 gets revision 1.
    EXPECT_EQ(first["applied"][0],
              json({{"entityType", "document"}, {"entityId", document_id}, {"revision", 1}}));
    EXPECT_TRUE(first["changes"].empty()) << "a device's own changes are not sent back to it";

    // B shares the account but has no cursor yet, so it receives both records, project first.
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
    // Base 1 equals the stored revision, so the edit is accepted and becomes revision 2.
    EXPECT_EQ(b.sync(json::array({change("document", document_id, 1, edited)}))["applied"][0]["revision"], 2);

    // A's edit on revision 1 is stale: the cloud's side comes back, nothing is stored.
    json stale = doc;
    stale["content"] = "<p>c</p>";
    // The base is 1 while the cloud is at 2, and revision 2 came from B. Dropping the cursor
    // leaves A where it was before B's edit.
    auto conflict = a.sync(json::array({change("document", document_id, 1, stale)}), false);
    ASSERT_EQ(conflict["conflicts"].size(), 1u);
    EXPECT_EQ(conflict["conflicts"][0], json({{"entityType", "document"},
                                              {"entityId", document_id},
                                              {"remote", edited},
                                              {"remoteRevision", 2}}));
    EXPECT_TRUE(conflict["applied"].empty());

    // Sending again what the cloud already holds (an answer lost on the way) is not a conflict.
    auto again = a.sync(json::array({change("document", document_id, 1, edited)}));
    // The answer names the existing revision 2 rather than a new 3: an identical payload on an old
    // base counts as applied without storing another revision.
    EXPECT_EQ(again["applied"][0]["revision"], 2);
    EXPECT_TRUE(again["conflicts"].empty());

    // A deletion is a change like an edit: it needs the current base, 2, and takes the next
    // revision, 3.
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
    // The updatedAt values matter below: they separate a late request from a newer edit when both
    // carry an old base.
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
    // Base 1 is behind the cloud's 2, as in the late request, but revision 2 was written by this
    // same device and 10:00:03 is later than its 10:00:02. The edit is therefore stored as
    // revision 3.
    auto own = a.sync(json::array({change("card", card_id, 1, card("v3", "2026-01-01T10:00:03.000Z"))}));
    EXPECT_EQ(own["applied"][0]["revision"], 3) << own.dump();
    // B's base 2 is also one behind, but revision 3 belongs to device A, so the allowance for a
    // device's own revisions does not apply.
    auto foreign = b.sync(json::array({change("card", card_id, 2, {{"title", "b"}})}));
    EXPECT_EQ(foreign["conflicts"][0]["remoteRevision"], 3);
}

// What a device holds after pulling: every record at its newest revision, and whether each
// live child arrived after its project.
struct Pulled {
    // Keys look like "project:p-0003". A record sent again overwrites its entry, so the map's size
    // counts distinct records, deleted ones included.
    std::map<std::string, std::int64_t> revisions; // entity key → revision
    // Whole answers in order of arrival, kept for checks on page size, order and cursor.
    std::vector<json> pages;
    bool orphan = false; // a live child arrived before its project
};

// Sends empty syncs until hasMore is false and adds what arrives to out. Calling it again with the
// same Pulled continues the record of what the device holds. The page limit turns an endless pull
// into a test failure.
void pull_all(Device& d, Pulled& out, std::size_t max_pages = 200) {
    for (std::size_t i = 0; i < max_pages; ++i) {
        auto page = d.sync(json::array());
        out.pages.push_back(page);
        for (const auto& c : page["changes"]) {
            const std::string key =
                fmt::format("{}:{}", c["entityType"].get<std::string>(), c["entityId"].get<std::string>());
            // Payloads without a projectId, such as those of projects, give end() here and are
            // left out of the parent check.
            const auto project = c["payload"].find("projectId");
            // The check runs before the record itself is added, so the project must have come
            // earlier in this page, in an earlier page or in an earlier pull.
            if (!c["deleted"].get<bool>() && project != c["payload"].end() &&
                !out.revisions.contains(fmt::format("project:{}", project->get<std::string>()))) {
                out.orphan = true;
            }
            out.revisions[key] = c["revision"].get<std::int64_t>();
        }
        if (!page["hasMore"].get<bool>()) {
            return;
        }
    }
    ADD_FAILURE() << "the pull did not end";
}

// Pulls a mixed set of records through a small page budget, first with the data at rest and then
// with changes made between two pages.
TEST(ServiceSync, AnswersComeInPagesOfTheBudgetAndAPullLosesAndRepeatsNothing) {
    Options options;
    // The names and contents below are 900 bytes long, so a few records fill a page and the pull
    // has to span several.
    options.sync_page_bytes = 4096;
    Running s(options);
    const std::string token = s.sign_in()["access_token"];
    Device a(s, token, "device-a");
    Device b(s, token, "device-b");
    // Pads the number to four digits: id("p", 3) gives "p-0003".
    const auto id = [](const char* kind, int i) { return fmt::format("{}-{:04}", kind, i); };
    const std::string words(900, 'w');
    // Twelve projects with a document each, a large document, a card, then the first project
    // renamed (so it was stored after its children) and a document deleted.
    json batch = json::array();
    for (int i = 0; i < 12; ++i) {
        batch.push_back(change("project", id("p", i), 0, {{"name", words}}));
        batch.push_back(change("document", id("d", i), 0,
                               {{"projectId", id("p", i)}, {"title", "T"}, {"content", words}}));
    }
    // 200 KiB is 50 times the page budget, so this record cannot fit and must still be delivered.
    const std::string large(200 * 1024, 'x');
    batch.push_back(
        change("document", "large", 0, {{"projectId", id("p", 3)}, {"title", "L"}, {"content", large}}));
    batch.push_back(change("card", "c-1", 0, {{"projectId", id("p", 5)}, {"title", "C"}}));
    // The batch holds 26 changes: 12 projects, 12 documents, the large document and the card. That
    // stays below the 101 refused as too many in the last test.
    a.sync(batch);
    a.sync(json::array({change("project", id("p", 0), 1, {{"name", "renamed"}}),
                        change("document", id("d", 11), 1, json::object(), "delete")}));

    Pulled pulled;
    pull_all(b, pulled);
    ASSERT_GT(pulled.pages.size(), 3u);
    std::size_t delivered = 0;
    std::set<std::string> seen;
    // Declared outside the page loop so that the order is checked across page boundaries too.
    int last_rank = -1;
    for (const auto& page : pulled.pages) {
        ASSERT_FALSE(page["changes"].empty()) << "every page carries at least one change";
        std::size_t bytes = 0;
        std::size_t largest = 0;
        for (const auto& c : page["changes"]) {
            const auto size = c.dump().size();
            bytes += size;
            largest = std::max(largest, size);
            // The id alone is enough to spot a repeat, because no two records in this batch share
            // one, whatever their type.
            EXPECT_TRUE(seen.insert(c["entityId"].get<std::string>()).second)
                << "sent twice: " << c["entityId"];
            const std::string type = c["entityType"];
            // Live records rank 0 to 3 and a deletion adds 4, which puts it after every live one.
            // The deleted document ranks 4 + 2 = 6, behind the live card at 3.
            const int rank = (c["deleted"].get<bool>() ? 4 : 0) + (type == "project"    ? 0
                                                                   : type == "folder"   ? 1
                                                                   : type == "document" ? 2
                                                                                        : 3);
            EXPECT_GE(rank, last_rank) << "live records parents first, then deletions, across pages";
            last_rank = rank;
            ++delivered;
        }
        // The record that crosses the budget still belongs to the page, so the sum may exceed 4096
        // by up to the largest record in it.
        EXPECT_LE(bytes, 4096 + largest) << "a page stops once it reaches the budget";
        const std::string cursor = page["cursor"];
        // A cursor has exactly one dot when the pull is complete and another number of dots while
        // pages remain.
        EXPECT_EQ(std::count(cursor.begin(), cursor.end(), '.') == 1, !page["hasMore"].get<bool>()) << cursor;
    }
    // The deleted document counts once, as its deletion; its earlier live revision is not sent as
    // well.
    EXPECT_EQ(delivered, 26u);
    EXPECT_FALSE(pulled.orphan);
    EXPECT_EQ(pulled.revisions[fmt::format("project:{}", id("p", 0))], 2);
    EXPECT_EQ(pulled.revisions["document:large"], 1);
    EXPECT_EQ(pulled.revisions[fmt::format("document:{}", id("d", 11))], 2);
    auto after = b.sync(json::array());
    EXPECT_TRUE(after["changes"].empty());
    EXPECT_EQ(after["hasMore"], false);

    // Changes made while a pull is under way: a project not sent yet is renamed, a new project
    // gets a document, a sent document is edited. None is lost and no child comes before its
    // project; the new ones come at the latest with the next pull.
    Device c(s, token, "device-c");
    Pulled fresh;
    // The first page is fetched by hand, because pull_all would run to the end and leave no moment
    // for changes in the middle.
    auto first = c.sync(json::array());
    ASSERT_TRUE(first["hasMore"].get<bool>());
    fresh.pages.push_back(first);
    // Notes what the first page brought, so that pull_all recognises projects that have already
    // arrived.
    for (const auto& ch : first["changes"]) {
        fresh.revisions[fmt::format("{}:{}", ch["entityType"].get<std::string>(),
                                    ch["entityId"].get<std::string>())] = ch["revision"];
    }
    const std::string unsent = id("p", 10);
    // Guards the scenario: the rename below has to hit a project that C has not received yet.
    ASSERT_FALSE(fresh.revisions.contains("project:" + unsent));
    a.sync(json::array({change("project", unsent, 1, {{"name", "moved"}}),
                        change("project", "p-new", 0, {{"name", "new"}}),
                        change("document", "d-new", 0, {{"projectId", "p-new"}, {"title", "N"}}),
                        change("document", id("d", 0), 1,
                               {{"projectId", id("p", 0)}, {"title", "T2"}, {"content", "edited"}})}));
    // The first call finishes the pull under way; the second collects whatever was left for the
    // next one.
    pull_all(c, fresh);
    pull_all(c, fresh);
    EXPECT_FALSE(fresh.orphan);
    EXPECT_EQ(fresh.revisions["project:" + unsent], 2);
    EXPECT_EQ(fresh.revisions["document:d-new"], 1);
    EXPECT_EQ(fresh.revisions[fmt::format("document:{}", id("d", 0))], 2);
    // 26 records from the batch plus p-new and d-new. Records sent twice because they changed
    // count once.
    EXPECT_EQ(fresh.revisions.size(), 28u);

    // A cursor in the middle of a pull that this service did not give is refused.
    for (const char* bad : {"1.5.9.0.0", "1.9.5.8.0", "1.9.5.1", "1.9..1.1", "1.9.5.1.1.1"}) {
        auto r =
            s.post_json("/api/desktop/sync", json{{"device", json::object()}, {"cursor", bad}}.dump(), token);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << bad;
    }
}

TEST(ServiceSync, AnIdHeldByAnotherAccountIsRefusedAndAccountsSeeOnlyTheirOwnRecords) {
    Running s;
    const std::string token = s.sign_in()["access_token"];
    // The second account is added directly to the service, then signed in over HTTP like a real
    // client.
    ASSERT_TRUE(s.service().add_user("other@example.test", "another password"));
    auto other = s.post_json("/auth/v1/token?grant_type=password",
                             json{{"email", "other@example.test"}, {"password", "another password"}}.dump());
    ASSERT_TRUE(other);
    // Both devices use the default key "device-a", so what separates them here is the account and
    // not the device key.
    Device mine(s, token);
    Device theirs(s, body_of(other)["access_token"]);
    mine.sync(json::array({change("project", project_id, 0, {{"name", "Mine"}})}));

    // Both changes name the same id. The second is refused as a duplicate even though the first
    // was not applied.
    auto refused = theirs.sync(json::array({change("project", project_id, 0, {{"name", "Theirs"}}),
                                            change("project", project_id, 1, {}, "delete")}));
    ASSERT_EQ(refused["rejected"].size(), 2u);
    EXPECT_EQ(refused["rejected"][0],
              json({{"entityType", "project"}, {"entityId", project_id}, {"error", "entity_id_collision"}}));
    EXPECT_EQ(refused["rejected"][1]["error"], "duplicate_change");
    // This device has no cursor and would get everything its account holds, so an empty list shows
    // that the other account's project stays hidden.
    EXPECT_TRUE(refused["changes"].empty());
    // Base 1 is still current: the refused upsert and deletion neither altered the record nor
    // raised its revision.
    auto still = mine.sync(json::array({change("project", project_id, 1, {{"name", "Mine 2"}})}));
    EXPECT_EQ(still["applied"][0]["revision"], 2);
}

// Separates two levels of refusal: a bad change is listed under rejected in a 200 answer, while a
// bad request gets a 400 with a single error.
TEST(ServiceSync, BadChangesAreRefusedOneByOneAndBadRequestsAsAWhole) {
    Running s;
    const std::string token = s.sign_in()["access_token"];
    Device d(s, token);
    struct Item {
        json item;
        std::string error;
    };
    // The valid project id recurs in several items, yet each is answered with its own error and
    // not with duplicate_change. 9007199254740992 is 2^53, one past the largest integer that
    // JavaScript numbers hold safely.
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
    // The rejections come in the order of the request, which lets the loop match them to the items
    // by index.
    ASSERT_EQ(answer["rejected"].size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(answer["rejected"][i]["error"], items[i].error) << items[i].item.dump();
    }
    EXPECT_TRUE(answer["applied"].empty());

    json too_many = json::array();
    for (int i = 0; i < 101; ++i) {
        // The ids are distinct, so the refusal cannot come from duplicates.
        too_many.push_back(change("project", fmt::format("p{}", i), 0, json::object()));
    }
    // The first request lacks a device; the others pass an empty object, which is enough to get
    // past that check and reach the error under test.
    const std::vector<std::pair<json, std::string>> requests{
        {json{{"cursor", nullptr}, {"changes", json::array()}}, "invalid_device"},
        {json{{"device", json::object()}, {"cursor", "1.-4"}}, "invalid_cursor"},
        {json{{"device", json::object()}, {"cursor", 7}}, "invalid_cursor"},
        {json{{"device", json::object()}, {"cursor", "anything"}}, "invalid_cursor"},
        {json{{"device", json::object()}, {"changes", json::object()}}, "invalid_changes"},
        {json{{"device", json::object()}, {"changes", too_many}}, "too_many_changes"},
    };
    for (const auto& [body, error] : requests) {
        // Posted without Device, whose sync expects status 200.
        auto r = s.post_json("/api/desktop/sync", body.dump(), token);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << body.dump();
        EXPECT_EQ(body_of(r)["error"], error) << body.dump();
        EXPECT_EQ(body_of(r)["ok"], false);
    }
}

} // namespace
} // namespace tolvane::service
