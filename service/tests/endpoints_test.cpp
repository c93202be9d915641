// Certificates, companion transfers and proof imports, over loopback.
#include "api.hpp"
#include "crypto/base64.hpp"
#include "crypto/handles.hpp"
#include "running.hpp"
#include "tests/proof_builder.hpp"

#include <openssl/pem.h>
#include <regex>

namespace tolvane::service {
namespace {

// The raw 32-byte key inside the configuration's SPKI PEM.
crypto::Bytes raw_public_key(const std::string& pem) {
    // The memory BIO reads `pem` in place without copying it, so the string has to stay alive
    // while the key is parsed.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    crypto::Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    crypto::Bytes raw(32);
    std::size_t len = raw.size();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one. `len` goes in as the buffer size and comes back as the
    // key's size.
    EXPECT_TRUE(key && EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &len) == 1);
    return raw;
}

// The reverse of the service's `seal`: the last 16 bytes are the tag, everything before them is
// ciphertext. Returns nullopt for input too short to hold a tag and for a tag that does not match,
// so a test can tell refusal from an empty plaintext.
std::optional<std::string> open_sealed(crypto::ByteView key, crypto::ByteView iv, crypto::ByteView sealed) {
    if (sealed.size() < 16) {
        return std::nullopt;
    }
    crypto::CipherCtx ctx(EVP_CIPHER_CTX_new());
    std::string out(sealed.size() - 16, '\0');
    int len = 0;
    // OpenSSL's control call takes a non-const pointer although setting the tag only reads from
    // it.
    auto* tag = const_cast<std::uint8_t*>(sealed.data() + sealed.size() - 16);
    // The tag must be set before the final step, which is where it is checked. Until then the
    // decrypted bytes are unproven, so `out` is returned only after that step succeeds.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, sealed.data(),
                          static_cast<int>(out.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1) {
        return std::nullopt;
    }
    return out;
}

using tolvane::verify::testing::ProofBuilder;

// A proof as the app exports it: two sessions, a checkpoint, and the export checkpoint that signs
// the totals (2 min active, 160 characters typed). `seed` picks the device key; `version` 2 ends
// on a plain checkpoint (a file made before the export signed its statements).
json proof(std::uint8_t seed = 7, int more_typing = 40, int version = 4) {
    // With the defaults, 120 characters in the first session and 40 in the second make the 160
    // that the page must show. The two checkpoints sit at index 0 and 1, which is what the problem
    // paths in the tests refer to.
    ProofBuilder builder(seed);
    builder.set_content("<p>An essay that is long enough to certify.</p>");
    builder.set_title("Essay <script>alert(1)</script>");
    builder.start_session();
    builder.type(120);
    builder.checkpoint();
    builder.start_session();
    builder.type(more_typing);
    if (version >= 3) {
        builder.export_checkpoint(version);
    } else {
        builder.checkpoint();
    }
    return builder.build();
}

TEST(ServiceCertificates, IssuesASignedReceiptOncePerKeyAndServesItsPage) {
    Running s;
    const auto session = s.sign_in();
    const std::string token = session["access_token"];
    const auto config = body_of(s.client().Get("/api/desktop/config"));
    const auto public_key = raw_public_key(config["receipt_verification_key"]["public_key_pem"]);
    // The header key is passed apart from the one in the body, so a case can make the two
    // disagree.
    const auto certify = [&](const std::string& key, const json& body) {
        auto headers = s.auth_headers(token);
        headers.emplace("Idempotency-Key", key);
        return s.client().Post("/api/desktop/certificates", headers, body.dump(), "application/json");
    };
    const std::string key = "6f1c8a2e-8b1d-4c55-9e2f-3d7a1b0c9e11";
    const json request{{"idempotencyKey", key}, {"publishAuthorIdentity", true}, {"bundle", proof()}};
    auto r = certify(key, request);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const auto answer = body_of(r);
    const auto& receipt = answer["receipt"];
    const auto& payload = receipt["payload"];
    // A copy, not a reference like its neighbours, because the signature is erased from it below
    // while `answer` must stay whole for the later comparison.
    auto meta = receipt["signature"];
    EXPECT_EQ(payload["version"], "tolvane-desktop-certificate-receipt-v1");
    EXPECT_EQ(payload["subject"], session["user"]["id"]);
    EXPECT_EQ(payload["certificate_id"], answer["certificate"]["id"]);
    EXPECT_EQ(payload["verify_url"], answer["certificate"]["verifyUrl"]);
    // Building the proof a second time works here only because the builder gives the same result
    // for the same arguments.
    EXPECT_EQ(payload["local_proof_sha256"], sha256_hex(stable_json(proof())));
    EXPECT_EQ(meta["payload_sha256"], sha256_hex(stable_json(payload)));
    const auto signature = crypto::base64_decode(meta["signature"].get<std::string>());
    ASSERT_TRUE(signature);
    // A signature cannot cover itself, so the signed message is the payload plus the signature
    // object without its "signature" member. The remaining metadata is therefore signed too, and a
    // change to it would break verification.
    meta.erase("signature");
    const auto message = stable_json(json{{"payload", payload}, {"signature", meta}});
    EXPECT_TRUE(crypto::ed25519_verify(public_key, crypto::as_bytes(message), *signature));
    // One added space must be enough to fail, which shows that the check depends on the exact
    // bytes.
    EXPECT_FALSE(crypto::ed25519_verify(public_key, crypto::as_bytes(message + " "), *signature));

    // The same key and proof again: the same certificate and receipt. Another proof: refused.
    auto again = certify(key, request);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(body_of(again), answer);
    auto other = request;
    // One more typed character, 41 instead of 40, makes a valid but different proof under the same
    // key.
    other["bundle"] = proof(7, 41);
    auto reused = certify(key, other);
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->status, 409);
    EXPECT_EQ(body_of(reused)["error"], "idempotency_key_reused");

    // The public page: the author (published) and the title the proof signs (escaped), never the text.
    const std::string url = answer["certificate"]["verifyUrl"];
    // Only the path is kept, so the page is requested from the running test service whatever host
    // the URL names.
    const auto path = url.substr(url.find("/certificates/"));
    auto page = s.client().Get(path);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(email), std::string::npos);
    EXPECT_NE(page->body.find("Essay &lt;script&gt;"), std::string::npos);
    EXPECT_EQ(page->body.find("long enough to certify"), std::string::npos);
    EXPECT_EQ(s.client().Get("/certificates/nosuchslug")->status, 404);

    // Refused requests: the code says why.
    struct Case {
        std::string key;
        json body;
        int status;
        std::string error;
    };
    // Each variant copies the good request and spoils one thing, so the error code can be traced
    // to that change.
    auto no_bundle = request;
    no_bundle.erase("bundle");
    auto foreign = request;
    foreign["bundle"]["format"] = "something-else";
    auto odd_publish = request;
    odd_publish["publishAuthorIdentity"] = "yes";
    // The last three cases reuse a key that already has a certificate, yet expect 422 and not 409:
    // the shape of the request is judged before the reuse of the key. In the mismatch case the
    // header is acceptable by itself but differs from the key in the body.
    const std::vector<Case> cases{
        {"", request, 400, "idempotency_key_required"},
        {"short", request, 400, "idempotency_key_required"},
        {"a-different-key-123", request, 400, "idempotency_key_mismatch"},
        {key, no_bundle, 422, "invalid_bundle"},
        {key, foreign, 422, "invalid_bundle"},
        {key, odd_publish, 422, "invalid_bundle"},
    };
    for (const auto& c : cases) {
        auto refused = certify(c.key, c.body);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, c.status) << c.error;
        EXPECT_EQ(body_of(refused)["error"], c.error);
    }
}

// Only proofs that tolvane-verify calls VALID are certified, and the page shows what they sign.
TEST(ServiceCertificates, CertifiesOnlyVerifiedProofsAndShowsWhatTheySign) {
    Running s;
    const std::string token = s.sign_in()["access_token"];
    const auto key_id = [](const json& p) { return p["device"]["keyId"].get<std::string>(); };
    const auto valid = proof();

    auto inflated = valid; // 3 years of active time, in the signed totals
    // `back()` is the export checkpoint at index 1, so the refusal has to point to
    // "$.checkpoints[1]". Its hash and signature are left as they were and no longer fit the
    // changed total.
    inflated["checkpoints"].back()["activeSeconds"] = 94608000;
    auto unsigned_bundle = valid; // the shape of a proof, no hash or signature anywhere
    for (auto& c : unsigned_bundle["checkpoints"]) {
        c.erase("hash");
        c.erase("previousHash");
        c.erase("deviceSignature");
    }
    unsigned_bundle.erase("checkpointHead");
    const auto fresh = proof(9); // made whole with another key: valid, and the page names that key
    auto swapped = valid;        // checkpoints signed by one key, the device object of another
    swapped["device"] = fresh["device"];
    // Here the device keeps its own public key and only the id is borrowed, unlike `swapped`,
    // where the whole device object is replaced.
    auto wrong_id = valid;
    wrong_id["device"]["keyId"] = key_id(fresh);
    auto v2_sessions = proof(7, 40, 2); // unsigned session list claiming 3 years
    v2_sessions["sessions"][0]["activeSeconds"] = 94608000;
    auto retitled = valid; // a whole proof replayed under another title
    retitled["document"]["title"] = "Someone else's essay";

    // An empty `error` means the bundle must be certified and `key_shown` applies; otherwise
    // `where` applies and `key_shown` stays unused.
    struct Case {
        const char* name;
        json bundle;
        std::string error;     // empty: certified
        std::string where;     // the first problem's path, when refused
        std::string key_shown; // the device key the page names
    };
    const std::vector<Case> cases{
        {"valid version 4", valid, "", "", key_id(valid)},
        {"valid version 3", proof(7, 40, 3), "", "", key_id(valid)},
        {"valid version 2: origins and sessions unsigned", proof(7, 40, 2), "invalid_proof", "$.version", ""},
        {"inflated sessions, version 2", v2_sessions, "invalid_proof", "$.version", ""},
        {"replayed under another title", retitled, "invalid_proof", "$.document.title", ""},
        {"fresh key, made whole", fresh, "", "", key_id(fresh)},
        {"signed total changed", inflated, "invalid_proof", "$.checkpoints[1]", ""},
        {"no hashes or signatures", unsigned_bundle, "invalid_proof", "$.checkpoints[0]", ""},
        {"device of a fresh key", swapped, "invalid_proof", "$.device.keyId", ""},
        {"key id of another key", wrong_id, "invalid_proof", "$.device.keyId", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Every case needs its own key, because a different bundle under a used key would be
        // answered with 409 before showing what this test is after.
        const auto key = fmt::format("certify-case-{}", n++);
        auto headers = s.auth_headers(token);
        headers.emplace("Idempotency-Key", key);
        const json body{{"idempotencyKey", key}, {"publishAuthorIdentity", false}, {"bundle", c.bundle}};
        auto r = s.client().Post("/api/desktop/certificates", headers, body.dump(), "application/json");
        ASSERT_TRUE(r) << c.name;
        const auto answer = body_of(r);
        if (!c.error.empty()) {
            EXPECT_EQ(r->status, 422) << c.name;
            EXPECT_EQ(answer["error"], c.error) << c.name;
            EXPECT_FALSE(answer["problems"].empty()) << c.name;
            // The message must begin with the path of the first problem, so a refusal for some
            // unrelated reason does not pass as the expected one.
            const std::string message = answer.value("message", "");
            EXPECT_TRUE(message.starts_with("the proof does not verify: " + c.where))
                << c.name << ": " << message;
            // A refused bundle has no receipt or page, so the checks below are skipped.
            continue;
        }
        ASSERT_EQ(r->status, 200) << c.name << ": " << r->body;
        EXPECT_EQ(answer["receipt"]["payload"]["device_key_id"], c.key_shown) << c.name;
        const std::string url = answer["certificate"]["verifyUrl"];
        auto page = s.client().Get(url.substr(url.find("/certificates/")));
        ASSERT_TRUE(page);
        const auto& html = page->body;
        // What the last checkpoint signs: 2 checkpoints, 2 min, 160 typed.
        EXPECT_NE(html.find("<dt>Signed checkpoints</dt><dd>2</dd>"), std::string::npos) << c.name;
        EXPECT_NE(html.find("<dt>Active time</dt><dd>2 min 0 s</dd>"), std::string::npos) << c.name;
        EXPECT_NE(html.find("<dd>160, 0, 0</dd>"), std::string::npos) << c.name;
        EXPECT_NE(html.find(c.key_shown), std::string::npos) << c.name;
        // Version 4 signs the title, so the page shows it, escaped. The version 3 proof carries
        // the same title unsigned, and the page must say so.
        if (c.bundle["version"] == 4) {
            EXPECT_NE(html.find("Essay &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << c.name;
            EXPECT_EQ(html.find("<script>"), std::string::npos) << c.name;
        } else {
            EXPECT_NE(html.find("does not sign its title"), std::string::npos) << c.name;
        }
        // The inflated 94608000 seconds are 1576800 minutes; that figure must not turn up on a
        // certified page.
        EXPECT_EQ(html.find("1576800"), std::string::npos) << c.name;
        EXPECT_NE(html.find("<dt>Author</dt><dd>not disclosed</dd>"), std::string::npos) << c.name;
    }

    // Account text on the page is escaped.
    const std::string odd = "<i>o'neil</i>@example.test";
    // The address itself carries markup and an apostrophe, and the author is published below, so
    // the text really reaches the page.
    ASSERT_TRUE(s.service().add_user(odd, password));
    auto signed_in = s.post_json("/auth/v1/token?grant_type=password",
                                 json{{"email", odd}, {"password", password}}.dump());
    ASSERT_TRUE(signed_in);
    auto headers = s.auth_headers(body_of(signed_in)["access_token"]);
    headers.emplace("Idempotency-Key", "escaped-author");
    const json body{{"idempotencyKey", "escaped-author"}, {"publishAuthorIdentity", true}, {"bundle", valid}};
    auto r = s.client().Post("/api/desktop/certificates", headers, body.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string url = body_of(r)["certificate"]["verifyUrl"];
    const auto html = s.client().Get(url.substr(url.find("/certificates/")))->body;
    // Both halves are needed: the escaped form has to be present, and the raw tag must not appear
    // elsewhere on the page.
    EXPECT_NE(html.find("&lt;i&gt;o&#39;neil&lt;/i&gt;@example.test"), std::string::npos) << html;
    EXPECT_EQ(html.find("<i>"), std::string::npos);
}

TEST(ServiceTransfers, ACompanionTransferOpensWithItsTokenOnlyAndIsGoneOnceDeleted) {
    Running s;
    const std::string proof = R"({"format":"tolvane-companion-proof","version":2})";
    const auto link = create_companion_transfer(s.service().store(), "", proof);
    ASSERT_TRUE(link) << link.error();
    // 32 key bytes make 43 base64url characters without padding (256 bits at 6 per character,
    // rounded up). The token's range is loose on purpose of length only: the service currently
    // makes 64.
    const std::regex shape(
        R"(tolvane://proof/import\?id=([0-9a-f-]{36})&token=([A-Za-z0-9_-]{40,100})#key=([A-Za-z0-9_-]{43}))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*link, m, shape)) << *link;
    // Copied into strings because `m` only points into the link it matched and is filled again for
    // the expired one.
    const std::string id = m[1], token = m[2], key_text = m[3];
    const auto path = "/api/proof-transfers/" + id;
    const auto with = [](const std::string& bearer) {
        return httplib::Headers{{"Authorization", "Bearer " + bearer}};
    };

    auto fetched = s.client().Get(path, with(token));
    ASSERT_TRUE(fetched);
    ASSERT_EQ(fetched->status, 200);
    const auto body = body_of(fetched);
    EXPECT_EQ(body["ok"], true);
    const auto key = base64url_decode(key_text);
    const auto iv = base64url_decode(body["iv"].get<std::string>());
    const auto sealed = base64url_decode(body["ciphertext"].get<std::string>());
    ASSERT_TRUE(key && iv && sealed);
    // Opening what the service returned with the key from the link proves that the two parts
    // belong together, and that the response alone lacks the key.
    EXPECT_EQ(open_sealed(*key, *iv, *sealed), proof);
    auto flipped = *sealed;
    // The last byte belongs to the tag, so the ciphertext is untouched and only authentication can
    // fail.
    flipped.back() ^= 1u;
    EXPECT_EQ(open_sealed(*key, *iv, flipped), std::nullopt);

    auto wrong_token = token;
    // Picks a character that surely differs from the first one; always writing 'A' would leave
    // some random tokens unchanged.
    wrong_token[0] = wrong_token[0] == 'A' ? 'B' : 'A';
    // The order counts: the refused delete comes before the real one, whose 200 shows that the
    // transfer survived it. The last fetch then uses the right token, so its 401 can only come
    // from the deletion.
    EXPECT_EQ(s.client().Get(path, with(wrong_token))->status, 401);
    EXPECT_EQ(s.client().Delete(path, with(wrong_token))->status, 401);
    EXPECT_EQ(s.client().Get(path)->status, 401);
    EXPECT_EQ(s.client().Delete(path, with(token))->status, 200);
    EXPECT_EQ(s.client().Get(path, with(token))->status, 401);

    // An expired transfer is gone.
    const auto expired = create_companion_transfer(s.service().store(), "", proof, 0);
    // A lifetime of 0 sets the expiry to the current second, and rows expiring now or earlier are
    // dropped before each lookup, so no sleep is needed.
    ASSERT_TRUE(expired);
    ASSERT_TRUE(std::regex_match(*expired, m, shape));
    EXPECT_EQ(s.client().Get("/api/proof-transfers/" + m[1].str(), with(m[2].str()))->status, 401);

    // The companion's own upload: a signed-in author stores an encrypted proof.
    const auto session = s.sign_in();
    // `expiresIn` is left out, so this upload also covers the default of one hour.
    auto created = s.post_json("/api/proof-transfers",
                               json{{"iv", base64url(*iv)}, {"ciphertext", base64url(*sealed)}}.dump(),
                               session["access_token"]);
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201);
    const auto made = body_of(created);
    auto back = s.client().Get("/api/proof-transfers/" + made["id"].get<std::string>(), with(made["token"]));
    ASSERT_TRUE(back);
    EXPECT_EQ(body_of(back)["ciphertext"], base64url(*sealed));
    // The three bodies fail for different reasons: an empty IV, a ciphertext that decodes to 3
    // bytes and cannot hold a 16-byte tag, and text outside the base64url alphabet.
    for (const auto& bad : {json{{"iv", ""}, {"ciphertext", base64url(*sealed)}},
                            json{{"iv", base64url(*iv)}, {"ciphertext", "AAAA"}},
                            json{{"iv", base64url(*iv)}, {"ciphertext", "not base64url!"}}}) {
        auto refused = s.post_json("/api/proof-transfers", bad.dump(), session["access_token"]);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 422) << bad.dump();
    }
}

TEST(ServiceProofImports, KeepsOneProofPerCompanionSession) {
    Running s;
    const auto session = s.sign_in();
    const std::string token = session["access_token"];
    // Brace depth decides the JSON type: the three braces after "checkpoints" make an array
    // holding one object, and with one pair fewer it would be an object and be refused as an empty
    // chain.
    json receipt{
        {"format", "tolvane-companion-proof"},
        {"version", 2},
        {"session", {{"id", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"}, {"checkpoints", {{{"sequence", 1}}}}}}};
    auto first = s.post_json("/api/desktop/proof-imports", json{{"receipt", receipt}}.dump(), token);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    // Changes the receipt but not the session id, so the second import has to update the first row
    // instead of adding another.
    receipt["exportedAt"] = "later";
    auto second = s.post_json("/api/desktop/proof-imports", json{{"receipt", receipt}}.dump(), token);
    ASSERT_TRUE(second);
    EXPECT_EQ(body_of(second)["proof"]["id"], body_of(first)["proof"]["id"]);
    // In turn: a receipt that is not an object, one with a foreign format, and one whose session
    // id is not a UUID. The last also lacks checkpoints, but the id is checked first.
    for (const auto& bad : {json{{"receipt", "text"}}, json{{"receipt", {{"format", "x"}}}},
                            json{{"receipt",
                                  {{"format", "tolvane-companion-proof"},
                                   {"version", 2},
                                   {"session", {{"id", "../../etc"}}}}}}}) {
        auto refused = s.post_json("/api/desktop/proof-imports", bad.dump(), token);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 422);
    }
    // A chain of no checkpoint, or none at all, is refused.
    for (const auto& checkpoints : {json::array(), json(), json("none")}) {
        auto empty = receipt;
        // The null entry stands for a session without the member at all, the other two for an
        // empty array and a value of the wrong type.
        if (checkpoints.is_null()) {
            empty["session"].erase("checkpoints");
        } else {
            empty["session"]["checkpoints"] = checkpoints;
        }
        auto refused = s.post_json("/api/desktop/proof-imports", json{{"receipt", empty}}.dump(), token);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 422) << empty.dump();
        // The code is compared as well as the status, because a malformed receipt also gives 422.
        // This one shows that the format, version and session id were accepted and only the chain
        // was at fault.
        EXPECT_EQ(body_of(refused)["error"], "empty_chain");
    }
}

} // namespace
} // namespace tolvane::service
