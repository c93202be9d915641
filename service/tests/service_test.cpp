// The service answered over loopback through cpp-httplib's client, as the app's clients reach it.
#include "crypto/handles.hpp"
#include "crypto/hash.hpp"
#include "running.hpp"
#include "secrets.hpp"
#include "server.hpp"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tolvane::service {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Computes the PKCE challenge for the s256 method: the raw SHA-256 digest of the verifier, in
// base64url. The service can repeat this at the exchange and compare.
std::string challenge_of(const std::string& verifier) {
    return base64url(crypto::sha256(crypto::as_bytes(verifier)));
}

// Covers the reads a client makes before anyone signs in, so none of these requests carries a key
// or a token.
TEST(ServiceConfig, AnswersEveryFieldTheAppReadsWithCorsForTheAppOnly) {
    Running s;
    auto c = s.client();
    auto r = c.Get("/api/desktop/config", {{"Origin", "tolvane-app://main"}, {"Accept", "application/json"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "tolvane-app://main");
    const auto config = body_of(r);
    // The port is known once the service is bound, so the expected origin is built at run time.
    // The config must name the address the client really reached.
    const auto origin = "http://127.0.0.1:" + std::to_string(s.service().port());
    EXPECT_EQ(config["supabase_url"], origin);
    EXPECT_EQ(config["supabase_anon_key"], s.service().anon_key());
    EXPECT_EQ(config["auth_redirect_url"], "tolvane://auth/callback");
    EXPECT_EQ(config["api_origin"], origin);
    const auto pem = config["receipt_verification_key"]["public_key_pem"].get<std::string>();
    EXPECT_TRUE(pem.starts_with("-----BEGIN PUBLIC KEY-----\n")) << pem;

    // A foreign origin still gets an answer, but without the CORS header a browser keeps that
    // answer from the page that asked.
    auto other = c.Get("/api/desktop/config", {{"Origin", "https://elsewhere.example"}});
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->has_header("Access-Control-Allow-Origin"));

    // A browser sends this OPTIONS request before a cross-origin POST with custom headers, and it
    // cannot attach the apikey to it. It must therefore succeed without one.
    auto preflight =
        c.Options("/auth/v1/token", {{"Origin", "tolvane-app://main"},
                                     {"Access-Control-Request-Method", "POST"},
                                     {"Access-Control-Request-Headers", "apikey, authorization"}});
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    // A substring search is used because the header is a list that may name other headers too.
    EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Headers").find("apikey"), std::string::npos);

    auto releases = c.Get("/api/desktop/releases");
    ASSERT_TRUE(releases);
    EXPECT_EQ(body_of(releases)["version"], "0.6.8");
    EXPECT_TRUE(body_of(releases)["downloadUrl"].is_string());
}

// Creates two services in turn over one store file. If the keys were made afresh at each start,
// clients holding the first anon key or public key would be cut off by a restart.
TEST(ServiceConfig, KeepsItsKeysAcrossRestarts) {
    Options options;
    const auto dir = fs::temp_directory_path() / ("tolvane-service-keys-" + random_token(8));
    fs::create_directories(dir);
    options.store_path = (dir / "service.db").string();
    auto first = Service::create(options);
    ASSERT_TRUE(first) << first.error();
    const auto key = (*first)->anon_key();
    const auto pem = (*first)->verification_key_pem();
    // Destroys the first service while keeping the result object, so the store is released before
    // the second service opens the same file.
    first->reset();
    auto second = Service::create(options);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)->anon_key(), key);
    EXPECT_EQ((*second)->verification_key_pem(), pem);

    // The key is an Ed25519 public key in SPKI form, as the app's receipt check reads it.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // The memory BIO reads pem in place without copying it, so pem has to outlive bio.
    crypto::Pkey parsed(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(EVP_PKEY_get_id(parsed.get()), EVP_PKEY_ED25519);
    // Masking with group_all leaves the group's read, write and execute bits. Mode 0600 gives none
    // and passes, while 0640 leaves the read bit and fails.
    EXPECT_EQ(fs::status(options.store_path).permissions() & fs::perms::group_all, fs::perms::none);
    fs::remove_all(dir);
}

// A wrong password and an unknown address must get the identical answer, so that a caller cannot
// learn from it which accounts exist.
TEST(ServicePasswordSignIn, WrongCredentialsGetTheClientsInvalidCredentialsShape) {
    Running s;
    // A braced list of pairs that start with a string becomes a JSON object, so each entry here is
    // one whole request body.
    const std::vector<json> wrong{{{"email", email}, {"password", "wrong password"}},
                                  {{"email", "nobody@example.test"}, {"password", password}}};
    for (const auto& body : wrong) {
        auto r = s.post_json("/auth/v1/token?grant_type=password", body.dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << body.dump();
        // The parentheses around the json value are needed: the preprocessor would otherwise split
        // the macro's arguments at the commas inside the braces.
        EXPECT_EQ(body_of(r), (json{{"code", 400},
                                    {"error_code", "invalid_credentials"},
                                    {"msg", "Invalid login credentials"}}));
    }
    const auto session = s.sign_in();
    EXPECT_EQ(session["token_type"], "bearer");
    EXPECT_EQ(session["expires_in"], 3600);
    EXPECT_TRUE(session["expires_at"].is_number_integer());
    EXPECT_EQ(session["user"]["email"], email);
    // UTC with milliseconds and a trailing Z, as every timestamp the app reads.
    const auto created = session["user"]["created_at"].get<std::string>();
    // In "2030-01-02T03:04:05.678Z" the date, the T and the time fill indexes 0 to 18, the dot is
    // at 19, three digits follow and the Z is at 23, which makes 24 characters.
    EXPECT_EQ(created.size(), 24u) << created;
    EXPECT_TRUE(created.ends_with("Z") && created[19] == '.') << created;
    // Using the access token at once ties the two answers together: the user it resolves to must
    // be the one named in the session.
    auto me = s.client().Get("/auth/v1/user", s.auth_headers(session["access_token"]));
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
    EXPECT_EQ(body_of(me)["id"], session["user"]["id"]);

    // Without the project's key the authentication endpoints answer nothing else.
    auto no_key = s.client().Post("/auth/v1/token?grant_type=password",
                                  json{{"email", email}, {"password", password}}.dump(), "application/json");
    ASSERT_TRUE(no_key);
    EXPECT_EQ(no_key->status, 401);
}

// Follows one session through a rotation, a replay of the spent token, and the state that the
// replay leaves behind. The order is essential, since the later checks depend on the replay having
// happened.
TEST(ServiceRefresh, RefreshTokensAreSingleUseAndAReplayEndsTheSession) {
    Running s;
    const auto first = s.sign_in();
    auto r = s.post_json("/auth/v1/token?grant_type=refresh_token",
                         json{{"refresh_token", first["refresh_token"]}}.dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const auto second = body_of(r);
    // The token must change while the user stays the same: a refresh continues the session under a
    // new refresh token.
    EXPECT_NE(second["refresh_token"], first["refresh_token"]);
    EXPECT_EQ(second["user"]["id"], first["user"]["id"]);

    // Sends the token that the refresh above has already spent. Its error code differs from the
    // one for an unknown token, so the service has to remember spent tokens.
    auto replay = s.post_json("/auth/v1/token?grant_type=refresh_token",
                              json{{"refresh_token", first["refresh_token"]}}.dump());
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->status, 400);
    EXPECT_EQ(body_of(replay)["error_code"], "refresh_token_already_used");

    // The replay means the token leaked: the rotated token and the access token stop working.
    auto after = s.post_json("/auth/v1/token?grant_type=refresh_token",
                             json{{"refresh_token", second["refresh_token"]}}.dump());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 400);
    // This access token has not reached its expiry, so the 401 shows that the service checks the
    // state of the session as well as the token's signature and time.
    auto me = s.client().Get("/auth/v1/user", s.auth_headers(second["access_token"]));
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 401);

    // A token that was not issued gets its own error code, which separates a stray value from a
    // replay.
    auto unknown = s.post_json("/auth/v1/token?grant_type=refresh_token", R"({"refresh_token":"nope"})");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(body_of(unknown)["error_code"], "refresh_token_not_found");
}

TEST(ServiceRefresh, AnExpiredAccessTokenIsRefusedAndARefreshRenewsIt) {
    Options options;
    // The lifetime is in seconds, and expires_in reports it back as 1 below.
    options.access_token_lifetime = 1;
    Running s(options);
    const auto session = s.sign_in();
    EXPECT_EQ(session["expires_in"], 1);
    // The wait spans two whole seconds because token times count in whole seconds. A token issued
    // at 10.9 s may end at 11, or at 12 if rounded up, and is checked no earlier than 13.0.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    auto expired = s.client().Get("/auth/v1/user", s.auth_headers(session["access_token"]));
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, 401);
    EXPECT_EQ(body_of(expired)["error_code"], "bad_jwt");

    // The refresh is sent without the expired access token: the refresh token and the project key
    // are enough to renew the session.
    auto r = s.post_json("/auth/v1/token?grant_type=refresh_token",
                         json{{"refresh_token", session["refresh_token"]}}.dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    // The lifetime of one second applies to the renewed token too, so it has to be used straight
    // away.
    auto me = s.client().Get("/auth/v1/user", s.auth_headers(body_of(r)["access_token"]));
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
}

// Plays both halves of the sign-in: authorize() stands for the browser, and exchange() for the app
// that kept the verifier to itself.
TEST(ServicePkce, ACodeIsExchangedOnceAndOnlyWithItsVerifier) {
    Running s;
    const std::string verifier = random_token(48);

    // The redirect address is a value inside a query string, so its colon and slashes are
    // percent-encoded. The base64url challenge needs no encoding.
    auto page =
        s.client().Get("/auth/v1/authorize?provider=google&redirect_to=tolvane%3A%2F%2Fauth%2Fcallback"
                       "&code_challenge=" +
                       challenge_of(verifier) + "&code_challenge_method=s256");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<form"), std::string::npos);
    // A redirect address other than the app's own is refused when the page is asked for, before a
    // form is shown or a code could be sent there.
    auto elsewhere =
        s.client().Get("/auth/v1/authorize?provider=google&redirect_to=https%3A%2F%2Fevil.example"
                       "&code_challenge=abc&code_challenge_method=s256");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 400);
    // With the right challenge but a wrong password there is no redirect, which authorize()
    // reports as an empty string.
    EXPECT_TRUE(s.authorize(challenge_of(verifier), "wrong password").empty());

    // The exchange carries the project key but no access token, since the app has no session yet.
    // The code and the verifier together prove who is asking.
    const auto exchange = [&](const std::string& code, const std::string& v) {
        return s.post_json("/auth/v1/token?grant_type=pkce",
                           json{{"auth_code", code}, {"code_verifier", v}}.dump());
    };
    // A wrong verifier is refused and burns the code.
    const auto stolen = s.authorize(challenge_of(verifier));
    ASSERT_FALSE(stolen.empty());
    auto wrong = exchange(stolen, random_token(48));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 400);
    EXPECT_EQ(body_of(wrong)["error_code"], "bad_code_verifier");
    // The verifier is the right one this time, so the 404 can come from nothing but the code
    // having been used up by the failed attempt.
    auto after_wrong = exchange(stolen, verifier);
    ASSERT_TRUE(after_wrong);
    EXPECT_EQ(after_wrong->status, 404);

    // A new code for the same challenge works, so the failed exchange above spent the code and not
    // the verifier.
    const auto code = s.authorize(challenge_of(verifier));
    auto ok = exchange(code, verifier);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status, 200);
    EXPECT_EQ(body_of(ok)["user"]["email"], email);
    auto twice = exchange(code, verifier);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->status, 404);
    EXPECT_EQ(body_of(twice)["error_code"], "flow_state_not_found");
}

// Tries four kinds of bad token on six endpoints, then shows that the real token works and that
// logging out ends it.
TEST(ServiceAuthentication, RequestsWithoutAValidTokenGet401) {
    Running s;
    const auto session = s.sign_in();
    const std::string token = session["access_token"];
    auto tampered = token;
    // Changes the third character after the first dot, which lies in the payload: in "aaa.bbb.ccc"
    // that is index 6. Choosing B when the character is already A guarantees a change, so the
    // signature no longer matches.
    tampered[tampered.find('.') + 3] = tampered[tampered.find('.') + 3] == 'A' ? 'B' : 'A';
    // This token is well formed, names the real user and has a far-off expiry. Just the signing
    // secret is wrong, so the signature check alone has to refuse it.
    const auto forged = sign_jwt(json{{"sub", session["user"]["id"]}, {"exp", 4102444800}}, "another secret");

    struct Case {
        std::string method, path;
    };
    // The transfer id need not exist: the token is checked first, so the answer is 401 and not
    // 404.
    const std::vector<Case> endpoints{{"GET", "/auth/v1/user"},
                                      {"POST", "/api/desktop/sync"},
                                      {"POST", "/api/desktop/certificates"},
                                      {"POST", "/api/desktop/proof-imports"},
                                      {"GET", "/api/proof-transfers/abc123"},
                                      {"DELETE", "/api/proof-transfers/abc123"}};
    for (const auto& e : endpoints) {
        for (const std::string& bad : {std::string(), std::string("not-a-jwt"), tampered, forged}) {
            // The empty string in the list makes auth_headers() leave out the Authorization
            // header, which covers the request with no token.
            auto headers = s.auth_headers(bad);
            auto c = s.client();
            auto r = e.method == "GET"    ? c.Get(e.path, headers)
                     : e.method == "POST" ? c.Post(e.path, headers, "{}", "application/json")
                                          : c.Delete(e.path, headers);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 401) << e.method << " " << e.path << " token " << bad;
            EXPECT_TRUE(body_of(r).is_object());
        }
    }
    // With the token, the sync endpoint answers.
    auto sync = s.post_json("/api/desktop/sync", R"({"device":{},"cursor":null,"changes":[]})", token);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->status, 200);

    // The local scope ends the session the token belongs to. The two requests after it show that
    // both halves of that session, the access token and the refresh token, stop working.
    auto out = s.client().Post("/auth/v1/logout?scope=local", s.auth_headers(token), "", "application/json");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 204);
    auto me = s.client().Get("/auth/v1/user", s.auth_headers(token));
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 401);
    auto refresh = s.post_json("/auth/v1/token?grant_type=refresh_token",
                               json{{"refresh_token", session["refresh_token"]}}.dump());
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->status, 400);
}

TEST(ServiceLogout, TheScopeSaysWhichSessionsEnd) {
    Running s;
    // A request that gets no answer counts as inactive, the same as a refused one.
    const auto active = [&](const json& session) {
        auto me = s.client().Get("/auth/v1/user", s.auth_headers(session["access_token"]));
        return me && me->status == 200;
    };
    // No HTTP status is negative, so -1 marks a request that got no answer and fails the
    // comparison with 204 or 400.
    const auto logout = [&](const json& session, const std::string& query) {
        auto r = s.client().Post("/auth/v1/logout" + query, s.auth_headers(session["access_token"]), "",
                                 "application/json");
        return r ? r->status : -1;
    };
    // Three devices of one account: "local" ends only its own, "others" all but its own, and no
    // scope (the client's default, "global") every one.
    auto a = s.sign_in(), b = s.sign_in(), c = s.sign_in();
    EXPECT_EQ(logout(a, "?scope=local"), 204);
    EXPECT_FALSE(active(a));
    EXPECT_TRUE(active(b));
    EXPECT_TRUE(active(c));
    EXPECT_EQ(logout(b, "?scope=others"), 204);
    EXPECT_TRUE(active(b));
    EXPECT_FALSE(active(c));
    // An unknown scope is refused and ends nothing. Treating it as the default would sign out
    // every device over a misspelling.
    EXPECT_EQ(logout(b, "?scope=everywhere"), 400);
    EXPECT_TRUE(active(b));
    // By now b is the one session left, so a second is needed to show that a logout without a
    // scope reaches beyond the caller's own.
    auto d = s.sign_in();
    EXPECT_EQ(logout(d, ""), 204);
    EXPECT_FALSE(active(b));
    EXPECT_FALSE(active(d));
}

// Goes from bodies that are broken or of the wrong shape, through bodies nested too deeply, to the
// deepest nesting that is still accepted.
TEST(ServiceBodies, MalformedBodiesGetA4xxJsonAnswer) {
    Running s;
    const std::string token = s.sign_in()["access_token"];
    struct Case {
        std::string path, body;
        bool with_token;
    };
    // The sign-in cases cover a truncated object, the wrong top-level type, an empty body, members
    // of the wrong type, bytes that are not UTF-8, a missing member and an unknown grant type. The
    // flag marks endpoints that need a token, so that a 401 does not hide the body check.
    const std::vector<Case> cases{
        {"/auth/v1/token?grant_type=password", "{\"email\":", false},
        {"/auth/v1/token?grant_type=password", "[]", false},
        {"/auth/v1/token?grant_type=password", "", false},
        {"/auth/v1/token?grant_type=password", R"({"email":7,"password":[]})", false},
        {"/auth/v1/token?grant_type=refresh_token", "\xff\xfe", false},
        {"/auth/v1/token?grant_type=pkce", R"({"auth_code":"x"})", false},
        {"/auth/v1/token?grant_type=unknown", "{}", false},
        {"/api/desktop/sync", "{\"changes\":[", true},
        {"/api/desktop/certificates", "null", true}};
    for (const auto& c : cases) {
        auto r = s.post_json(c.path, c.body, c.with_token ? token : std::string());
        ASSERT_TRUE(r) << c.path;
        // The range 400 to 499 is accepted because the exact code may differ by case. What matters
        // is that the request is blamed and not the server.
        EXPECT_GE(r->status, 400) << c.path << " " << c.body;
        EXPECT_LT(r->status, 500) << c.path << " " << c.body;
        EXPECT_TRUE(body_of(r).is_object()) << r->body;
    }
    // 75,000 nested arrays (about 150 KB) inside each endpoint's own members: refused with 400
    // before they are read, and the service keeps answering. 256 levels are still read.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const auto deep = nested(75000);
    // The neighbouring raw literals join at compile time, and the deep value becomes a member of
    // the payload. The closing "}}" ends the payload and then the change.
    const std::string change =
        R"({"entityType":"project","entityId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","operation":"upsert",)"
        R"("baseRevision":0,"payload":{"name":"p","deep":)" +
        deep + "}}";
    // The deep value sits inside the document member, and the rest of the proof is filled in
    // around it, so the nesting is what sets this body apart.
    const std::string proof = R"({"format":"tolvane-local-proof","version":3,"document":{"id":"d","deep":)" +
                              deep + R"(},"sessions":[],"checkpoints":[{}]})";
    const std::vector<Case> deep_cases{
        {"/auth/v1/token?grant_type=password", R"({"email":"a@b.test","password":)" + deep + "}", false},
        {"/api/desktop/sync", R"({"device":{},"changes":[)" + change + "]}", true},
        {"/api/desktop/sync", deep, true},
        {"/api/desktop/certificates",
         R"({"idempotencyKey":"key-12345","publishAuthorIdentity":false,"bundle":)" + proof + "}", true},
        {"/api/desktop/proof-imports",
         R"({"receipt":{"format":"tolvane-companion-proof","version":2,"session":{"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301"},"deep":)" +
             deep + "}}",
         true},
        {"/api/proof-transfers", R"({"iv":)" + deep + "}", true}};
    for (const auto& c : deep_cases) {
        auto headers = s.auth_headers(c.with_token ? token : std::string());
        // The header goes to each endpoint in the list, so a missing idempotency key cannot be the
        // reason for the 400 where one is expected.
        headers.emplace("Idempotency-Key", "key-12345");
        auto r = s.client().Post(c.path, headers, c.body, "application/json");
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, 400) << c.path;
        EXPECT_TRUE(body_of(r).is_object()) << r->body;
    }
    // The outer object and the changes array are two levels, and nested(254) adds the rest, which
    // makes exactly 256.
    auto shallow =
        s.post_json("/api/desktop/sync", R"({"device":{},"changes":[)" + nested(254) + "]}", token);
    ASSERT_TRUE(shallow);
    EXPECT_EQ(shallow->status, 200) << shallow->body; // read, and its one malformed item rejected
    // An unknown path is answered in JSON as well, so clients can parse an error the same way
    // wherever it comes from.
    auto missing = s.client().Get("/no/such/endpoint");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_TRUE(body_of(missing).is_object());
}

// Uses a raw socket because an HTTP client would send its request whole, and the point here is to
// stop in the middle of one.
TEST(ServiceLoad, AClientThatStallsMidRequestIsCutOff) {
    Options options;
    options.io_timeout = 1;
    Running s(options);
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(s.service().port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The header promises 100 bytes of body and one is sent, so the server is left waiting for 99
    // more.
    const std::string partial =
        "POST /auth/v1/token?grant_type=password HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";
    ASSERT_EQ(::send(sock, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
    // The server gives up on the missing body and closes; the generous limit only keeps a broken
    // server from hanging the test.
    timeval limit{30, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::array<char, 512> buffer{};
    ssize_t got = 0;
    // Reads and discards whatever the server may send before closing. The loop ends with 0 when
    // the server closes the connection and with -1 on an error or when the 30-second limit runs
    // out.
    while ((got = ::recv(sock, buffer.data(), buffer.size(), 0)) > 0) {
    }
    EXPECT_EQ(got, 0) << "the connection was not closed";
    ::close(sock);
    // A fresh request shows that cutting off the stalled client did not disturb the service.
    auto after = s.client().Get("/api/desktop/config");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// A connection from `source` (any 127.x.y.z address is loopback) to the service.
int connect_from(const char* source, int port) {
    // A failed call is caught further down, where sock is tested first so that neither bind nor
    // connect is tried on a bad descriptor.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding before connecting sets the source address the service sees. The port in from stays
    // zero, so the system picks a free one for each connection.
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        // ADD_FAILURE is used because the ASSERT macros return without a value, which does not
        // compile in a function returning int.
        ADD_FAILURE() << "cannot connect from " << source;
    }
    return sock;
}

// Sends `request` one byte at a time, `pause` apart, until it is sent or the service has ended
// the exchange (closed, or answered before the request was whole). Returns whether it ended it.
bool trickle(int sock, const std::string& request, std::chrono::milliseconds pause,
             const std::atomic<bool>& stop) {
    for (const char c : request) {
        pollfd fd{sock, POLLIN, 0};
        // The poll is both the pause and the check. It waits up to the full pause for input and
        // returns 0 if none came, in which case the next byte is sent. A closed connection also
        // counts as readable.
        if (::poll(&fd, 1, static_cast<int>(pause.count())) > 0) {
            return true; // closed, or answered, before the last byte
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end
        // the test process. A failed send counts as the service ending the exchange, but a stop
        // asked for by the test does not.
        if (stop || ::send(sock, &c, 1, MSG_NOSIGNAL) != 1) {
            return !stop;
        }
    }
    return false;
}

// The padding makes the request last: at one byte a second it needs more than 400 seconds, far
// longer than the tests that trickle it.
const std::string slow_request =
    "GET /api/desktop/config HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(400, 'x') + "\r\n\r\n";

TEST(ServiceLoad, SlowClientsFromOneAddressLeaveTheOthersServed) {
    Running s;
    // 24 connections from 127.0.0.2, each sending a byte a second (every read succeeds), more than
    // the service has workers; the requests of another address are still answered.
    constexpr int slow = 24;
    // One flag is shared by the slow threads. Each looks at it once per byte, so they finish
    // within about a second of its being set.
    std::atomic<bool> stop{false};
    std::vector<std::thread> loris;
    for (int i = 0; i < slow; ++i) {
        // The threads capture local variables by reference, which holds because they are joined
        // before the test returns.
        loris.emplace_back([&] {
            const int sock = connect_from("127.0.0.2", s.service().port());
            trickle(sock, slow_request, std::chrono::milliseconds(1000), stop);
            ::close(sock);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // let them all be accepted
    // These requests come from the default loopback address, not from 127.0.0.2. Failures are
    // counted and not asserted here, because leaving the test early would destroy threads that are
    // still running.
    int answered = 0;
    for (int i = 0; i < 5; ++i) {
        auto c = s.client();
        auto r = c.Get("/api/desktop/config");
        answered += r && r->status == 200 ? 1 : 0;
    }
    // The flag has to be set before the joins, or each join would wait for the whole padded
    // request to be sent.
    stop = true;
    for (auto& t : loris) {
        t.join();
    }
    EXPECT_EQ(answered, 5);
}

// The limit per read does not help against a client that keeps sending a little, so this test sets
// the separate limit on the request as a whole.
TEST(ServiceLoad, ARequestMustArriveWholeWithinTheDeadline) {
    Options options;
    options.request_deadline = 2;
    Running s(options);
    // 430 bytes at one per 100 ms would take 43 s; every read succeeds, yet the service ends the
    // exchange once the deadline has passed.
    const int sock = connect_from("127.0.0.3", s.service().port());
    std::atomic<bool> stop{false};
    // True means the service closed or answered before the last byte. False would mean that the
    // whole request was accepted however long it took.
    EXPECT_TRUE(trickle(sock, slow_request, std::chrono::milliseconds(100), stop));
    ::close(sock);
    auto after = s.client().Get("/api/desktop/config");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

TEST(ServiceLoad, AThousandConcurrentRequestsAreAllAnswered) {
    Running s;
    constexpr int count = 1000;
    // The counter is atomic because the client threads add to it at the same time.
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    clients.reserve(count);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        // Each thread has its own client and so its own connection, which makes the load a
        // thousand connections and not a queue on one.
        clients.emplace_back([&] {
            auto c = s.client();
            auto r = c.Get("/api/desktop/config");
            if (r && r->status == 200 && body_of(r).is_object()) {
                answered.fetch_add(1);
            }
        });
    }
    // The joins come before the clock and the counter are read, so both cover the whole run.
    for (auto& t : clients) {
        t.join();
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    std::printf("1000 concurrent GET /api/desktop/config answered in %lld ms\n", static_cast<long long>(ms));
    // The time is recorded in the test report but not checked, since it depends on the machine.
    RecordProperty("elapsed_ms", std::to_string(ms));
    EXPECT_EQ(answered.load(), count);
    // Still serving afterwards.
    auto after = s.client().Get("/api/desktop/releases");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// Sends a secret through each kind of sign-in, successful or refused, and then searches the log
// for every one of them.
TEST(ServiceLog, HoldsNoPasswordTokenOrCode) {
    Running s;
    const auto session = s.sign_in();
    (void)s.post_json("/auth/v1/token?grant_type=password",
                      json{{"email", email}, {"password", "a wrong one"}}.dump());
    auto r = s.post_json("/auth/v1/token?grant_type=refresh_token",
                         json{{"refresh_token", session["refresh_token"]}}.dump());
    ASSERT_TRUE(r);
    const std::string verifier = random_token(48);
    const auto code = s.authorize(challenge_of(verifier));
    auto exchanged = s.post_json("/auth/v1/token?grant_type=pkce",
                                 json{{"auth_code", code}, {"code_verifier", verifier}}.dump());
    ASSERT_TRUE(exchanged);
    // The id does not belong to a stored transfer. It stands in the request path, which is where a
    // log line could pick it up.
    const std::string transfer = "transfer0capability0id";
    (void)s.client().Get("/api/proof-transfers/" + transfer, s.auth_headers(session["access_token"]));

    const auto log = s.log();
    // Without this check an empty log would pass the search below. The expected line has the
    // status right after the path, so the query string is left out of it.
    EXPECT_NE(log.find("POST /auth/v1/token 200"), std::string::npos) << log;
    // Had authorize() failed, code would be empty, and since an empty string is found in any text
    // the loop would fail and not pass unnoticed.
    for (const std::string& secret :
         {std::string(password), std::string("a wrong one"), session["access_token"].get<std::string>(),
          session["refresh_token"].get<std::string>(), body_of(r)["refresh_token"].get<std::string>(), code,
          verifier, challenge_of(verifier), s.service().anon_key(), transfer}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds a secret:\n" << log;
    }
}

// Sets one fault after another on a running service and checks the next answer to each, then
// clears them.
TEST(ServiceFaults, SwitchesSetAtRunTimeShapeTheNextAnswers) {
    // The default options leave the admin endpoint off, and the 404 makes it look like any unknown
    // path.
    Running plain;
    auto closed = plain.client().Put("/__admin/faults", R"({"path":"/api/desktop/config","status":500})",
                                     "application/json");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, 404);

    Options options;
    options.admin = true;
    Running s(options);
    auto c = s.client();
    // A failed ASSERT leaves just this lambda and not the test, though the failure is still
    // recorded.
    const auto set = [&](const json& fault) {
        auto r = c.Put("/__admin/faults", fault.dump(), "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
    };
    set({{"path", "/api/desktop/config"}, {"status", 503}, {"times", 1}});
    auto failing = c.Get("/api/desktop/config");
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->status, 503);
    // The fault was set with times 1, so the first request used it up and this one gets the normal
    // answer.
    auto healed = c.Get("/api/desktop/config");
    ASSERT_TRUE(healed);
    EXPECT_EQ(healed->status, 200);

    set({{"path", "/api/desktop/releases"}, {"malformed", true}});
    auto malformed = c.Get("/api/desktop/releases");
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->status, 200);
    // The status is a normal 200 and the body alone is broken, which body_of() reports as a
    // discarded value where a throwing parse would end the test.
    EXPECT_TRUE(body_of(malformed).is_discarded());

    set({{"method", "POST"}, {"path", "/auth/v1/token"}, {"drop", true}});
    // The fault names the path without a query, yet it applies to this request, which has one.
    auto dropped = s.post_json("/auth/v1/token?grant_type=password",
                               json{{"email", email}, {"password", password}}.dump());
    // Passes if there is no answer at all or an unusable one; what must not arrive is a complete
    // session.
    EXPECT_FALSE(dropped && dropped->status == 200 && body_of(dropped).is_object());

    set({{"path", "/api/desktop/config"}, {"delayMs", 300}});
    const auto start = std::chrono::steady_clock::now();
    auto slow = c.Get("/api/desktop/config");
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->status, 200);
    // Just the lower bound is checked, because an upper one would depend on how busy the machine
    // is.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

    auto cleared = c.Delete("/__admin/faults");
    ASSERT_TRUE(cleared);
    // This path was last set to answer malformed, with no times given, so a readable object here
    // shows that the DELETE took that fault away.
    auto normal = c.Get("/api/desktop/releases");
    ASSERT_TRUE(normal);
    EXPECT_TRUE(body_of(normal).is_object());
}

} // namespace
} // namespace tolvane::service
