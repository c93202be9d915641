#pragma once

// Builds signed local proofs the way the application records them, for tests and the benchmark:
// sessions with their counters, pastes with their disclosures, tracked replace-alls in the ledger,
// and checkpoints that sign the running totals. The records are hashed with the verifier's own
// stable_json; tests/fixtures/valid-proof.json, written by the UI layer, anchors that form.
#include "crypto.hpp"
#include "crypto/base64.hpp"
#include "text.hpp"

#include <array>
#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::verify::testing {

class ProofBuilder {
public:
    using Json = nlohmann::json;

    explicit ProofBuilder(std::uint8_t seed_byte = 7) { use_key(seed_byte); }

    // Signs the links that follow with another device key (a keyring reset); the built proof's
    // device is the last key used, and a version-4 proof lists every key that signed a link.
    void use_key(std::uint8_t seed_byte) {
        std::array<std::uint8_t, 32> seed{};
        seed.fill(seed_byte);
        key_.emplace(tolvane::crypto::Ed25519KeyPair::from_seed(seed).value());
        const auto& public_key = key_->public_key();
        key_id_ = key_id_of(public_key);
        if (!keys_.contains(key_id_)) {
            keys_[key_id_] = tolvane::crypto::base64_encode(public_key);
            key_order_.push_back(key_id_);
        }
    }

    [[nodiscard]] const std::string& key_id() const { return key_id_; }

    void set_content(std::string html) { content_ = std::move(html); }

    // Opens a new writing session; the counts that follow go to it.
    void start_session() {
        sessions_.push_back(Json{{"id", fmt::format("session-{}", sessions_.size() + 1)},
                                 {"startedAt", "2026-01-01T10:00:00.000Z"},
                                 {"endedAt", "2026-01-01T11:00:00.000Z"},
                                 {"activeSeconds", 60},
                                 {"stats", counts()}});
    }

    void type(std::int64_t characters) { add("typed", characters); }

    // A paste into the editor: the counters grow by its length and one disclosure records it.
    void paste(std::int64_t characters, std::string origin = "citazione") {
        add("pasted", characters);
        add("pastes", 1);
        disclose(characters, std::move(origin));
    }

    // A paste whose declaration was stored but whose counters were not (the app was killed in
    // between): one disclosure more than the signed totals count.
    void uncounted_paste(std::int64_t characters) {
        if (sessions_.empty()) {
            start_session();
        }
        disclose(characters, "citazione");
    }

    // A tracked replace-all whose replacement was pasted: the pasted count grows by the inserted
    // characters, and one disclosure records the length of the disclosed replacement text.
    void pasted_replace_all(std::int64_t inserted, std::int64_t deleted, std::int64_t disclosed) {
        operation("replace_all", "clipboard_command", inserted, deleted);
        add("pasted", inserted);
        add("pastes", 1);
        disclose(disclosed, "fonte_esterna");
    }

    // A ledger entry of the given type and source that counts nothing as pasted.
    void operation(std::string_view type, std::string_view source, std::int64_t inserted,
                   std::int64_t deleted) {
        if (sessions_.empty()) {
            start_session();
        }
        const std::string previous =
            operations_.empty() ? "genesis" : operations_.back()["hash"].get<std::string>();
        Json record = {{"version", 1},
                       {"documentId", document_id},
                       {"sessionId", sessions_.back()["id"]},
                       {"sequence", operations_.size() + 1},
                       {"createdAt", "2026-01-01T10:30:00.000Z"},
                       {"previousHash", previous},
                       {"type", type},
                       {"source", source},
                       {"beforeContentHash", crypto::sha256_hex("before")},
                       {"afterContentHash", crypto::sha256_hex("after")},
                       {"beforeCharacterCount", 100},
                       {"afterCharacterCount", 100 + inserted - deleted},
                       {"insertedCharacters", inserted},
                       {"deletedCharacters", deleted},
                       {"metadata", {{"occurrenceCount", 1}}}};
        const std::string hash = crypto::sha256_hex(stable_json(record).value());
        Json entry = record;
        entry.erase("version");
        entry.erase("documentId");
        entry["id"] = fmt::format("operation-{}", operations_.size() + 1);
        entry["hash"] = hash;
        operations_.push_back(std::move(entry));
        head_ = hash;
    }

    // An export's checkpoint, which makes the built proof a file of that version: version 3 also
    // signs digests of the declarations and sessions listed, version 4 besides the digest of the
    // title and the export time (and the file lists the device keys).
    void export_checkpoint(int version = 4) {
        version_ = version;
        checkpoint(true);
    }

    // A checkpoint of the current content and totals, signed with the device key.
    void checkpoint(bool export_statement = false) {
        const std::string text = rendered_plain_text(content_);
        const std::string previous =
            checkpoints_.empty() ? "genesis" : checkpoints_.back()["hash"].get<std::string>();
        Json payload = {{"version", 2},
                        {"documentId", document_id},
                        {"sequence", checkpoints_.size() + 1},
                        {"createdAt", "2026-01-01T10:45:00.000Z"},
                        {"previousHash", previous},
                        {"contentHash", crypto::sha256_hex(text)},
                        {"characterCount", utf16_length(text)},
                        {"stats", totals()},
                        {"activeSeconds", 60 * sessions_.size()}};
        if (head_) {
            payload["operationHead"] = *head_;
        }
        if (export_statement) {
            payload["declarationsDigest"] = crypto::sha256_hex(stable_json(disclosures_).value());
            payload["sessionsDigest"] = crypto::sha256_hex(stable_json(sessions_).value());
            if (version_ >= 4) {
                payload["titleDigest"] = crypto::sha256_hex(title_);
                payload["exportedAt"] = exported_at;
            }
        }
        const std::string hash = crypto::sha256_hex(stable_json(payload).value());
        Json entry = payload;
        entry.erase("version");
        entry.erase("documentId");
        entry["id"] = fmt::format("checkpoint-{}", checkpoints_.size() + 1);
        entry["hash"] = hash;
        entry["deviceKeyId"] = key_id_;
        entry["deviceSignature"] = tolvane::crypto::base64_encode(key_->sign(crypto::as_bytes(hash)));
        checkpoints_.push_back(std::move(entry));
    }

    [[nodiscard]] Json build() const {
        const auto& public_key = key_->public_key();
        Json proof = {
            {"format", "tolvane-local-proof"},
            {"version", version_},
            {"exportedAt", exported_at},
            {"document",
             {{"id", document_id},
              {"title", title_},
              {"content", content_},
              {"createdAt", "2026-01-01T09:00:00.000Z"},
              {"updatedAt", "2026-01-01T10:59:00.000Z"}}},
            {"sessions", sessions_},
            {"checkpoints", checkpoints_},
            {"disclosures", disclosures_},
            {"checkpointHead", checkpoints_.empty() ? Json("genesis") : checkpoints_.back()["hash"]},
            {"device",
             {{"keyId", key_id_},
              {"name", "Linux PC"},
              {"platform", "linux"},
              {"publicKey", tolvane::crypto::base64_encode(public_key)},
              {"trustLevel", "credential_manager"}}}};
        if (!operations_.empty()) {
            proof["operations"] = operations_;
        }
        if (version_ >= 4) {
            Json keys = Json::array();
            for (const auto& id : key_order_) {
                keys.push_back({{"keyId", id}, {"publicKey", keys_.at(id)}});
            }
            proof["deviceKeys"] = keys;
        }
        return proof;
    }

    static constexpr const char* document_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    static constexpr const char* title = "Built";

    // The document's title; a version-4 export signs its digest, so set it before the export.
    void set_title(std::string value) { title_ = std::move(value); }
    static constexpr const char* exported_at = "2026-01-01T11:00:00.000Z";

private:
    static std::string key_id_of(const tolvane::crypto::Ed25519PublicKey& public_key) {
        const auto digest = crypto::sha256(public_key);
        return crypto::to_hex(crypto::ByteView(digest).first(16));
    }

    static Json counts() {
        return {{"typed", 0}, {"deleted", 0}, {"pasted", 0}, {"pastes", 0}, {"pauses", 0}};
    }

    void add(const char* key, std::int64_t amount) {
        if (sessions_.empty()) {
            start_session();
        }
        auto& value = sessions_.back()["stats"][key];
        value = value.get<std::int64_t>() + amount;
    }

    Json totals() const {
        Json sum = counts();
        for (const auto& session : sessions_) {
            for (auto& [key, value] : sum.items()) {
                value = value.get<std::int64_t>() + session["stats"][key].get<std::int64_t>();
            }
        }
        return sum;
    }

    void disclose(std::int64_t characters, std::string origin) {
        disclosures_.push_back(
            {{"id", fmt::format("disclosure-{}", disclosures_.size() + 1)},
             {"sessionId", sessions_.back()["id"]},
             {"origin", std::move(origin)},
             {"characterCount", characters},
             {"payloadHash", crypto::sha256_hex(fmt::format("paste {}", disclosures_.size()))},
             {"createdAt", "2026-01-01T10:20:00.000Z"}});
    }

    std::optional<tolvane::crypto::Ed25519KeyPair> key_;
    std::string key_id_;
    std::map<std::string, std::string> keys_; // key id → Base64 public key
    std::vector<std::string> key_order_;
    std::string title_ = title;
    std::string content_ = "<p>Built text</p>";
    Json sessions_ = Json::array();
    Json checkpoints_ = Json::array();
    Json disclosures_ = Json::array();
    Json operations_ = Json::array();
    std::optional<std::string> head_;
    int version_ = 2;
};

} // namespace tolvane::verify::testing
