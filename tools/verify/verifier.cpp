#include "verifier.hpp"

#include "crypto.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

namespace tolvane::verify {

namespace {

using Json = nlohmann::json;

constexpr std::string_view genesis = "genesis";
constexpr std::array<std::string_view, 5> stat_keys = {"typed", "deleted", "pasted", "pastes", "pauses"};
constexpr std::array<std::string_view, 8> origins = {
    "appunti_personali", "documento_precedente", "citazione",     "fonte_esterna",
    "ai_bozza",          "ai_correzione",        "ai_traduzione", "ai_riscrittura"};
constexpr std::array<std::string_view, 5> operation_types = {"replace_all", "snapshot_restore", "cloud_apply",
                                                             "undo_transformation", "redo_transformation"};
constexpr std::array<std::string_view, 4> operation_sources = {"typed_command", "clipboard_command",
                                                               "local_snapshot", "cloud_sync"};
// The largest integer a JavaScript number holds exactly.
constexpr double max_safe_integer = 9007199254740991.0;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

bool is_hex64(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Reads members with their types, recording a problem for each one that is missing or wrong.
class Reader {
public:
    explicit Reader(std::vector<Problem>& problems) : problems_(problems) {}

    void add(std::string where, std::string problem) {
        problems_.push_back({std::move(where), std::move(problem)});
    }

    const Json* member(const Json& object, std::string_view path, std::string_view key) {
        const auto it = object.find(key);
        if (it == object.end()) {
            add(fmt::format("{}.{}", path, key), "missing");
            return nullptr;
        }
        return &*it;
    }

    const Json* object(const Json& parent, std::string_view path, std::string_view key) {
        const Json* value = member(parent, path, key);
        if (value && !value->is_object()) {
            add(fmt::format("{}.{}", path, key), "must be an object");
            return nullptr;
        }
        return value;
    }

    const Json* array(const Json& parent, std::string_view path, std::string_view key) {
        const Json* value = member(parent, path, key);
        if (value && !value->is_array()) {
            add(fmt::format("{}.{}", path, key), "must be a list");
            return nullptr;
        }
        return value;
    }

    std::optional<std::string> string(const Json& parent, std::string_view path, std::string_view key) {
        const Json* value = member(parent, path, key);
        if (!value) {
            return std::nullopt;
        }
        if (!value->is_string()) {
            add(fmt::format("{}.{}", path, key), "must be a string");
            return std::nullopt;
        }
        return value->get<std::string>();
    }

    std::optional<std::string> hash(const Json& parent, std::string_view path, std::string_view key) {
        auto value = string(parent, path, key);
        if (value && !is_hex64(*value)) {
            add(fmt::format("{}.{}", path, key), "must be 64 lower-case hexadecimal digits");
            return std::nullopt;
        }
        return value;
    }

    // A whole non-negative number, as the counts of the proof are.
    std::optional<std::int64_t> count(const Json& parent, std::string_view path, std::string_view key) {
        const Json* value = member(parent, path, key);
        if (!value) {
            return std::nullopt;
        }
        if (!value->is_number()) {
            add(fmt::format("{}.{}", path, key), "must be a number");
            return std::nullopt;
        }
        const double d = value->get<double>();
        if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d > max_safe_integer) {
            add(fmt::format("{}.{}", path, key), "must be a whole non-negative number");
            return std::nullopt;
        }
        return static_cast<std::int64_t>(d);
    }

private:
    std::vector<Problem>& problems_;
};

struct Stats {
    std::array<std::int64_t, 5> values{};
};

std::optional<Stats> read_stats(Reader& r, const Json& parent, std::string_view path) {
    const Json* stats = r.object(parent, path, "stats");
    if (!stats) {
        return std::nullopt;
    }
    const auto stats_path = fmt::format("{}.stats", path);
    Stats out;
    bool ok = true;
    for (std::size_t i = 0; i < stat_keys.size(); ++i) {
        const auto v = r.count(*stats, stats_path, stat_keys[i]);
        ok = ok && v.has_value();
        out.values[i] = v.value_or(0);
    }
    if (!ok) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> hash_of(const Json& record) {
    const auto text = stable_json(record);
    if (!text) {
        return std::nullopt;
    }
    return crypto::sha256_hex(*text);
}

struct Device {
    std::string key_id;
    crypto::Bytes public_key;
    std::optional<crypto::Ed25519Verifier> verifier; // loaded once for every checkpoint
    bool usable = false;
};

// A public key with the id that names it; the id must be the first 16 bytes of the key's SHA-256.
Device load_key(Reader& r, std::string_view path, const std::optional<std::string>& key_id,
                const std::optional<std::string>& public_key) {
    Device device;
    if (!public_key) {
        return device;
    }
    const auto decoded = crypto::base64_decode(*public_key);
    if (!decoded || decoded->size() != 32) {
        r.add(fmt::format("{}.publicKey", path), "is not the Base64 text of a 32-byte Ed25519 public key");
        return device;
    }
    device.public_key = *decoded;
    device.verifier = crypto::Ed25519Verifier::from_public_key(device.public_key);
    if (!device.verifier) {
        r.add(fmt::format("{}.publicKey", path), "is not an Ed25519 public key");
        return device;
    }
    device.usable = true;
    if (key_id) {
        device.key_id = *key_id;
        const auto digest = crypto::sha256(device.public_key);
        const auto expected = crypto::to_hex(crypto::ByteView(digest).first(16));
        if (*key_id != expected) {
            r.add(fmt::format("{}.keyId", path),
                  fmt::format("does not belong to the public key (expected {})", expected));
            device.usable = false;
        }
    }
    return device;
}

Device check_device(Reader& r, const Json& root, Verdict& verdict) {
    const Json* object = r.object(root, "$", "device");
    if (!object) {
        return {};
    }
    const auto key_id = r.string(*object, "$.device", "keyId");
    const auto public_key = r.string(*object, "$.device", "publicKey");
    for (const auto key : {"name", "platform", "trustLevel"}) {
        r.string(*object, "$.device", key);
    }
    Device device = load_key(r, "$.device", key_id, public_key);
    if (key_id && device.verifier) {
        verdict.key_id = *key_id;
        // As before version 4: a key id that does not belong leaves the key usable, so the
        // signatures are still checked (and the file is invalid anyway).
        device.usable = device.verifier.has_value();
    }
    return device;
}

// The keys a version-4 file carries (`deviceKeys`), by key id; each link names the key that signed
// it. Nothing when the member is absent.
struct Keys {
    bool per_link = false; // the file carries `deviceKeys`
    std::map<std::string, Device> listed;
};

Keys check_device_keys(Reader& r, const Json& root) {
    Keys keys;
    const auto it = root.find("deviceKeys");
    if (it == root.end()) {
        return keys;
    }
    keys.per_link = true;
    if (!it->is_array()) {
        r.add("$.deviceKeys", "must be a list");
        return keys;
    }
    for (std::size_t i = 0; i < it->size(); ++i) {
        const auto path = fmt::format("$.deviceKeys[{}]", i);
        const Json& entry = (*it)[i];
        if (!entry.is_object()) {
            r.add(path, "must be an object");
            continue;
        }
        const auto key_id = r.string(entry, path, "keyId");
        const auto public_key = r.string(entry, path, "publicKey");
        Device key = load_key(r, path, key_id, public_key);
        if (!key_id || !key.usable) {
            continue;
        }
        if (keys.listed.contains(*key_id)) {
            r.add(path + ".keyId", "repeats an earlier key");
            continue;
        }
        keys.listed.emplace(*key_id, std::move(key));
    }
    return keys;
}

struct Session {
    std::string id;
    Stats stats;
    std::int64_t active_seconds = 0;
};

std::map<std::string, Session> check_sessions(Reader& r, const Json& root, Verdict& verdict, Stats& sums,
                                              std::int64_t& active_sum, bool& complete) {
    std::map<std::string, Session> sessions;
    complete = false;
    const Json* list = r.array(root, "$", "sessions");
    if (!list) {
        return sessions;
    }
    complete = true;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto path = fmt::format("$.sessions[{}]", i);
        const Json& entry = (*list)[i];
        if (!entry.is_object()) {
            r.add(path, "must be an object");
            complete = false;
            continue;
        }
        const auto id = r.string(entry, path, "id");
        r.string(entry, path, "startedAt");
        // null: the session's end was never recorded (the app was closed or stopped); an export
        // does not invent one.
        if (const Json* ended = r.member(entry, path, "endedAt");
            ended && !ended->is_null() && !ended->is_string()) {
            r.add(path + ".endedAt", "must be a string or null");
        }
        const auto active = r.count(entry, path, "activeSeconds");
        const auto stats = read_stats(r, entry, path);
        if (!id || !active || !stats) {
            complete = false;
            continue;
        }
        if (sessions.contains(*id)) {
            r.add(path + ".id", "repeats an earlier session's id");
            continue;
        }
        sessions[*id] = Session{*id, *stats, *active};
        for (std::size_t k = 0; k < stat_keys.size(); ++k) {
            sums.values[k] += stats->values[k];
        }
        active_sum += *active;
    }
    verdict.sessions = list->size();
    return sessions;
}

struct Operation {
    std::string hash;
    std::int64_t pasted_characters = 0; // inserted characters of a replace-all whose replacement was pasted
};

std::vector<Operation> check_operations(Reader& r, const Json& root, const std::string& document_id,
                                        const std::map<std::string, Session>& sessions,
                                        bool sessions_complete, Verdict& verdict) {
    std::vector<Operation> operations;
    const auto it = root.find("operations");
    if (it == root.end()) {
        return operations;
    }
    if (!it->is_array()) {
        r.add("$.operations", "must be a list");
        return operations;
    }
    if (it->empty()) {
        r.add("$.operations", "is present but empty (it is left out when there is no operation)");
    }
    std::string previous(genesis);
    for (std::size_t i = 0; i < it->size(); ++i) {
        const auto path = fmt::format("$.operations[{}]", i);
        const Json& entry = (*it)[i];
        if (!entry.is_object()) {
            r.add(path, "must be an object");
            operations.push_back({});
            continue;
        }
        const auto session_id = r.string(entry, path, "sessionId");
        const auto sequence = r.count(entry, path, "sequence");
        const auto created_at = r.string(entry, path, "createdAt");
        const auto previous_hash = r.string(entry, path, "previousHash");
        const auto hash = r.hash(entry, path, "hash");
        const auto type = r.string(entry, path, "type");
        const auto source = r.string(entry, path, "source");
        const auto before_hash = r.hash(entry, path, "beforeContentHash");
        const auto after_hash = r.hash(entry, path, "afterContentHash");
        const auto before_count = r.count(entry, path, "beforeCharacterCount");
        const auto after_count = r.count(entry, path, "afterCharacterCount");
        const auto inserted = r.count(entry, path, "insertedCharacters");
        const auto deleted = r.count(entry, path, "deletedCharacters");
        const Json* metadata = r.object(entry, path, "metadata");
        r.string(entry, path, "id");
        operations.push_back(
            {hash.value_or(""), source == "clipboard_command" && inserted ? *inserted : std::int64_t{0}});

        if (sequence && *sequence != static_cast<std::int64_t>(i + 1)) {
            r.add(path + ".sequence",
                  fmt::format("is {} where {} follows (a gap, a repeat or a reordering)", *sequence, i + 1));
        }
        if (previous_hash && *previous_hash != previous) {
            r.add(path + ".previousHash", "does not link to the entry before it");
        }
        if (type && !one_of(operation_types, *type)) {
            r.add(path + ".type", fmt::format("\"{}\" is not an operation type", *type));
        }
        if (source && !one_of(operation_sources, *source)) {
            r.add(path + ".source", fmt::format("\"{}\" is not an operation source", *source));
        }
        if (session_id && sessions_complete && !sessions.contains(*session_id)) {
            r.add(path + ".sessionId", "names no listed session");
        }
        if (session_id && sequence && created_at && previous_hash && hash && type && source && before_hash &&
            after_hash && before_count && after_count && inserted && deleted && metadata) {
            const Json record = {{"version", 1},
                                 {"documentId", document_id},
                                 {"sessionId", *session_id},
                                 {"sequence", *sequence},
                                 {"createdAt", *created_at},
                                 {"previousHash", *previous_hash},
                                 {"type", *type},
                                 {"source", *source},
                                 {"beforeContentHash", *before_hash},
                                 {"afterContentHash", *after_hash},
                                 {"beforeCharacterCount", *before_count},
                                 {"afterCharacterCount", *after_count},
                                 {"insertedCharacters", *inserted},
                                 {"deletedCharacters", *deleted},
                                 {"metadata", *metadata}};
            const auto recomputed = hash_of(record);
            if (!recomputed) {
                r.add(path + ".metadata", "holds a value no proof could contain");
            } else if (*recomputed != *hash) {
                r.add(path + ".hash", "does not match the entry's fields (the entry was changed)");
            }
        }
        previous = hash.value_or(previous_hash.value_or(""));
    }
    verdict.operations = it->size();
    return operations;
}

// What the declarations add up to; `complete` when every entry could be counted.
struct Declared {
    std::int64_t count = 0;
    std::int64_t characters = 0;
    bool complete = false;
};

Declared check_disclosures(Reader& r, const Json& root, const std::map<std::string, Session>& sessions,
                           bool sessions_complete, Verdict& verdict) {
    Declared declared;
    const Json* list = r.array(root, "$", "disclosures");
    if (!list) {
        return declared;
    }
    declared.complete = true;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto path = fmt::format("$.disclosures[{}]", i);
        const Json& entry = (*list)[i];
        if (!entry.is_object()) {
            r.add(path, "must be an object");
            declared.complete = false;
            continue;
        }
        const auto id = r.string(entry, path, "id");
        const auto session_id = r.string(entry, path, "sessionId");
        const auto characters = r.count(entry, path, "characterCount");
        ++declared.count;
        declared.characters += characters.value_or(0);
        declared.complete = declared.complete && characters.has_value();
        r.hash(entry, path, "payloadHash");
        r.string(entry, path, "createdAt");
        if (id && !ids.insert(*id).second) {
            r.add(path + ".id", "repeats an earlier disclosure's id");
        }
        const Json* origin = r.member(entry, path, "origin");
        if (origin && origin->is_null()) {
            r.add(path + ".origin", "the paste was never declared");
        } else if (origin && (!origin->is_string() || !one_of(origins, origin->get<std::string>()))) {
            r.add(path + ".origin", "is not one of the eight declarable origins");
        }
        if (session_id && sessions_complete && !sessions.contains(*session_id)) {
            r.add(path + ".sessionId", "names no listed session");
        }
    }
    verdict.disclosures = list->size();
    return declared;
}

// Numbers as short ranges: 1, 2, 3, 5 → "1–3, 5".
std::string number_ranges(std::vector<std::int64_t> numbers) {
    std::sort(numbers.begin(), numbers.end());
    std::string out;
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) {
            ++j;
        }
        out += fmt::format("{}{}", out.empty() ? "" : ", ",
                           i == j ? fmt::format("{}", numbers[i])
                                  : fmt::format("{}–{}", numbers[i], numbers[j]));
        i = j + 1;
    }
    return out;
}

struct ChainEnd {
    std::optional<std::size_t> operation_head; // index of the ledger entry the last link signed
    std::optional<std::string> hash;
    std::optional<std::string> content_hash;
    std::optional<std::int64_t> character_count;
    std::optional<Stats> stats;
    std::optional<std::int64_t> active_seconds;
    // An export's link (version 3) signs digests of the declarations and sessions listed, and from
    // version 4 the digest of the title and the export time.
    std::optional<std::string> declarations_digest;
    std::optional<std::string> sessions_digest;
    std::optional<std::string> title_digest;
    std::optional<std::string> exported_at;
    std::optional<std::string> named_key; // the key the last link names (version 4)
    // Whether any link carries what only version 3 (the statement digests) or version 4 (the
    // title digest, the export time) signs.
    bool version_3_members = false;
    bool version_4_members = false;
};

// One checkpoint as read on its own: its members, what is wrong with them, and whether its hash
// matches its fields and its signature the device key. Links are read side by side on all cores;
// the checks between neighbours come after, in chain order.
struct Link {
    bool is_object = false;
    std::vector<Problem> read_problems; // missing members, wrong types and forms
    std::optional<std::int64_t> sequence;
    std::optional<std::string> previous_hash;
    std::optional<std::string> hash;
    std::optional<std::string> content_hash;
    std::optional<std::int64_t> character_count;
    std::optional<Stats> stats;
    std::optional<std::int64_t> active;
    std::optional<std::string> head;
    std::optional<std::string> declarations_digest;
    std::optional<std::string> sessions_digest;
    std::optional<std::string> title_digest;
    std::optional<std::string> exported_at;
    std::optional<std::string> named_key; // the key the link names (version 4)
    bool head_ok = true;
    // Reported after the checks against the neighbours: a hash that does not match the fields, a
    // signature that is not Base64 of 64 bytes, a stored key id that is not a string.
    std::vector<Problem> own_problems;
    enum class Signature : std::uint8_t { unchecked, valid, invalid } signature = Signature::unchecked;
    // The key whose signature verified.
    std::string signer;
    // The key the link names when the file does not carry it: its signature cannot be checked.
    std::optional<std::string> unknown_key;
};

// An optional member: read with `read` when present.
template <typename Read>
std::optional<std::string> optional_member(const Json& entry, std::string_view key, bool& ok, Read read) {
    if (!entry.contains(key)) {
        return std::nullopt;
    }
    auto value = read();
    ok = ok && value.has_value();
    return value;
}

Link read_link(const Json& entry, std::size_t i, const std::string& document_id, const Device& device,
               const Keys& keys) {
    Link link;
    const auto path = fmt::format("$.checkpoints[{}]", i);
    Reader r(link.read_problems);
    if (!entry.is_object()) {
        r.add(path, "must be an object");
        return link;
    }
    link.is_object = true;
    r.string(entry, path, "id");
    link.sequence = r.count(entry, path, "sequence");
    link.previous_hash = r.string(entry, path, "previousHash");
    link.hash = r.hash(entry, path, "hash");
    link.content_hash = r.hash(entry, path, "contentHash");
    link.character_count = r.count(entry, path, "characterCount");
    link.stats = read_stats(r, entry, path);
    link.active = r.count(entry, path, "activeSeconds");
    const auto created_at = r.string(entry, path, "createdAt");
    const auto signature = r.string(entry, path, "deviceSignature");
    // Present only on some links, and hashed with the link when present: the ledger head once
    // there is a ledger, the statement digests on version-3 exports' links, and the title digest
    // and export time on version-4 exports' links.
    link.head = optional_member(entry, "operationHead", link.head_ok,
                                [&] { return r.hash(entry, path, "operationHead"); });
    link.declarations_digest = optional_member(entry, "declarationsDigest", link.head_ok,
                                               [&] { return r.hash(entry, path, "declarationsDigest"); });
    link.sessions_digest = optional_member(entry, "sessionsDigest", link.head_ok,
                                           [&] { return r.hash(entry, path, "sessionsDigest"); });
    link.title_digest = optional_member(entry, "titleDigest", link.head_ok,
                                        [&] { return r.hash(entry, path, "titleDigest"); });
    link.exported_at = optional_member(entry, "exportedAt", link.head_ok,
                                       [&] { return r.string(entry, path, "exportedAt"); });
    // From version 4 every link names the key that signed it, one of the file's `deviceKeys`.
    std::optional<std::string>& named_key = link.named_key;
    if (keys.per_link) {
        named_key = r.string(entry, path, "deviceKeyId");
    }
    if (!(link.sequence && link.previous_hash && link.hash && link.content_hash && link.character_count &&
          link.stats && link.active && created_at && link.head_ok)) {
        return link;
    }
    // The signed payload's stable JSON, written member by member in its sorted key order.
    std::string payload;
    payload.reserve(512 + document_id.size() + created_at->size());
    const auto member = [&payload](std::string_view key) {
        payload.push_back(payload.empty() ? '{' : ',');
        append_js_string(payload, key);
        payload.push_back(':');
    };
    const auto text = [&](std::string_view key, std::string_view value) {
        member(key);
        append_js_string(payload, value);
    };
    const auto optional_text = [&](std::string_view key, const std::optional<std::string>& value) {
        if (value) {
            text(key, *value);
        }
    };
    const auto number = [&](std::string_view key, std::int64_t value) {
        member(key);
        append_js_integer(payload, value);
    };
    number("activeSeconds", *link.active);
    number("characterCount", *link.character_count);
    text("contentHash", *link.content_hash);
    text("createdAt", *created_at);
    optional_text("declarationsDigest", link.declarations_digest);
    text("documentId", document_id);
    optional_text("exportedAt", link.exported_at);
    optional_text("operationHead", link.head);
    text("previousHash", *link.previous_hash);
    number("sequence", *link.sequence);
    optional_text("sessionsDigest", link.sessions_digest);
    member("stats");
    // stat_keys in their sorted order: deleted, pasted, pastes, pauses, typed.
    for (const std::size_t k : {1, 2, 3, 4, 0}) {
        payload.push_back(k == 1 ? '{' : ',');
        append_js_string(payload, stat_keys[k]);
        payload.push_back(':');
        append_js_integer(payload, link.stats->values[k]);
    }
    payload.push_back('}');
    optional_text("titleDigest", link.title_digest);
    number("version", 2);
    payload.push_back('}');
    Reader own(link.own_problems);
    if (crypto::sha256_hex(payload) != *link.hash) {
        own.add(path + ".hash", "does not match the checkpoint's fields (the checkpoint was changed)");
        return link;
    }
    // The key to check the signature with: the one the link names (version 4), or the file's
    // device key (before). A key the file does not carry is never taken for a key change: the
    // link's signature cannot be checked, and the file is invalid.
    const Device* key = nullptr;
    if (keys.per_link) {
        if (!named_key) {
            return link;
        }
        const auto found = keys.listed.find(*named_key);
        if (found == keys.listed.end()) {
            link.unknown_key = *named_key;
            return link;
        }
        key = &found->second;
    } else {
        key = &device;
    }
    if (!key->usable || !signature) {
        return link;
    }
    const auto decoded = crypto::base64_decode(*signature);
    if (!decoded || decoded->size() != 64) {
        own.add(path + ".deviceSignature", "is not the Base64 text of a 64-byte signature");
        return link;
    }
    const bool verified = key->verifier->verify(crypto::as_bytes(*link.hash), *decoded);
    link.signature = verified ? Link::Signature::valid : Link::Signature::invalid;
    link.signer = key->key_id;
    if (!verified && !keys.per_link && entry.contains("deviceKeyId")) {
        // Before version 4 the app stored the signing key's id with the link (not signed) but the
        // file carries one key: a link that names another one cannot be checked.
        if (const auto stored = own.string(entry, path, "deviceKeyId"); stored && *stored != device.key_id) {
            link.unknown_key = *stored;
        }
    }
    return link;
}

// The checkpoint list: either parsed with the rest of the file, or, for a file whose list was
// found in the text, the text of each entry, parsed one at a time where its link is read. Parsing
// entry by entry keeps one small tree per core instead of the whole chain's, whose memory (tens of
// megabytes for a long chain) costs more to map and free than the parsing itself.
struct Checkpoints {
    const Json* parsed = nullptr;
    std::vector<std::string_view> texts;

    [[nodiscard]] std::size_t size() const { return parsed ? parsed->size() : texts.size(); }
};

// Reads every link, on all cores for a long chain (most of the time goes to the signatures).
// Returns nothing when an entry's text is not JSON: the file is then read again as a whole.
std::optional<std::vector<Link>> read_links(const Checkpoints& list, const std::string& document_id,
                                            const Device& device, const Keys& keys) {
    std::vector<Link> links(list.size());
    std::atomic<bool> unparsable = false;
    const auto read_range = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end && !unparsable.load(std::memory_order_relaxed); ++i) {
            if (list.parsed) {
                links[i] = read_link((*list.parsed)[i], i, document_id, device, keys);
                continue;
            }
            const Json entry = Json::parse(list.texts[i], nullptr, false);
            if (entry.is_discarded()) {
                unparsable = true;
                return;
            }
            links[i] = read_link(entry, i, document_id, device, keys);
        }
    };
    // Starting a thread costs about as much as a few dozen verifications.
    constexpr std::size_t per_thread_minimum = 64;
    const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
    const std::size_t threads = std::min(cores, links.size() / per_thread_minimum);
    if (threads <= 1) {
        read_range(0, links.size());
    } else {
        std::vector<std::jthread> pool;
        pool.reserve(threads - 1);
        const std::size_t share = (links.size() + threads - 1) / threads;
        for (std::size_t t = 1; t < threads; ++t) {
            pool.emplace_back(read_range, std::min(links.size(), t * share),
                              std::min(links.size(), (t + 1) * share));
        }
        read_range(0, std::min(links.size(), share));
    } // joins
    if (unparsable) {
        return std::nullopt;
    }
    return links;
}

// "signed by device key …", or "signed by 2 device keys: … (checkpoints 1–5), … (6–9)", from the
// keys whose signatures verified, in the order of their first checkpoint.
std::string signed_by_text(const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& keys) {
    if (keys.empty()) {
        return {};
    }
    if (keys.size() == 1) {
        return fmt::format("signed by device key {}", keys[0].first);
    }
    std::string out = fmt::format("signed by {} device keys: ", keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const auto& [key_id, sequences] = keys[k];
        out += fmt::format("{}{} ({}{})", k == 0 ? "" : ", ", key_id,
                           k > 0                   ? ""
                           : sequences.size() == 1 ? "checkpoint "
                                                   : "checkpoints ",
                           number_ranges(sequences));
    }
    return out;
}

// `entry_texts`, when given, are the texts of the list's entries (the parsed list is then empty).
// Returns nothing when one of them is not JSON.
std::optional<ChainEnd> check_checkpoints(Reader& r, const Json& root,
                                          const std::vector<std::string_view>* entry_texts,
                                          const std::string& document_id, const Device& device,
                                          const Keys& keys, const std::vector<Operation>& operations,
                                          Verdict& verdict) {
    ChainEnd end;
    const Json* parsed = r.array(root, "$", "checkpoints");
    if (!parsed) {
        return end;
    }
    Checkpoints list;
    if (entry_texts) {
        list.texts = *entry_texts;
    } else {
        list.parsed = parsed;
    }
    if (list.size() == 0) {
        r.add("$.checkpoints", "is empty (an export always seals the proof with a checkpoint)");
    }
    std::map<std::string, std::size_t> operation_index;
    for (std::size_t j = 0; j < operations.size(); ++j) {
        if (!operations[j].hash.empty()) {
            operation_index.emplace(operations[j].hash, j);
        }
    }
    const auto read = read_links(list, document_id, device, keys);
    if (!read) {
        return std::nullopt;
    }
    const std::vector<Link>& links = *read;
    const auto report = [&](const std::vector<Problem>& problems) {
        for (const auto& problem : problems) {
            r.add(problem.where, problem.problem);
        }
    };
    std::string previous(genesis);
    std::optional<Stats> previous_stats;
    std::optional<std::int64_t> previous_active;
    std::optional<std::size_t> previous_head;
    std::vector<std::size_t> bad_signatures;
    // Links that name a key the file does not carry, named together by key.
    std::map<std::string, std::vector<std::int64_t>> unknown_keys;
    // The keys that verified, in the order of their first link.
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> signers;
    bool version_3_members = false;
    bool version_4_members = false;
    for (std::size_t i = 0; i < links.size(); ++i) {
        const Link& link = links[i];
        report(link.read_problems);
        end = {};
        if (!link.is_object) {
            continue;
        }
        const auto path = fmt::format("$.checkpoints[{}]", i);
        version_3_members = version_3_members || link.declarations_digest || link.sessions_digest;
        version_4_members = version_4_members || link.title_digest || link.exported_at;
        end.hash = link.hash;
        end.content_hash = link.content_hash;
        end.character_count = link.character_count;
        end.stats = link.stats;
        end.active_seconds = link.active;
        end.declarations_digest = link.declarations_digest;
        end.sessions_digest = link.sessions_digest;
        end.title_digest = link.title_digest;
        end.exported_at = link.exported_at;
        end.named_key = link.named_key;

        if (link.sequence && *link.sequence != static_cast<std::int64_t>(i + 1)) {
            r.add(path + ".sequence", fmt::format("is {} where {} follows (a gap, a repeat or a reordering)",
                                                  *link.sequence, i + 1));
        }
        if (link.previous_hash && *link.previous_hash != previous) {
            r.add(path + ".previousHash", i == 0 ? "the first link must start from \"genesis\""
                                                 : "does not link to the checkpoint before it");
        }
        if (link.stats && previous_stats) {
            for (std::size_t k = 0; k < stat_keys.size(); ++k) {
                if (link.stats->values[k] < previous_stats->values[k]) {
                    r.add(fmt::format("{}.stats.{}", path, stat_keys[k]),
                          "decreased along the chain (totals only grow)");
                }
            }
        }
        if (link.active && previous_active && *link.active < *previous_active) {
            r.add(path + ".activeSeconds", "decreased along the chain (totals only grow)");
        }
        if (link.head) {
            const auto found = operation_index.find(*link.head);
            if (found == operation_index.end()) {
                r.add(path + ".operationHead", "names no listed operation");
            } else {
                if (previous_head && found->second < *previous_head) {
                    r.add(path + ".operationHead", "goes back to an older operation");
                }
                previous_head = found->second;
                end.operation_head = found->second;
            }
        } else if (previous_head && link.head_ok) {
            r.add(path + ".operationHead", "is missing after an earlier link carried the ledger head");
        }
        report(link.own_problems);
        const std::int64_t sequence = link.sequence.value_or(static_cast<std::int64_t>(i + 1));
        if (link.unknown_key) {
            unknown_keys[*link.unknown_key].push_back(sequence);
        } else if (link.signature == Link::Signature::valid) {
            ++verdict.signatures_verified;
            const auto signer = std::find_if(signers.begin(), signers.end(),
                                             [&](const auto& entry) { return entry.first == link.signer; });
            if (signer == signers.end()) {
                signers.push_back({link.signer, {sequence}});
            } else {
                signer->second.push_back(sequence);
            }
        } else if (link.signature == Link::Signature::invalid) {
            bad_signatures.push_back(i);
        }
        previous = link.hash.value_or(link.previous_hash.value_or(""));
        previous_stats = link.stats ? link.stats : previous_stats;
        previous_active = link.active ? link.active : previous_active;
    }
    for (const std::size_t i : bad_signatures) {
        r.add(fmt::format("$.checkpoints[{}].deviceSignature", i),
              keys.per_link ? "is not the signature of this checkpoint by the device key it names"
                            : "is not the device key's signature of this checkpoint");
    }
    for (const auto& [key_id, sequences] : unknown_keys) {
        const bool one = sequences.size() == 1;
        r.add("$.checkpoints",
              fmt::format("checkpoint{} {} name{} a device key this file does not carry (keyId {}), so {} "
                          "signature{} cannot be checked",
                          one ? "" : "s", number_ranges(sequences), one ? "s" : "", key_id,
                          one ? "its" : "their", one ? "" : "s"));
    }
    verdict.signed_by = signed_by_text(signers);
    verdict.checkpoints = list.size();
    end.version_3_members = version_3_members;
    end.version_4_members = version_4_members;
    return end;
}

// No proof nests deeper than a few levels; the records are written and copied recursively, so an
// unbounded depth would let one file exhaust the stack.
constexpr int max_nesting = 256;

// Where the checkpoint list lies in the file text, found in the pass that measures the nesting.
struct Layout {
    bool too_deep = false;
    std::size_t list_begin = 0;          // the list's '['
    std::size_t list_end = 0;            // its ']'; 0 when the list was not found, or not for sure
    std::vector<std::size_t> separators; // the commas between its entries
};

// One pass over the text: the nesting depth (brackets inside strings do not count, as in
// json_nesting_within), and the top-level "checkpoints" list with the commas between its
// entries. Anything unusual at the top level (a member name with escapes, the list named twice,
// a value that is not a list) leaves the list not found.
Layout scan_layout(std::string_view text) {
    Layout layout;
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    bool expect_name = false;  // at the top level, after '{' or ','
    bool in_name = false;      // reading a top-level member name
    bool name_escaped = false; // that name holds an escape
    bool await_list = false;   // after the name "checkpoints", before its value
    bool in_list = false;
    bool unsure = false;
    int lists_named = 0;
    std::size_t name_begin = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
                name_escaped = name_escaped || in_name;
            } else if (c == '"') {
                in_string = false;
                if (in_name) {
                    in_name = false;
                    unsure = unsure || name_escaped;
                    if (text.substr(name_begin, i - name_begin) == "checkpoints") {
                        ++lists_named;
                        await_list = true;
                    }
                }
            }
            continue;
        }
        if (await_list && c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != ':') {
            await_list = false;
            if (c == '[' && depth == 1) {
                layout.list_begin = i;
                in_list = true;
            } else {
                unsure = true;
            }
        }
        if (c == '"') {
            in_string = true;
            if (expect_name && depth == 1) {
                in_name = true;
                name_escaped = false;
                name_begin = i + 1;
            }
            expect_name = false;
        } else if (c == '[' || c == '{') {
            if (++depth > max_nesting) {
                layout.too_deep = true;
                return layout;
            }
            expect_name = depth == 1 && c == '{';
        } else if (c == ']' || c == '}') {
            if (in_list && depth == 2) {
                in_list = false;
                layout.list_end = i;
            }
            --depth;
        } else if (c == ',') {
            if (in_list && depth == 2) {
                layout.separators.push_back(i);
            }
            expect_name = depth == 1;
        }
    }
    if (unsure || lists_named != 1 || in_list) {
        layout.list_end = 0;
    }
    return layout;
}

// The file with its checkpoint list taken out: the rest parsed, with an empty list in its place,
// and the text of each entry, to be parsed where its link is read. Nothing when the list was not
// found for sure or the rest does not parse; the file is then parsed as a whole.
struct Split {
    Json rest;
    std::vector<std::string_view> entries;
};

std::optional<Split> split_proof(std::string_view text, const Layout& layout) {
    if (layout.list_end == 0) {
        return std::nullopt;
    }
    std::string rest;
    rest.reserve(text.size() - (layout.list_end - layout.list_begin) + 2);
    rest.append(text.substr(0, layout.list_begin)).append("[]").append(text.substr(layout.list_end + 1));
    Split split{Json::parse(rest, nullptr, false), {}};
    if (!split.rest.is_object()) {
        return std::nullopt;
    }
    const auto list = split.rest.find("checkpoints");
    if (list == split.rest.end() || !list->is_array() || !list->empty()) {
        return std::nullopt;
    }
    split.entries.reserve(layout.separators.size() + 1);
    std::size_t begin = layout.list_begin + 1;
    for (const std::size_t comma : layout.separators) {
        split.entries.push_back(text.substr(begin, comma - begin));
        begin = comma + 1;
    }
    split.entries.push_back(text.substr(begin, layout.list_end - begin));
    return split;
}

// Every check after parsing. `entry_texts` as for check_checkpoints; nothing when one of them
// is not JSON.
// The note for declarations the last link's paste totals do not count, in a file whose export
// signed the declarations themselves.
std::string uncounted_declarations_note(std::int64_t count, std::int64_t pastes, std::int64_t characters,
                                        std::int64_t pasted) {
    const std::int64_t surplus = count - pastes;
    return fmt::format(
        "{} declaration{} where the last checkpoint signed {} paste{}{}: {} declared paste{} {} not counted "
        "in "
        "the writing totals (the app stopped between storing a declaration and its counters); the "
        "declarations themselves are signed by the export's checkpoint",
        count, count == 1 ? "" : "s", pastes, pastes == 1 ? "" : "s",
        characters > pasted
            ? fmt::format(", {} declared pasted characters where it signed {}", characters, pasted)
            : std::string(),
        surplus, surplus == 1 ? "" : "s", surplus == 1 ? "was" : "were");
}

// Every check after parsing. `entry_texts` as for check_checkpoints; nothing when one of them
// is not JSON.
std::optional<Verdict> verify_root(const Json& root, const std::vector<std::string_view>* entry_texts) {
    Verdict verdict;
    Reader r(verdict.problems);
    try {
        if (const auto format = r.string(root, "$", "format"); format && *format != "tolvane-local-proof") {
            r.add("$.format", fmt::format("\"{}\" is not a Tolvane local proof", *format));
        }
        std::int64_t declared_version = 0;
        if (const auto version = r.count(root, "$", "version")) {
            if (*version < 2 || *version > 4) {
                r.add("$.version",
                      fmt::format("version {} is not supported (this verifier reads versions 2 to 4)",
                                  *version));
            } else {
                declared_version = *version;
            }
        }
        const auto exported_at = r.string(root, "$", "exportedAt");

        std::string document_id;
        std::optional<std::string> content;
        std::optional<std::string> title;
        if (const Json* document = r.object(root, "$", "document")) {
            document_id = r.string(*document, "$.document", "id").value_or("");
            verdict.document_id = document_id;
            title = r.string(*document, "$.document", "title");
            verdict.document_title = title.value_or("");
            content = r.string(*document, "$.document", "content");
            r.string(*document, "$.document", "createdAt");
            r.string(*document, "$.document", "updatedAt");
        }

        const Device device = check_device(r, root, verdict);
        const Keys keys = check_device_keys(r, root);
        Stats session_sums;
        std::int64_t active_sum = 0;
        bool sessions_complete = false;
        const auto sessions = check_sessions(r, root, verdict, session_sums, active_sum, sessions_complete);
        const auto operations = check_operations(r, root, document_id, sessions, sessions_complete, verdict);
        const auto checked =
            check_checkpoints(r, root, entry_texts, document_id, device, keys, operations, verdict);
        if (!checked) {
            return std::nullopt;
        }
        const ChainEnd& end = *checked;
        const Declared declared = check_disclosures(r, root, sessions, sessions_complete, verdict);

        // The version a file says is not signed: a file that carries what only a later version
        // signs is read as that version, so a changed number cannot switch a check off.
        if (declared_version != 0) {
            std::int64_t carried = 2;
            const char* evidence = "";
            if (keys.per_link || end.version_4_members) {
                carried = 4;
                evidence = keys.per_link ? "deviceKeys" : "a checkpoint with titleDigest or exportedAt";
            } else if (end.version_3_members) {
                carried = 3;
                evidence = "a checkpoint with declarationsDigest or sessionsDigest";
            }
            if (carried > declared_version) {
                r.add("$.version",
                      fmt::format("says {}, but the file carries {}, which only version {} and later hold: "
                                  "it is checked as version {}",
                                  declared_version, evidence, carried, carried));
            }
            verdict.version = std::max(declared_version, carried);
        }
        const bool declarations_signed = verdict.version >= 3;

        if (const auto head = r.string(root, "$", "checkpointHead")) {
            const std::string expected =
                verdict.checkpoints == 0 ? std::string(genesis) : end.hash.value_or("");
            if (*head != expected) {
                r.add("$.checkpointHead", "is not the hash of the last checkpoint");
            }
        }
        // The last link seals the exported text: it must render to the text whose hash it holds.
        const auto markup_problem = content ? outside_editor_markup(*content) : std::nullopt;
        if (markup_problem) {
            r.add("$.document.content", *markup_problem);
        } else if (content && end.content_hash) {
            const std::string text = rendered_plain_text(*content);
            if (crypto::sha256_hex(text) != *end.content_hash) {
                r.add("$.document.content", "does not match the content hash of the last checkpoint");
            } else if (end.character_count &&
                       utf16_length(text) != static_cast<std::size_t>(*end.character_count)) {
                r.add("$.document.content", "does not match the character count of the last checkpoint");
            }
        }
        // Every paste was declared, and the last link signed the paste totals, so the declarations
        // must add up to them. The count is exact: each paste, in the editor or as the pasted
        // replacement of a replace-all, adds one paste and one declaration. The characters are exact
        // for editor pastes; a pasted replace-all adds its ledger entry's inserted characters to the
        // total but declares the length of the replacement text it was given, which is at most
        // that. So the declared characters lie between the signed total less the inserted
        // characters of the signed "clipboard_command" entries, and the signed total.
        // Where the export signed the declarations themselves (version 3 on), more declarations
        // than counted pastes are no forgery: the app stored a declaration and stopped before its
        // counters. That is named in a note; fewer declarations than pastes is a problem.
        if (declared.complete && end.stats) {
            const std::int64_t pastes = end.stats->values[3];
            const std::int64_t pasted = end.stats->values[2];
            const bool uncounted = declarations_signed && declared.count > pastes;
            if (uncounted) {
                verdict.notes.push_back(
                    uncounted_declarations_note(declared.count, pastes, declared.characters, pasted));
            } else if (declared.count != pastes) {
                r.add("$.disclosures",
                      fmt::format("{} declaration{} where the last checkpoint signed {} paste{}",
                                  declared.count, declared.count == 1 ? "" : "s", pastes,
                                  pastes == 1 ? "" : "s"));
            }
            std::int64_t replaced = 0;
            for (std::size_t j = 0; end.operation_head && j <= *end.operation_head; ++j) {
                replaced += operations[j].pasted_characters;
            }
            if ((declared.characters > pasted && !uncounted) || declared.characters + replaced < pasted) {
                r.add("$.disclosures",
                      fmt::format("declare {} pasted characters where the last checkpoint signed {}{}",
                                  declared.characters, pasted,
                                  replaced > 0
                                      ? fmt::format(" (up to {} of it by pasted replacements)", replaced)
                                      : std::string()));
            }
        }
        // Version 3 on: the last link is the export's, and it signed what the file lists of the
        // writer's declarations and sessions; version 4 also the title and the export time.
        // Version 2 signed none of them.
        if (verdict.version >= 3 && verdict.checkpoints > 0) {
            const auto last = fmt::format("$.checkpoints[{}]", verdict.checkpoints - 1);
            const auto check_digest = [&](const char* member, const std::optional<std::string>& signed_digest,
                                          const char* what) {
                if (!signed_digest) {
                    r.add(fmt::format("{}.{}", last, member),
                          fmt::format("is missing: the export's checkpoint signs the {}", what));
                } else if (const auto it = root.find(what);
                           it != root.end() && hash_of(*it).value_or("") != *signed_digest) {
                    r.add(fmt::format("$.{}", what),
                          fmt::format(
                              "are not the {} the export's checkpoint signed (changed, added or left out)",
                              what));
                }
            };
            check_digest("declarationsDigest", end.declarations_digest, "disclosures");
            check_digest("sessionsDigest", end.sessions_digest, "sessions");
            if (verdict.version >= 4) {
                if (!end.title_digest) {
                    r.add(last + ".titleDigest", "is missing: the export's checkpoint signs the title");
                } else if (title && crypto::sha256_hex(*title) != *end.title_digest) {
                    r.add("$.document.title", "is not the title the export's checkpoint signed");
                }
                if (!end.exported_at) {
                    r.add(last + ".exportedAt", "is missing: the export's checkpoint signs the export time");
                } else if (exported_at && *exported_at != *end.exported_at) {
                    r.add("$.exportedAt", "is not the export time the export's checkpoint signed");
                }
                if (!keys.per_link) {
                    r.add("$.deviceKeys", "missing");
                } else if (end.named_key && !device.key_id.empty() && *end.named_key != device.key_id) {
                    // The device the file names is the one that exported it: its key signed the
                    // last link.
                    r.add("$.device.keyId", "is not the key that signed the export's checkpoint");
                }
            }
        } else if (verdict.version == 2) {
            verdict.notes.emplace_back(
                "this is a version-2 proof: the declared origin of each paste and the session entries are "
                "the writer's own statement, not signed; only their totals are (inside each checkpoint)");
        }
        // Sessions only ever grow, so the listed sessions hold at least what the chain signed.
        if (sessions_complete && end.stats) {
            for (std::size_t k = 0; k < stat_keys.size(); ++k) {
                if (session_sums.values[k] < end.stats->values[k]) {
                    r.add(
                        fmt::format("$.sessions"),
                        fmt::format("their {} add up to less than the last checkpoint signed", stat_keys[k]));
                }
            }
            if (end.active_seconds && active_sum < *end.active_seconds) {
                r.add("$.sessions", "their active seconds add up to less than the last checkpoint signed");
            }
        }
        // What the file shows that no signature covers.
        verdict.unsigned_members.emplace_back("$.device.name");
        if (verdict.version < 4) {
            verdict.unsigned_members.emplace_back("$.document.title");
            verdict.unsigned_members.emplace_back("$.exportedAt");
        }
    } catch (const std::exception& error) {
        // Defensive: a reader bug must still end in a verdict, never a crash.
        r.add("$", fmt::format("could not be read: {}", error.what()));
    }
    verdict.level = !verdict.problems.empty() ? Level::invalid
                    : verdict.version >= 3    ? Level::valid
                                              : Level::unsigned_statements;
    verdict.valid = verdict.level == Level::valid;
    return verdict;
}

} // namespace

Verdict verify_local_proof(std::string_view file_text) {
    const Layout layout = scan_layout(file_text);
    if (layout.too_deep) {
        Verdict verdict;
        Reader(verdict.problems)
            .add("$", fmt::format("is nested deeper than {} levels (no proof is)", max_nesting));
        return verdict;
    }
    if (const auto split = split_proof(file_text, layout)) {
        if (auto verdict = verify_root(split->rest, &split->entries)) {
            return std::move(*verdict);
        }
    }
    const Json root = Json::parse(file_text, nullptr, false);
    Verdict verdict;
    if (root.is_discarded()) {
        Reader(verdict.problems).add("$", "the file is not valid JSON");
        return verdict;
    }
    if (!root.is_object()) {
        Reader(verdict.problems).add("$", "must be a JSON object");
        return verdict;
    }
    // Parsed as a whole, no entry is left to parse, so there is always a verdict.
    return verify_root(root, nullptr).value_or(verdict);
}

std::string_view level_word(Level level) {
    switch (level) {
    case Level::valid:
        return "VALID";
    case Level::unsigned_statements:
        return "PARTLY VERIFIED";
    case Level::invalid:
        break;
    }
    return "INVALID";
}

int exit_status(const Verdict& verdict) {
    switch (verdict.level) {
    case Level::valid:
        return 0;
    case Level::unsigned_statements:
        return 3;
    case Level::invalid:
        break;
    }
    return 1;
}

namespace {

std::string_view level_name(Level level) {
    switch (level) {
    case Level::valid:
        return "valid";
    case Level::unsigned_statements:
        return "partly-verified";
    case Level::invalid:
        break;
    }
    return "invalid";
}

} // namespace

std::string format_verdict(const Verdict& v, std::string_view file_name) {
    std::string out;
    if (v.level == Level::valid) {
        out += fmt::format("VALID: {} is an intact Tolvane local proof.\n", file_name);
    } else if (v.level == Level::unsigned_statements) {
        out += fmt::format("PARTLY VERIFIED: {} is intact, but as a version-2 proof its declared origins and "
                           "sessions are not signed.\n",
                           file_name);
    } else {
        out += fmt::format("INVALID: {} failed {} check{}.\n", file_name, v.problems.size(),
                           v.problems.size() == 1 ? "" : "s");
    }
    if (!v.document_id.empty()) {
        out += fmt::format("  document   {} \"{}\"\n", v.document_id, v.document_title);
    }
    out += fmt::format(
        "  chain      {} checkpoint{}, {} signature{} verified{}\n", v.checkpoints,
        v.checkpoints == 1 ? "" : "s", v.signatures_verified, v.signatures_verified == 1 ? "" : "s",
        v.signed_by.empty() ? fmt::format(" with device key {}", v.key_id.empty() ? "(none)" : v.key_id)
                            : fmt::format(", {}", v.signed_by));
    out += fmt::format("  records    {} session{}, {} operation{}, {} disclosure{}\n", v.sessions,
                       v.sessions == 1 ? "" : "s", v.operations, v.operations == 1 ? "" : "s", v.disclosures,
                       v.disclosures == 1 ? "" : "s");
    if (!v.unsigned_members.empty()) {
        std::string members;
        for (const auto& member : v.unsigned_members) {
            members += fmt::format("{}{}", members.empty() ? "" : ", ", member);
        }
        out +=
            fmt::format("  unsigned   {}: shown as the file says, not covered by any signature\n", members);
    }
    for (const auto& p : v.problems) {
        out += fmt::format("  problem    {}: {}\n", p.where, p.problem);
    }
    for (const auto& note : v.notes) {
        out += fmt::format("  note       {}\n", note);
    }
    return out;
}

std::string format_verdict_json(const Verdict& v, std::string_view file_name) {
    nlohmann::ordered_json out;
    out["file"] = std::string(file_name);
    out["valid"] = v.valid;
    out["level"] = std::string(level_name(v.level));
    out["documentId"] = v.document_id;
    out["keyId"] = v.key_id;
    out["checkpoints"] = v.checkpoints;
    out["signaturesVerified"] = v.signatures_verified;
    out["signedBy"] = v.signed_by;
    out["sessions"] = v.sessions;
    out["operations"] = v.operations;
    out["disclosures"] = v.disclosures;
    out["version"] = v.version;
    out["unsigned"] = v.unsigned_members;
    out["notes"] = v.notes;
    out["problems"] = nlohmann::ordered_json::array();
    for (const auto& p : v.problems) {
        out["problems"].push_back({{"where", p.where}, {"problem", p.problem}});
    }
    // Invalid UTF-8 in a file name or title must not make the report itself fail.
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace tolvane::verify
