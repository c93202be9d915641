// Proof certificates: POST /api/desktop/certificates issues a certificate for a local proof and
// answers with a receipt the service signs with its Ed25519 key; GET /certificates/{slug} is the
// certificate's public page.
#include "api.hpp"
#include "crypto/base64.hpp"
#include "crypto/hash.hpp"
#include "secrets.hpp"
#include "verifier.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <regex>

namespace tolvane::service {
namespace {

using json = nlohmann::json;

constexpr std::string_view receipt_version = "tolvane-desktop-certificate-receipt-v1";

// UNIQUE(user_id, idempotency_key) is the conflict target the insert below names, so the two must
// change together. answer_json holds the whole first answer, receipt included, for repeated
// requests.
constexpr std::string_view schema = R"sql(
CREATE TABLE IF NOT EXISTS certificates (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, idempotency_key TEXT NOT NULL,
  bundle_sha256 TEXT NOT NULL, public_slug TEXT NOT NULL UNIQUE, summary_json TEXT NOT NULL,
  answer_json TEXT NOT NULL, issued_at TEXT NOT NULL, UNIQUE(user_id, idempotency_key));
)sql";

// Keys the app makes are UUIDs; anything of this shape is accepted, nothing longer.
bool valid_idempotency_key(std::string_view key) {
    // regex_match needs the whole key to fit, so 7 or 129 characters fail. The pattern is compiled
    // once, on the first call.
    static const std::regex shape("[A-Za-z0-9_-]{8,128}");
    return std::regex_match(key.begin(), key.end(), shape);
}

// A verified proof, or why it was refused.
struct Examined {
    // Set only when the proof was accepted, and the one member the handler tests. Otherwise error
    // and message are filled, and problems is an array even when there is nothing to list.
    std::optional<json> summary;
    std::string error, message;
    json problems = json::array();
};

Examined refused(std::string error, std::string message) {
    Examined out;
    out.error = std::move(error);
    out.message = std::move(message);
    return out;
}

// What the public page shows of a local proof: only what the proof signs, and only once the
// proof verifies as tolvane-verify checks it. The figures are those the last checkpoint signs
// (the sessions list is the writer's own statement); the title only from version 4 on, where the
// export checkpoint signs it. The document's text is never shown.
Examined examine_bundle(const json& bundle) {
    // The object test must come first because value() throws on other JSON types. It also catches
    // the null that stands for an absent bundle.
    if (!bundle.is_object() || bundle.value("format", "") != "tolvane-local-proof") {
        return refused("invalid_bundle", "bundle must be a local proof (format tolvane-local-proof)");
    }
    // The verifier gets the same canonical text that the handler later hashes, so the stored
    // digest names exactly what was verified.
    const auto verdict = verify::verify_local_proof(stable_json(bundle));
    if (!verdict.valid) {
        // The message quotes three problems and the array carries up to twenty. With 25 problems
        // the text ends in "(and 22 more)" while the array holds the first 20.
        constexpr std::size_t shown = 3;
        auto invalid = refused("invalid_proof", "the proof does not verify: ");
        for (std::size_t i = 0; i < verdict.problems.size(); ++i) {
            const auto& p = verdict.problems[i];
            if (i < shown) {
                invalid.message += fmt::format("{}{}: {}", i == 0 ? "" : "; ", p.where, p.problem);
            }
            if (i < 20) {
                invalid.problems.push_back(json{{"where", p.where}, {"problem", p.problem}});
            }
        }
        if (verdict.problems.size() > shown) {
            invalid.message += fmt::format(" (and {} more)", verdict.problems.size() - shown);
        }
        if (verdict.problems.empty()) {
            // Only partly verified (a version-2 file): its origins and sessions are the writer's
            // own statement, signed as totals only, and a certificate vouches for what is signed.
            constexpr std::string_view why =
                "origins and sessions are not signed in this format version; export the proof again";
            invalid.message += fmt::format("$.version: {}", why);
            invalid.problems.push_back(json{{"where", "$.version"}, {"problem", why}});
        }
        return invalid;
    }
    const auto checkpoints = bundle.value("checkpoints", json::array());
    // back() below needs a non-empty array; an absent member has already become an empty one
    // through the default.
    if (!checkpoints.is_array() || checkpoints.empty()) {
        return refused("invalid_bundle", "the proof has no signed checkpoint to certify");
    }
    // The verifier has checked every member read here: present, of its type, and signed.
    const auto& last = checkpoints.back();
    const auto document = bundle.value("document", json::object());
    // These names are a contract with certificate_page, which reads them back from the stored
    // summary_json. "checkpoints" holds their number, not the list.
    json summary{{"verified", true},
                 {"format_version", verdict.version},
                 {"document_id", document.value("id", "")},
                 {"device_key_id", bundle.value("device", json::object()).value("keyId", "")},
                 {"checkpoints", checkpoints.size()},
                 {"active_seconds", last.value("activeSeconds", 0)},
                 {"character_count", last.value("characterCount", 0)},
                 {"stats", last.value("stats", json::object())}};
    // The page decides by the presence of this member, not by its text, so a signed but empty
    // title still counts as signed.
    if (verdict.version >= 4) {
        summary["signed_title"] = document.value("title", "");
    }
    Examined verified;
    verified.summary = std::move(summary);
    return verified;
}

std::string key_hint(const crypto::Ed25519KeyPair& key) {
    // Sixteen hex digits are the first 8 bytes of the SHA-256 of the public key: enough to tell
    // keys apart, not a replacement for the key itself.
    return "tolvane-local-" + crypto::to_hex(crypto::sha256(key.public_key())).substr(0, 16);
}

// The receipt envelope: the signature covers the canonical text of the payload together with
// the signature's own metadata, so neither can be swapped.
json sign_receipt(const json& payload, const crypto::Ed25519KeyPair& key) {
    // Order matters: this object is signed while it has no "signature" member, which is added
    // afterwards. To check a receipt, take that member out again and rebuild the stable JSON of
    // payload and metadata; any field added here becomes part of the signed text.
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

std::int64_t count_of(const json& object, const char* name) {
    // An absent member or one that is not an integer reads as 0 instead of throwing, and find() on
    // a value that is not an object finds nothing. The page can thus be built from an incomplete
    // summary.
    const auto it = object.find(name);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string text_of(const json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string certificate_page(const json& summary, std::string_view issued_at, std::string_view id,
                             std::string_view proof_sha256, std::string_view author) {
    const auto version = count_of(summary, "format_version");
    // This is finished HTML, since one branch carries its own <em> tag, so the signed title is
    // escaped here and not later.
    const std::string title =
        summary.contains("signed_title")
            ? html_escape(text_of(summary, "signed_title"))
            : fmt::format("<em>not shown: a proof of format version {} does not sign its title</em>",
                          version);
    const auto active = count_of(summary, "active_seconds");
    const auto stats = summary.value("stats", json::object());
    // Inserts the value as it is. Callers must pass text through html_escape first; the unescaped
    // rows hold numbers or markup built here.
    const auto row = [](std::string_view label, std::string_view value) {
        return fmt::format("<dt>{}</dt><dd>{}</dd>\n", label, value);
    };
    std::string rows;
    rows += row("Document", title);
    rows += row("Document id", fmt::format("<code>{}</code>", html_escape(text_of(summary, "document_id"))));
    rows += row("Author", html_escape(author));
    rows += row("Issued", html_escape(issued_at));
    rows += row("Signed checkpoints", fmt::to_string(count_of(summary, "checkpoints")));
    // 125 seconds shows as "2 min 5 s".
    rows += row("Active time", fmt::format("{} min {} s", active / 60, active % 60));
    rows += row("Characters", fmt::to_string(count_of(summary, "character_count")));
    rows += row("Typed, deleted, pasted characters",
                fmt::format("{}, {}, {}", count_of(stats, "typed"), count_of(stats, "deleted"),
                            count_of(stats, "pasted")));
    rows +=
        row("Pastes, pauses", fmt::format("{}, {}", count_of(stats, "pastes"), count_of(stats, "pauses")));
    rows += row("Device key", fmt::format("<code>{}</code>", html_escape(text_of(summary, "device_key_id"))));
    rows += row("Proof format version", fmt::to_string(version));
    rows += row("Certificate", fmt::format("<code>{}</code>", html_escape(id)));
    rows += row("Local proof SHA-256", fmt::format("<code>{}</code>", html_escape(proof_sha256)));
    // The doubled braces in the style block are how fmt writes a literal brace; the single pair
    // inside the list takes the rows.
    return fmt::format(R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Tolvane certificate</title>
<style>body{{font-family:sans-serif;max-width:40rem;margin:3rem auto}}dt{{font-weight:bold}}code{{word-break:break-all}}</style>
</head><body><p>Tolvane proof</p><h1>Writing process certificate</h1>
<p>The local proof was checked as tolvane-verify checks it. The figures are those its last checkpoint
signs with the device key named below; who held that key is not something a proof can show.</p>
<dl>
{}</dl>
</body></html>
)",
                       rows);
}

} // namespace

Result<void> register_certificate_routes(httplib::Server& http, const EndpointContext& context) {
    // The table must exist before a handler can query it, so a failed setup returns before any
    // route is added.
    if (auto r = context.store.setup(schema); !r) {
        return r;
    }
    // The lambda copies the context, but its store and receipt_key members are references, so both
    // must outlive the server.
    http.Post("/api/desktop/certificates", [context](const httplib::Request& req, httplib::Response& res) {
        const auto user = context.bearer(req);
        if (!user) {
            return api_error(res, 401, "desktop_auth_required", "a valid bearer token is required");
        }
        const auto body = json_object_body(req);
        if (!body) {
            return api_error(res, 400, "invalid_json", "the body must be a JSON object");
        }
        // A missing header reads as an empty string, which the shape check refuses too.
        const auto key = req.get_header_value("Idempotency-Key");
        if (!valid_idempotency_key(key)) {
            return api_error(res, 400, "idempotency_key_required",
                             "an Idempotency-Key header of 8-128 letters, digits, _ or - is required");
        }
        // contains() has to come first: body is const, and operator[] on a const object must not
        // be given an absent key. A value that is not a string compares unequal and is refused as
        // well.
        if (!body->contains("idempotencyKey") || (*body)["idempotencyKey"] != key) {
            return api_error(res, 400, "idempotency_key_mismatch",
                             "idempotencyKey must equal the Idempotency-Key header");
        }
        // Leaving the member out means the author is not published.
        const auto publish =
            body->contains("publishAuthorIdentity") ? (*body)["publishAuthorIdentity"] : json(false);
        const auto bundle = body->contains("bundle") ? (*body)["bundle"] : json();
        // The type is settled here because get<bool>() below would throw on anything else.
        if (!publish.is_boolean()) {
            return api_error(res, 422, "invalid_bundle", "publishAuthorIdentity must be true or false");
        }
        auto examined = examine_bundle(bundle);
        if (!examined.summary) {
            // Written out instead of calling api_error, which has no place for the list of
            // problems.
            return reply(res, 422,
                         json{{"ok", false},
                              {"error", examined.error},
                              {"message", examined.message},
                              {"problems", examined.problems}});
        }
        // The author comes from the signed-in account, not from the proof, and is added only after
        // the proof has passed. An empty string is shown as "not disclosed" on the page.
        auto& summary = examined.summary;
        (*summary)["author"] = publish.get<bool>() ? user->email : "";
        // Hashing the canonical text makes key order and white space irrelevant: the same proof
        // sent again with other formatting gives the same digest and still counts as a repeat.
        const auto digest = sha256_hex(stable_json(bundle));

        // Id, slug and time are made anew even for a repeated request. In that case the insert
        // adds nothing and these values are dropped in favour of the stored answer.
        const auto id = random_uuid();
        // The slug must stay within the characters and the 64-character limit of the GET route
        // below, or its page could not be reached.
        const auto slug = random_token(12);
        const auto verify_url = fmt::format("{}/certificates/{}", context.origin(), slug);
        const auto issued_at = iso_now();
        // What the service vouches for. The choice to publish is recorded here, but the author
        // text of the summary is not.
        const json payload{{"version", receipt_version},
                           {"subject", user->id},
                           {"certificate_id", id},
                           {"public_slug", slug},
                           {"verify_url", verify_url},
                           {"document_id", (*summary)["document_id"]},
                           {"local_proof_sha256", digest},
                           {"publish_author_identity", publish},
                           {"device_key_id", (*summary)["device_key_id"]},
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
        // Reading the row back serves new and repeated requests alike, and of two simultaneous
        // requests with one key both see the row that won. Sending key K with proof A twice gives
        // A's first answer twice; K with proof B then finds A's digest and gets 409.
        auto first = stored ? context.store.rows(
                                  "SELECT bundle_sha256, answer_json FROM certificates WHERE user_id=?1 AND "
                                  "idempotency_key=?2",
                                  {user->id, key})
                            : fail(stored.error());
        if (!first || first->empty()) {
            return api_error(res, 500, "store_failed", "the certificate could not be stored");
        }
        // Columns follow the SELECT above: 0 is the digest, 1 the answer.
        if ((*first)[0][0] != digest) {
            return api_error(res, 409, "idempotency_key_reused",
                             "this Idempotency-Key was used for another proof");
        }
        // The stored text is sent unchanged, so a repeat carries the same receipt, signature and
        // status as the first answer.
        res.status = 200;
        res.set_content((*first)[0][1], "application/json");
    });

    http.Get(R"(/certificates/([A-Za-z0-9_-]{1,64}))", [context](const httplib::Request& req,
                                                                 httplib::Response& res) {
        // Set before the lookup so that the not-found page carries it too. It lets the page's
        // inline style block apply and blocks scripts and other loads.
        res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
        const auto found = context.store.rows(
            "SELECT id, summary_json, issued_at, bundle_sha256 FROM certificates WHERE public_slug=?1",
            {req.matches[1].str()});
        if (!found || found->empty()) {
            res.status = 404;
            return res.set_content("<!doctype html><title>Not found</title><p>No such certificate.</p>",
                                   "text/html; charset=utf-8");
        }
        // Column order is id, summary, issue time, proof digest; certificate_page takes them in
        // another order, so a change to the SELECT must be matched in the call below.
        const auto& row = (*found)[0];
        const auto summary = json::parse(row[1], nullptr, false); // written by this service
        // Text that does not parse gives a discarded value, which is not an object; the page is
        // then built from an empty summary, with zeros and blank fields, instead of throwing.
        const auto author = summary.is_object() ? summary.value("author", "") : "";
        res.set_content(certificate_page(summary.is_object() ? summary : json::object(), row[2], row[0],
                                         row[3], author.empty() ? "not disclosed" : author),
                        "text/html; charset=utf-8");
    });
    return {};
}

} // namespace tolvane::service
