// Proof certificates: POST /api/desktop/certificates issues a certificate for a local proof and
// answers with a receipt the service signs with its Ed25519 key; GET /certificates/{slug} is the
// certificate's public page.
#include "api.hpp"
#include "crypto/base64.hpp"
#include "crypto/hash.hpp"
#include "secrets.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <regex>

namespace tolvane::service {
namespace {

using json = nlohmann::json;

constexpr std::string_view receipt_version = "tolvane-desktop-certificate-receipt-v1";

constexpr std::string_view schema = R"sql(
CREATE TABLE IF NOT EXISTS certificates (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, idempotency_key TEXT NOT NULL,
  bundle_sha256 TEXT NOT NULL, public_slug TEXT NOT NULL UNIQUE, summary_json TEXT NOT NULL,
  answer_json TEXT NOT NULL, issued_at TEXT NOT NULL, UNIQUE(user_id, idempotency_key));
)sql";

// Keys the app makes are UUIDs; anything of this shape is accepted, nothing longer.
bool valid_idempotency_key(std::string_view key) {
    static const std::regex shape("[A-Za-z0-9_-]{8,128}");
    return std::regex_match(key.begin(), key.end(), shape);
}

// The part of a local proof the public page shows. The document's text is never shown.
std::optional<json> bundle_summary(const json& bundle) {
    if (!bundle.is_object() || bundle.value("format", "") != "tolvane-local-proof") {
        return std::nullopt;
    }
    const auto& document = bundle.contains("document") ? bundle["document"] : json();
    const auto& checkpoints = bundle.contains("checkpoints") ? bundle["checkpoints"] : json();
    const auto& sessions = bundle.contains("sessions") ? bundle["sessions"] : json();
    if (!document.is_object() || !document.contains("id") || !document["id"].is_string() ||
        !checkpoints.is_array() || checkpoints.empty() || !sessions.is_array()) {
        return std::nullopt;
    }
    std::int64_t active = 0;
    for (const auto& s : sessions) {
        if (s.is_object() && s.contains("activeSeconds") && s["activeSeconds"].is_number_integer()) {
            active += std::clamp<std::int64_t>(s["activeSeconds"].get<std::int64_t>(), 0, 31536000);
        }
    }
    return json{{"document_id", document["id"]},
                {"title", document.value("title", json("")).is_string() ? document.value("title", "") : ""},
                {"checkpoints", checkpoints.size()},
                {"sessions", sessions.size()},
                {"active_seconds", active}};
}

std::string key_hint(const crypto::Ed25519KeyPair& key) {
    return "tolvane-local-" + crypto::to_hex(crypto::sha256(key.public_key())).substr(0, 16);
}

// The receipt envelope: the signature covers the canonical text of the payload together with
// the signature's own metadata, so neither can be swapped.
json sign_receipt(const json& payload, const crypto::Ed25519KeyPair& key) {
    json meta{{"algorithm", "Ed25519"},
              {"canonicalization", "stable-json-v1"},
              {"signed_at", iso_now()},
              {"key_hint", key_hint(key)},
              {"payload_sha256", sha256_hex(stable_json(payload))}};
    const auto message = stable_json(json{{"payload", payload}, {"signature", meta}});
    const auto signature = key.sign(crypto::as_bytes(message));
    meta["signature"] = crypto::base64_encode(signature);
    return json{{"payload", payload}, {"signature", meta}};
}

std::string certificate_page(const json& summary, std::string_view issued_at, std::string_view id,
                             std::string_view proof_sha256, std::string_view author) {
    const auto minutes = summary.value("active_seconds", std::int64_t{0}) / 60;
    return fmt::format(R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Tolvane certificate</title>
<style>body{{font-family:sans-serif;max-width:40rem;margin:3rem auto}}dt{{font-weight:bold}}code{{word-break:break-all}}</style>
</head><body><p>Tolvane proof</p><h1>Writing process certificate</h1>
<dl><dt>Document</dt><dd>{}</dd><dt>Author</dt><dd>{}</dd><dt>Issued</dt><dd>{}</dd>
<dt>Signed checkpoints</dt><dd>{}</dd><dt>Writing sessions</dt><dd>{}</dd><dt>Active time</dt><dd>{} min</dd>
<dt>Certificate</dt><dd><code>{}</code></dd><dt>Local proof SHA-256</dt><dd><code>{}</code></dd></dl>
</body></html>
)",
                       html_escape(summary.value("title", "")), html_escape(author), html_escape(issued_at),
                       summary.value("checkpoints", 0), summary.value("sessions", 0), minutes,
                       html_escape(id), html_escape(proof_sha256));
}

} // namespace

Result<void> register_certificate_routes(httplib::Server& http, const EndpointContext& context) {
    if (auto r = context.store.setup(schema); !r) {
        return r;
    }
    http.Post("/api/desktop/certificates", [context](const httplib::Request& req, httplib::Response& res) {
        const auto user = context.bearer(req);
        if (!user) {
            return api_error(res, 401, "desktop_auth_required", "a valid bearer token is required");
        }
        const auto body = json_object_body(req);
        if (!body) {
            return api_error(res, 400, "invalid_json", "the body must be a JSON object");
        }
        const auto key = req.get_header_value("Idempotency-Key");
        if (!valid_idempotency_key(key)) {
            return api_error(res, 400, "idempotency_key_required",
                             "an Idempotency-Key header of 8-128 letters, digits, _ or - is required");
        }
        if (!body->contains("idempotencyKey") || (*body)["idempotencyKey"] != key) {
            return api_error(res, 400, "idempotency_key_mismatch",
                             "idempotencyKey must equal the Idempotency-Key header");
        }
        const auto publish =
            body->contains("publishAuthorIdentity") ? (*body)["publishAuthorIdentity"] : json(false);
        const auto bundle = body->contains("bundle") ? (*body)["bundle"] : json();
        auto summary = publish.is_boolean() ? bundle_summary(bundle) : std::nullopt;
        if (!summary) {
            return api_error(res, 422, "invalid_bundle",
                             "bundle must be a local proof with a document, sessions and checkpoints");
        }
        (*summary)["author"] = publish.get<bool>() ? user->email : "";
        const auto digest = sha256_hex(stable_json(bundle));

        const auto id = random_uuid();
        const auto slug = random_token(12);
        const auto verify_url = fmt::format("{}/certificates/{}", context.origin(), slug);
        const auto issued_at = iso_now();
        const json payload{{"version", receipt_version},   {"subject", user->id},
                           {"certificate_id", id},         {"public_slug", slug},
                           {"verify_url", verify_url},     {"document_id", (*summary)["document_id"]},
                           {"local_proof_sha256", digest}, {"publish_author_identity", publish},
                           {"issued_at", issued_at}};
        const json answer{
            {"ok", true},
            {"certificate",
             {{"id", id}, {"publicSlug", slug}, {"verifyUrl", verify_url}, {"issuedAt", issued_at}}},
            {"receipt", sign_receipt(payload, context.receipt_key)}};
        // One certificate per account and key: a repeated request gets the first answer again,
        // the same key with another proof is refused.
        auto stored =
            context.store.rows("INSERT INTO certificates(id, user_id, idempotency_key, bundle_sha256, "
                               "public_slug, summary_json, "
                               "answer_json, issued_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                               "ON CONFLICT(user_id, idempotency_key) DO NOTHING",
                               {id, user->id, key, digest, slug, summary->dump(), answer.dump(), issued_at});
        auto first = stored ? context.store.rows(
                                  "SELECT bundle_sha256, answer_json FROM certificates WHERE user_id=?1 AND "
                                  "idempotency_key=?2",
                                  {user->id, key})
                            : fail(stored.error());
        if (!first || first->empty()) {
            return api_error(res, 500, "store_failed", "the certificate could not be stored");
        }
        if ((*first)[0][0] != digest) {
            return api_error(res, 409, "idempotency_key_reused",
                             "this Idempotency-Key was used for another proof");
        }
        res.status = 200;
        res.set_content((*first)[0][1], "application/json");
    });

    http.Get(R"(/certificates/([A-Za-z0-9_-]{1,64}))", [context](const httplib::Request& req,
                                                                 httplib::Response& res) {
        res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
        const auto found = context.store.rows(
            "SELECT id, summary_json, issued_at, bundle_sha256 FROM certificates WHERE public_slug=?1",
            {req.matches[1].str()});
        if (!found || found->empty()) {
            res.status = 404;
            return res.set_content("<!doctype html><title>Not found</title><p>No such certificate.</p>",
                                   "text/html; charset=utf-8");
        }
        const auto& row = (*found)[0];
        const auto summary = json::parse(row[1], nullptr, false);
        const auto author = summary.is_object() ? summary.value("author", "") : "";
        res.set_content(certificate_page(summary.is_object() ? summary : json::object(), row[2], row[0],
                                         row[3], author.empty() ? "not disclosed" : author),
                        "text/html; charset=utf-8");
    });
    return {};
}

} // namespace tolvane::service
