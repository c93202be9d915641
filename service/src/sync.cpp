#include "sync.hpp"

#include "body.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <fmt/format.h>
#include <httplib.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvane::service {
namespace {

using json = nlohmann::json;

constexpr std::size_t max_changes = 100;
constexpr std::int64_t max_safe_integer = 9007199254740991; // what a JavaScript number holds exactly
constexpr std::string_view cursor_prefix = "1.";
constexpr std::array<std::string_view, 4> entity_types{"project", "folder", "document", "card"};

constexpr std::string_view schema = R"sql(
CREATE TABLE IF NOT EXISTS sync_entities (
  entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, user_id TEXT NOT NULL,
  revision INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, payload_json TEXT NOT NULL,
  updated_at TEXT NOT NULL, seq INTEGER NOT NULL,
  writer TEXT NOT NULL DEFAULT '', writer_since INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (entity_type, entity_id));
CREATE INDEX IF NOT EXISTS sync_entities_user_seq_idx ON sync_entities (user_id, seq);
)sql";

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void api_error(httplib::Response& res, int status, std::string_view code, std::string_view message) {
    reply(res, status, json{{"ok", false}, {"error", code}, {"message", message}});
}

struct StmtDeleter {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};

using Param = std::variant<std::string_view, std::int64_t>;

// One prepared statement with its parameters bound in order; a failure anywhere shows in step().
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) : db_(db) {
        sqlite3_stmt* raw = nullptr;
        ok_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) == SQLITE_OK;
        stmt_.reset(raw);
        int i = 1;
        for (const auto& p : params) {
            if (const auto* text = std::get_if<std::string_view>(&p)) {
                ok_ = ok_ && sqlite3_bind_text(raw, i++, text->data(), static_cast<int>(text->size()),
                                               SQLITE_TRANSIENT) == SQLITE_OK;
            } else {
                ok_ = ok_ && sqlite3_bind_int64(raw, i++, std::get<std::int64_t>(p)) == SQLITE_OK;
            }
        }
    }
    int step() { return ok_ ? sqlite3_step(stmt_.get()) : SQLITE_ERROR; }
    std::string text(int col) {
        const auto* p = sqlite3_column_text(stmt_.get(), col);
        return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p));
    }
    std::int64_t integer(int col) { return sqlite3_column_int64(stmt_.get(), col); }
    std::string error() const { return fmt::format("store_error: {}", sqlite3_errmsg(db_)); }

private:
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, StmtDeleter> stmt_;
    bool ok_ = false;
};

Result<void> exec(sqlite3* db, std::string_view sql, std::initializer_list<Param> params = {}) {
    Statement s(db, sql, params);
    if (s.step() != SQLITE_DONE) {
        return fail(s.error());
    }
    return {};
}

// Ids are what the app generates (UUIDs): letters, digits and hyphens, at most 64.
bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 64) {
        return false;
    }
    for (const char c : id) {
        const bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool valid_type(std::string_view type) {
    for (const auto t : entity_types) {
        if (t == type) {
            return true;
        }
    }
    return false;
}

std::optional<std::int64_t> revision_of(const json& value) {
    if (value.is_number_unsigned() || value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 0 && n <= max_safe_integer) {
            return n;
        }
    }
    return std::nullopt;
}

// Where a pull stands. A pull starts from `since` (the change counter of the last completed
// pull) and is sent in pages: `top` is the counter when its first page was made, and `key` and
// `seq` name the last change sent, in the order of the answer. A finished pull's cursor is
// "1.<top>"; a cursor in the middle of one is "1.<top>.<since>.<key>.<seq>".
struct Position {
    std::int64_t since = 0;
    std::optional<std::int64_t> top;
    std::int64_t key = -1;
    std::int64_t seq = -1;
};

// The place of a change in an answer: live records before deletions, parents before children.
constexpr std::int64_t max_order_key = 7;

std::optional<std::int64_t> counter(std::string_view text) {
    std::int64_t n = 0;
    const auto* first = text.data();
    const auto* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, n);
    if (text.empty() || text.size() > 18 || ec != std::errc() || end != last || n < 0) {
        return std::nullopt;
    }
    return n;
}

// Null or absent means "from the start".
std::optional<Position> parse_cursor(const json& body) {
    const auto it = body.find("cursor");
    if (it == body.end() || it->is_null()) {
        return Position{};
    }
    if (!it->is_string()) {
        return std::nullopt;
    }
    const auto text = it->get<std::string>();
    if (!text.starts_with(cursor_prefix) || text.size() > 100) {
        return std::nullopt;
    }
    std::vector<std::int64_t> parts;
    std::string_view rest = std::string_view(text).substr(cursor_prefix.size());
    while (true) {
        const auto dot = rest.find('.');
        const auto n = counter(rest.substr(0, dot));
        if (!n) {
            return std::nullopt;
        }
        parts.push_back(*n);
        if (dot == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dot + 1);
    }
    if (parts.size() == 1) {
        Position fresh;
        fresh.since = parts[0];
        return fresh;
    }
    if (parts.size() != 4 || parts[1] > parts[0] || parts[2] > max_order_key) {
        return std::nullopt;
    }
    return Position{.since = parts[1], .top = parts[0], .key = parts[2], .seq = parts[3]};
}

struct Change {
    std::string type, id;
    bool deleting = false;
    std::int64_t base = 0;
    json payload;
};

// A change item as sent, or the reason it is refused.
Result<Change> read_change(const json& item) {
    if (!item.is_object()) {
        return fail("invalid_change");
    }
    Change c;
    const auto type = item.find("entityType");
    const auto id = item.find("entityId");
    const auto op = item.find("operation");
    const auto base = item.find("baseRevision");
    if (type == item.end() || !type->is_string() || !valid_type(type->get<std::string>())) {
        return fail("invalid_entity_type");
    }
    if (id == item.end() || !id->is_string() || !valid_id(id->get<std::string>())) {
        return fail("invalid_entity_id");
    }
    c.type = type->get<std::string>();
    c.id = id->get<std::string>();
    const std::string operation = op != item.end() && op->is_string() ? op->get<std::string>() : "";
    if (operation != "upsert" && operation != "delete") {
        return fail("invalid_operation");
    }
    c.deleting = operation == "delete";
    const auto revision = base == item.end() ? std::nullopt : revision_of(*base);
    if (!revision) {
        return fail("invalid_base_revision");
    }
    c.base = *revision;
    const auto payload = item.find("payload");
    if (c.deleting) {
        c.payload = json::object();
    } else if (payload == item.end() || !payload->is_object()) {
        return fail("invalid_payload");
    } else {
        c.payload = *payload;
    }
    return c;
}

struct Answer {
    json applied = json::array();
    json conflicts = json::array();
    json rejected = json::array();
    json changes = json::array();
    std::string cursor;
    bool has_more = false;
};

class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) { begun_ = exec(db, "BEGIN IMMEDIATE").has_value(); }
    ~Transaction() noexcept {
        if (begun_ && !done_) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    [[nodiscard]] bool begun() const noexcept { return begun_; }
    Result<void> commit() {
        auto r = exec(db_, "COMMIT");
        done_ = r.has_value();
        return r;
    }

private:
    sqlite3* db_;
    bool begun_ = false;
    bool done_ = false;
};

json json_or_empty(const std::string& text) {
    auto parsed = json::parse(text, nullptr, false);
    return parsed.is_object() ? parsed : json::object();
}

// Applies one valid change of the account inside the request's transaction.
Result<void> apply_change(sqlite3* db, const User& user, const std::string& device, const Change& c,
                          std::int64_t& seq, Answer& answer, std::set<std::int64_t>& own_seqs) {
    Statement find(
        db,
        "SELECT user_id,revision,deleted,payload_json,writer,writer_since FROM sync_entities WHERE "
        "entity_type=?1 AND entity_id=?2",
        {c.type, c.id});
    const int rc = find.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        return fail(find.error());
    }
    const auto keyed = [&c](json item) {
        item["entityType"] = c.type;
        item["entityId"] = c.id;
        return item;
    };
    const std::string payload_text = c.payload.dump();
    const std::string now = iso_now();
    if (rc == SQLITE_DONE) {
        if (c.base != 0) {
            // The caller holds a revision of something the cloud does not have.
            answer.conflicts.push_back(keyed({{"remote", nullptr}, {"remoteRevision", 0}}));
            return {};
        }
        ++seq;
        if (auto r = exec(
                db,
                "INSERT INTO sync_entities (entity_type,entity_id,user_id,revision,deleted,payload_json,"
                "updated_at,seq,writer,writer_since) VALUES (?1,?2,?3,1,?4,?5,?6,?7,?8,1)",
                {c.type, c.id, user.id, std::int64_t{c.deleting ? 1 : 0}, payload_text, now, seq, device});
            !r) {
            return r;
        }
        own_seqs.insert(seq);
        answer.applied.push_back(keyed({{"revision", 1}}));
        return {};
    }
    if (find.text(0) != user.id) {
        answer.rejected.push_back(keyed({{"error", "entity_id_collision"}}));
        return {};
    }
    const std::int64_t revision = find.integer(1);
    const bool deleted = find.integer(2) != 0;
    const std::string stored = find.text(3);
    const std::string writer = find.text(4);
    const std::int64_t writer_since = find.integer(5);
    // Every revision after the base was written by this same device (its answers were lost on
    // the way) and the change is newer than the stored one: it already builds on them, so it is
    // not a conflict. A late request that the device gave up on carries an older change and
    // meets a conflict nobody reads, never overwriting the newer one.
    const auto updated = [](const json& payload) {
        const auto it = payload.find("updatedAt");
        return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string stored_updated = updated(json_or_empty(stored));
    const std::string change_updated = updated(c.payload);
    const bool own_line = !device.empty() && writer == device && c.base < revision &&
                          c.base + 1 >= writer_since && !c.deleting && !change_updated.empty() &&
                          change_updated > stored_updated;
    // A change the cloud already holds (its answer was lost on the way) is answered as it stands.
    if (c.base != revision && deleted == c.deleting && (c.deleting || json_or_empty(stored) == c.payload)) {
        answer.applied.push_back(keyed({{"revision", revision}}));
        return {};
    }
    if (c.base == revision || own_line) {
        ++seq;
        if (auto r =
                exec(db,
                     "UPDATE sync_entities SET revision=?1,deleted=?2,payload_json=?3,updated_at=?4,seq=?5,"
                     "writer=?6,writer_since=?7 WHERE entity_type=?8 AND entity_id=?9",
                     {revision + 1, std::int64_t{c.deleting ? 1 : 0}, payload_text, now, seq, device,
                      writer == device && !device.empty() ? writer_since : revision + 1, c.type, c.id});
            !r) {
            return r;
        }
        own_seqs.insert(seq);
        answer.applied.push_back(keyed({{"revision", revision + 1}}));
        return {};
    }
    answer.conflicts.push_back(
        keyed({{"remote", deleted ? json(nullptr) : json_or_empty(stored)}, {"remoteRevision", revision}}));
    return {};
}

// One page of the account's changes after the cursor: live records parents first, then
// deletions, each in the order they were made, until their size reaches the budget (at least
// one change, however large). Changes this request made itself are not sent back.
//
// A pull covers the changes up to `top`, the counter when its first page was made. A change
// made while it is under way moves its record past `top`: the record comes with the next pull,
// except live projects and folders, which are sent in this one when their turn has not passed,
// so that no child on a later page arrives before its parent. A record sent twice comes with
// the same or a newer revision, which the app skips or applies.
Result<void> collect_changes(sqlite3* db, const User& user, const Position& at, std::int64_t top,
                             std::size_t budget, const std::set<std::int64_t>& own, Answer& answer) {
    Statement keys(
        db,
        "SELECT id,k,seq FROM (SELECT rowid AS id,deleted*4+CASE entity_type WHEN 'project' THEN 0 WHEN "
        "'folder' THEN 1 WHEN 'document' THEN 2 ELSE 3 END AS k,seq FROM sync_entities WHERE user_id=?1 "
        "AND seq>?2) WHERE (seq<=?3 OR k<2) AND (k>?4 OR (k=?4 AND seq>?5)) ORDER BY k,seq",
        {user.id, at.since, top, at.key, at.seq});
    std::size_t bytes = 0;
    bool any = false;
    std::int64_t last_key = at.key;
    std::int64_t last_seq = at.seq;
    int rc = SQLITE_ROW;
    while ((rc = keys.step()) == SQLITE_ROW) {
        if (any && bytes >= budget) {
            answer.has_more = true;
            break;
        }
        const std::int64_t seq = keys.integer(2);
        last_key = keys.integer(1);
        last_seq = seq;
        any = true;
        if (own.contains(seq)) {
            continue;
        }
        Statement row(db,
                      "SELECT entity_type,entity_id,revision,deleted,payload_json,updated_at FROM "
                      "sync_entities WHERE rowid=?1",
                      {keys.integer(0)});
        if (row.step() != SQLITE_ROW) {
            return fail(row.error());
        }
        const bool deleted = row.integer(3) != 0;
        const std::string payload = deleted ? std::string() : row.text(4);
        bytes += payload.size() + 200;
        answer.changes.push_back(json{{"entityType", row.text(0)},
                                      {"entityId", row.text(1)},
                                      {"deleted", deleted},
                                      {"payload", deleted ? json::object() : json_or_empty(payload)},
                                      {"revision", row.integer(2)},
                                      {"updatedAt", row.text(5)}});
    }
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        return fail(keys.error());
    }
    answer.cursor = answer.has_more
                        ? fmt::format("{}{}.{}.{}.{}", cursor_prefix, top, at.since, last_key, last_seq)
                        : fmt::format("{}{}", cursor_prefix, top);
    return {};
}

Result<Answer> run_sync(sqlite3* db, const User& user, const std::string& device, const Position& at,
                        std::size_t budget, const json& items) {
    Transaction tx(db);
    if (!tx.begun()) {
        return fail("store_busy");
    }
    Statement counter_now(db, "SELECT COALESCE(MAX(seq),0) FROM sync_entities", {});
    if (counter_now.step() != SQLITE_ROW) {
        return fail(counter_now.error());
    }
    std::int64_t seq = counter_now.integer(0);
    Answer answer;
    std::set<std::pair<std::string, std::string>> seen;
    std::set<std::int64_t> own;
    for (const auto& item : items) {
        auto change = read_change(item);
        if (!change) {
            json refused{{"error", change.error()}};
            for (const char* member : {"entityType", "entityId"}) {
                const auto it = item.is_object() ? item.find(member) : item.end();
                refused[member] = item.is_object() && it != item.end() && it->is_string() ? *it : json("");
            }
            answer.rejected.push_back(std::move(refused));
            continue;
        }
        if (!seen.emplace(change->type, change->id).second) {
            answer.rejected.push_back(
                {{"entityType", change->type}, {"entityId", change->id}, {"error", "duplicate_change"}});
            continue;
        }
        if (auto r = apply_change(db, user, device, *change, seq, answer, own); !r) {
            return fail(r.error());
        }
    }
    // A pull's first page fixes its end: everything stored so far, this request's changes too.
    const std::int64_t top = at.top.value_or(std::max(seq, at.since));
    if (auto r = collect_changes(db, user, at, top, budget, own, answer); !r) {
        return fail(r.error());
    }
    if (auto r = tx.commit(); !r) {
        return fail(r.error());
    }
    return answer;
}

} // namespace

void register_sync_endpoint(httplib::Server& http, Store& store, BearerCheck bearer, std::size_t page_bytes) {
    if (auto r = store.with_connection([](sqlite3* db) {
            return sqlite3_exec(db, std::string(schema).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        });
        !r) {
        throw std::runtime_error("cannot set up the sync tables");
    }
    http.Post("/api/desktop/sync", [&store, bearer, page_bytes](const httplib::Request& req,
                                                                httplib::Response& res) {
        const auto user = bearer(req);
        if (!user) {
            return api_error(res, 401, "desktop_auth_required", "a valid bearer token is required");
        }
        const auto parsed = json_object_body(req);
        if (!parsed) {
            return api_error(res, 400, "invalid_json", "the body must be a JSON object");
        }
        const auto& body = *parsed;
        const auto device = body.find("device");
        if (device == body.end() || !device->is_object()) {
            return api_error(res, 400, "invalid_device", "device must be the device identity object");
        }
        const auto key = device->find("keyId");
        const std::string device_key =
            key != device->end() && key->is_string() ? key->get<std::string>() : "";
        const auto since = parse_cursor(body);
        if (!since) {
            return api_error(res, 400, "invalid_cursor", "cursor must be null or a cursor this service gave");
        }
        const auto changes = body.find("changes");
        const json items = changes == body.end() ? json::array() : *changes;
        if (!items.is_array()) {
            return api_error(res, 400, "invalid_changes", "changes must be an array");
        }
        if (items.size() > max_changes) {
            return api_error(res, 400, "too_many_changes", "at most 100 changes per request");
        }
        const auto answer = store.with_connection(
            [&](sqlite3* db) { return run_sync(db, *user, device_key, *since, page_bytes, items); });
        if (!answer) {
            return api_error(res, 500, "sync_store_error", "the changes could not be stored");
        }
        reply(res, 200,
              json{{"ok", true},
                   {"applied", answer->applied},
                   {"conflicts", answer->conflicts},
                   {"rejected", answer->rejected},
                   {"changes", answer->changes},
                   {"hasMore", answer->has_more},
                   {"cursor", answer->cursor}});
    });
}

} // namespace tolvane::service
