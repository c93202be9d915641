// The verifier on a proof exported by the UI layer (tests/fixtures/valid-proof.json, written by
// ui/tests/proofVerify.test.ts) and on damaged and malformed variants of it.
#include "tests/proof_builder.hpp"
#include "verifier.hpp"

#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

using tolvane::verify::format_verdict;
using tolvane::verify::format_verdict_json;
using tolvane::verify::Verdict;
using tolvane::verify::verify_local_proof;

namespace {

std::string fixture_text() {
    std::ifstream file(std::string(TOLVANE_VERIFY_FIXTURES) + "/valid-proof.json");
    std::stringstream buffer;
    buffer << file.rdbuf();
    return buffer.str();
}

bool has_problem_at(const Verdict& verdict, const std::string& where) {
    for (const auto& p : verdict.problems) {
        if (p.where == where) {
            return true;
        }
    }
    return false;
}

std::string describe(const Verdict& verdict) {
    return format_verdict(verdict, "proof");
}

} // namespace

TEST(Verifier, AcceptsAnExportedProof) {
    const auto text = fixture_text();
    ASSERT_FALSE(text.empty());
    const auto verdict = verify_local_proof(text);
    EXPECT_TRUE(verdict.valid) << describe(verdict);
    EXPECT_EQ(verdict.checkpoints, verdict.signatures_verified);
    EXPECT_GE(verdict.checkpoints, 2u);
    EXPECT_EQ(describe(verdict).rfind("VALID: ", 0), 0u);
    const auto report = nlohmann::json::parse(format_verdict_json(verdict, "proof"));
    EXPECT_EQ(report.at("valid"), true);
}

TEST(Verifier, FindsEveryKindOfChange) {
    const auto original = nlohmann::json::parse(fixture_text());
    using Change = void (*)(nlohmann::json&);
    const std::tuple<const char*, Change, const char*> cases[] = {
        {"text", [](nlohmann::json& p) { p["document"]["content"] = "<p>Another text</p>"; },
         "$.document.content"},
        {"stats", [](nlohmann::json& p) { p["checkpoints"][0]["stats"]["pasted"] = 99; },
         "$.checkpoints[0].hash"},
        {"decreasing totals", [](nlohmann::json& p) { p["checkpoints"][1]["activeSeconds"] = -1; },
         "$.checkpoints[1].activeSeconds"},
        {"dropped link", [](nlohmann::json& p) { p["checkpoints"].erase(1); }, "$.checkpoints[1].sequence"},
        {"reordered links", [](nlohmann::json& p) { std::swap(p["checkpoints"][0], p["checkpoints"][1]); },
         "$.checkpoints[0].previousHash"},
        {"dropped ledger", [](nlohmann::json& p) { p.erase("operations"); },
         "$.checkpoints[2].operationHead"},
        {"other key",
         [](nlohmann::json& p) { p["device"]["publicKey"] = "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik="; },
         "$.device.keyId"},
        {"undeclared", [](nlohmann::json& p) { p["disclosures"][0]["origin"] = nullptr; },
         "$.disclosures[0].origin"},
        {"unknown origin", [](nlohmann::json& p) { p["disclosures"][0]["origin"] = "mine"; },
         "$.disclosures[0].origin"},
        {"session shrunk",
         [](nlohmann::json& p) {
             for (auto& s : p["sessions"]) {
                 s["stats"]["typed"] = 0;
             }
         },
         "$.sessions"},
        {"wrong format", [](nlohmann::json& p) { p["format"] = "other"; }, "$.format"},
    };
    for (const auto& [what, change, where] : cases) {
        auto proof = original;
        change(proof);
        const auto verdict = verify_local_proof(proof.dump(2));
        EXPECT_FALSE(verdict.valid) << what;
        EXPECT_TRUE(has_problem_at(verdict, where)) << what << "\n" << describe(verdict);
    }
}

TEST(Verifier, ContentOutsideTheEditorsMarkupIsInvalid) {
    // Each of these shows text (or could) that the hashed text leaves out; the hash still matches.
    const auto original = nlohmann::json::parse(fixture_text());
    const std::string content = original["document"]["content"];
    for (const char* added :
         {R"(<input value="I wrote none of this">)", R"(<img alt="forged">)", R"(<p title="forged"></p>)",
          "<span></span>", R"(<p style="color: red;"></p>)"}) {
        auto proof = original;
        proof["document"]["content"] = content + added;
        const auto verdict = verify_local_proof(proof.dump(2));
        EXPECT_FALSE(verdict.valid) << added;
        ASSERT_EQ(verdict.problems.size(), 1u) << describe(verdict);
        EXPECT_EQ(verdict.problems[0].where, "$.document.content");
    }
    auto aligned = original;
    aligned["document"]["content"] = R"(<div style="text-align: center;">)" + content + "</div><!-- note -->";
    EXPECT_TRUE(verify_local_proof(aligned.dump(2)).valid);
}

// Two editor pastes (46 characters) in two sessions, declared and signed.
nlohmann::json two_pastes() {
    tolvane::verify::testing::ProofBuilder builder;
    builder.start_session();
    builder.type(120);
    builder.paste(30);
    builder.checkpoint();
    builder.start_session();
    builder.paste(16, "ai_bozza");
    builder.checkpoint();
    return builder.build();
}

TEST(Verifier, DeclarationsAddUpToTheSignedPasteTotals) {
    using Change = void (*)(nlohmann::json&);
    const std::tuple<const char*, Change, const char*> cases[] = {
        {"drop every declaration", [](nlohmann::json& p) { p["disclosures"] = nlohmann::json::array(); },
         "0 declarations where the last checkpoint signed 2 pastes"},
        {"drop one", [](nlohmann::json& p) { p["disclosures"].erase(1); },
         "1 declaration where the last checkpoint signed 2 pastes"},
        {"shrink one", [](nlohmann::json& p) { p["disclosures"][1]["characterCount"] = 6; },
         "declare 36 pasted characters where the last checkpoint signed 46"},
        {"grow one", [](nlohmann::json& p) { p["disclosures"][0]["characterCount"] = 31; },
         "declare 47 pasted characters where the last checkpoint signed 46"},
        {"add one", [](nlohmann::json& p) { p["disclosures"].push_back(p["disclosures"][0]); },
         "3 declarations where the last checkpoint signed 2 pastes"},
        {"reassign session", [](nlohmann::json& p) { p["disclosures"][0]["sessionId"] = "session-9"; },
         "names no listed session"},
    };
    const auto honest = two_pastes();
    const auto verdict = verify_local_proof(honest.dump(2));
    ASSERT_TRUE(verdict.problems.empty()) << describe(verdict);
    for (const auto& [what, change, problem] : cases) {
        auto proof = honest;
        change(proof);
        const auto changed = verify_local_proof(proof.dump(2));
        EXPECT_FALSE(changed.valid) << what;
        const bool found = std::any_of(changed.problems.begin(), changed.problems.end(), [&](const auto& p) {
            return p.where.starts_with("$.disclosures") && p.problem.starts_with(problem);
        });
        EXPECT_TRUE(found) << what << "\n" << describe(changed);
    }
}

TEST(Verifier, VersionThreeSignsTheDeclarationsAndSessions) {
    tolvane::verify::testing::ProofBuilder builder;
    builder.start_session();
    builder.type(120);
    builder.paste(30, "ai_bozza");
    builder.checkpoint();
    builder.start_session();
    builder.paste(16, "citazione");
    builder.export_checkpoint(3);
    const auto honest = builder.build();
    const auto verdict = verify_local_proof(honest.dump(2));
    ASSERT_TRUE(verdict.valid) << describe(verdict);
    EXPECT_EQ(verdict.version, 3);
    EXPECT_TRUE(verdict.notes.empty());

    // What version 2 could not catch: an AI draft relabelled as personal notes, a session's
    // time or counts moved, and the digests stripped from the export's link.
    using Change = void (*)(nlohmann::json&);
    const std::tuple<const char*, Change, const char*> cases[] = {
        {"relabel an origin", [](nlohmann::json& p) { p["disclosures"][0]["origin"] = "appunti_personali"; },
         "$.disclosures"},
        {"move a session's time",
         [](nlohmann::json& p) { p["sessions"][0]["startedAt"] = "2026-01-01T08:00:00.000Z"; }, "$.sessions"},
        {"move counts between sessions",
         [](nlohmann::json& p) {
             p["sessions"][0]["stats"]["typed"] = 100;
             p["sessions"][1]["stats"]["typed"] = 20;
         },
         "$.sessions"},
        {"strip the digests", [](nlohmann::json& p) { p["checkpoints"][1].erase("declarationsDigest"); },
         "$.checkpoints[1].hash"},
    };
    for (const auto& [what, change, where] : cases) {
        auto proof = honest;
        change(proof);
        const auto changed = verify_local_proof(proof.dump(2));
        EXPECT_FALSE(changed.valid) << what;
        EXPECT_TRUE(has_problem_at(changed, where)) << what << "\n" << describe(changed);
    }
    // The same relabelling in a version-2 file cannot be caught, and the verdict says so: never
    // valid, a weaker level of its own with its own word and exit status.
    const auto v2 = verify_local_proof(two_pastes().dump(2));
    ASSERT_TRUE(v2.problems.empty()) << describe(v2);
    EXPECT_FALSE(v2.valid);
    EXPECT_EQ(v2.level, tolvane::verify::Level::unsigned_statements);
    EXPECT_EQ(tolvane::verify::exit_status(v2), 3);
    EXPECT_EQ(describe(v2).rfind("PARTLY VERIFIED: ", 0), 0u) << describe(v2);
    ASSERT_EQ(v2.notes.size(), 1u);
    EXPECT_NE(v2.notes[0].find("not signed"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(format_verdict_json(v2, "proof")).at("level"), "partly-verified");
}

// A chain of three links and an export, the keyring reset after link 2 when `reset` is given.
nlohmann::json keyed_proof(int version, std::optional<std::uint8_t> reset = std::nullopt,
                           std::int64_t typed = 40) {
    tolvane::verify::testing::ProofBuilder builder(7);
    builder.start_session();
    builder.type(typed);
    builder.paste(12, "ai_bozza");
    builder.checkpoint();
    builder.type(40);
    builder.checkpoint();
    if (reset) {
        builder.use_key(*reset);
    }
    builder.type(40);
    builder.checkpoint();
    builder.export_checkpoint(version);
    return builder.build();
}

TEST(Verifier, EachLinkVerifiesWithTheKeyItNames) {
    const auto proof = keyed_proof(4, 9);
    const auto verdict = verify_local_proof(proof.dump(2));
    ASSERT_TRUE(verdict.valid) << describe(verdict);
    EXPECT_EQ(verdict.signatures_verified, 4u);
    const auto old_key = proof["deviceKeys"][0]["keyId"].get<std::string>();
    const auto new_key = proof["deviceKeys"][1]["keyId"].get<std::string>();
    EXPECT_EQ(verdict.signed_by,
              fmt::format("signed by 2 device keys: {} (checkpoints 1–2), {} (3–4)", old_key, new_key));
    EXPECT_NE(describe(verdict).find(verdict.signed_by), std::string::npos);
    // Nothing is called a key change any more: a link whose key the file does not carry cannot be
    // checked, whatever it names.
    auto dropped = proof;
    dropped["deviceKeys"].erase(0);
    const auto unknown = verify_local_proof(dropped.dump(2));
    EXPECT_FALSE(unknown.valid);
    ASSERT_EQ(unknown.problems.size(), 1u) << describe(unknown);
    EXPECT_EQ(unknown.problems[0].where, "$.checkpoints");
    EXPECT_EQ(unknown.problems[0].problem,
              fmt::format("checkpoints 1–2 name a device key this file does not carry (keyId {}), so their "
                          "signatures cannot be checked",
                          old_key));
}

// Forged proofs that earlier verified, or read as a key change: each one is refused.
TEST(Verifier, ForgeriesThatPassedAsADowngradeOrAKeyChangeAreInvalid) {
    const auto v3 = keyed_proof(3);
    const auto v4 = keyed_proof(4);
    // The same chain with 400 characters typed instead of 40: every hash recomputed and signed.
    const auto inflated3 = keyed_proof(3, std::nullopt, 400);
    const auto inflated4 = keyed_proof(4, std::nullopt, 400);
    const auto disguise = [](nlohmann::json& p, const nlohmann::json& honest, const std::string& key_id) {
        // The inflated links' recomputed hashes with the honest links' old signatures, dressed as
        // signed by another key.
        for (std::size_t i = 0; i < 3; ++i) {
            p["checkpoints"][i]["deviceSignature"] = honest["checkpoints"][i]["deviceSignature"];
            p["checkpoints"][i]["deviceKeyId"] = key_id;
        }
    };
    const std::tuple<const char*, nlohmann::json, std::function<void(nlohmann::json&)>, const char*> cases[] =
        {
            {"downgrade, relabelled origin", v3,
             [](nlohmann::json& p) {
                 p["version"] = 2;
                 p["disclosures"][0]["origin"] = "appunti_personali";
             },
             "$.disclosures"},
            {"downgrade, invented 3-hour session", v3,
             [](nlohmann::json& p) {
                 p["version"] = 2;
                 auto session = p["sessions"][0];
                 session["id"] = "session-invented";
                 session["activeSeconds"] = 10800;
                 p["sessions"].push_back(session);
             },
             "$.sessions"},
            {"downgrade of version 4 to 3, another title", v4,
             [](nlohmann::json& p) {
                 p["version"] = 3;
                 p["document"]["title"] = "Another essay";
             },
             "$.document.title"},
            {"downgrade of version 4 to 3 without its key list", v4,
             [](nlohmann::json& p) {
                 p["version"] = 3;
                 p.erase("deviceKeys");
             },
             "$.version"},
            {"version 3: recomputed hashes, old signatures, another key id", inflated3,
             [&](nlohmann::json& p) { disguise(p, v3, std::string(32, 'a')); }, "$.checkpoints"},
            {"version 4: the same, the key not listed", inflated4,
             [&](nlohmann::json& p) { disguise(p, v4, std::string(32, 'a')); }, "$.checkpoints"},
            {"version 4: the same, naming the listed key", inflated4,
             [&](nlohmann::json& p) { disguise(p, v4, v4["deviceKeys"][0]["keyId"].get<std::string>()); },
             "$.checkpoints[0].deviceSignature"},
            {"version 4: another title", v4,
             [](nlohmann::json& p) { p["document"]["title"] = "Another essay"; }, "$.document.title"},
            {"version 4: another export time", v4,
             [](nlohmann::json& p) { p["exportedAt"] = "2027-01-01T11:00:00.000Z"; }, "$.exportedAt"},
            {"version 4: a link without its key id", v4,
             [](nlohmann::json& p) { p["checkpoints"][1].erase("deviceKeyId"); },
             "$.checkpoints[1].deviceKeyId"},
            {"version 4: a key id that is not the key's", v4,
             [](nlohmann::json& p) { p["deviceKeys"][0]["keyId"] = std::string(32, 'b'); },
             "$.deviceKeys[0].keyId"},
        };
    for (const auto& [what, honest, change, where] : cases) {
        auto proof = honest;
        change(proof);
        const auto verdict = verify_local_proof(proof.dump(2));
        EXPECT_EQ(verdict.level, tolvane::verify::Level::invalid) << what << "\n" << describe(verdict);
        EXPECT_EQ(tolvane::verify::exit_status(verdict), 1) << what;
        EXPECT_TRUE(has_problem_at(verdict, where)) << what << "\n" << describe(verdict);
    }
    // A relabelled origin signed again by a key the file does not name.
    tolvane::verify::testing::ProofBuilder builder(7);
    builder.start_session();
    builder.paste(12, "appunti_personali");
    builder.checkpoint();
    builder.use_key(9);
    builder.export_checkpoint(4);
    auto resigned = builder.build();
    resigned["deviceKeys"].erase(1);
    resigned["device"]["keyId"] = v4["device"]["keyId"];
    resigned["device"]["publicKey"] = v4["device"]["publicKey"];
    EXPECT_TRUE(has_problem_at(verify_local_proof(resigned.dump(2)), "$.checkpoints"));
}

TEST(Verifier, TheTitleAndExportTimeAreSignedFromVersionFour) {
    const auto v3 = verify_local_proof(keyed_proof(3).dump(2));
    const auto v4 = verify_local_proof(keyed_proof(4).dump(2));
    ASSERT_TRUE(v3.valid && v4.valid) << describe(v3) << describe(v4);
    using Strings = std::vector<std::string>;
    EXPECT_EQ(v3.unsigned_members, (Strings{"$.device.name", "$.document.title", "$.exportedAt"}));
    EXPECT_EQ(v4.unsigned_members, (Strings{"$.device.name"}));
    EXPECT_NE(describe(v4).find("unsigned   $.device.name:"), std::string::npos) << describe(v4);
}

TEST(Verifier, SignedDeclarationsThePasteTotalsDidNotCountAreNamedNotForged) {
    // A kill between storing a declaration and its counters: one declaration more than the signed
    // pastes. Signed by the export (version 3 on) it is valid with a note; in version 2 the
    // declarations are not signed, so it stays a problem.
    const auto build = [](int version) {
        tolvane::verify::testing::ProofBuilder builder;
        builder.start_session();
        builder.type(40);
        builder.paste(12);
        builder.checkpoint();
        builder.uncounted_paste(30);
        if (version == 2) {
            builder.checkpoint();
        } else {
            builder.export_checkpoint(version);
        }
        return verify_local_proof(builder.build().dump(2));
    };
    for (const int version : {3, 4}) {
        const auto verdict = build(version);
        EXPECT_TRUE(verdict.valid) << version << "\n" << describe(verdict);
        ASSERT_EQ(verdict.notes.size(), 1u) << describe(verdict);
        EXPECT_EQ(
            verdict.notes[0].rfind("2 declarations where the last checkpoint signed 1 paste, 42 declared "
                                   "pasted characters where it signed 12: 1 declared paste was not "
                                   "counted",
                                   0),
            0u)
            << verdict.notes[0];
    }
    const auto v2 = build(2);
    EXPECT_FALSE(v2.valid);
    EXPECT_TRUE(has_problem_at(v2, "$.disclosures")) << describe(v2);
}

TEST(Verifier, APastedReplaceAllDeclaresItsReplacementText) {
    // The replacement text disclosed may be shorter than what the replace-all inserted (the
    // replacement "phrase continues" for the disclosed "phrase" inserts 10 more characters), never
    // longer; the signed ledger entry bounds the difference.
    using tolvane::verify::testing::ProofBuilder;
    const auto build = [](std::int64_t disclosed) {
        ProofBuilder builder;
        builder.type(40);
        builder.paste(12);
        builder.checkpoint();
        builder.pasted_replace_all(/*inserted=*/22, /*deleted=*/9, disclosed);
        builder.checkpoint();
        return verify_local_proof(builder.build().dump());
    };
    for (const std::int64_t disclosed : {12, 22}) {
        const auto verdict = build(disclosed);
        EXPECT_TRUE(verdict.problems.empty()) << disclosed << "\n" << describe(verdict);
    }
    EXPECT_FALSE(build(23).valid);
    // Without the ledger entry the same declarations claim too little.
    ProofBuilder builder;
    builder.type(40);
    builder.paste(12);
    builder.checkpoint();
    builder.pasted_replace_all(22, 9, 12);
    builder.checkpoint();
    auto proof = builder.build();
    proof["operations"][0]["source"] = "typed_command";
    const auto verdict = verify_local_proof(proof.dump());
    EXPECT_TRUE(has_problem_at(verdict, "$.operations[0].hash"));
    EXPECT_TRUE(has_problem_at(verdict, "$.disclosures")) << describe(verdict);
}

TEST(Verifier, AnUndoneOrRedoneTransformationIsAnOperationType) {
    using tolvane::verify::testing::ProofBuilder;
    const auto build = [](std::string_view type) {
        ProofBuilder builder;
        builder.type(40);
        builder.checkpoint();
        builder.operation("replace_all", "typed_command", 6, 7);
        builder.operation(type, "typed_command", 7, 6);
        builder.checkpoint();
        return verify_local_proof(builder.build().dump());
    };
    for (const std::string_view type : {"undo_transformation", "redo_transformation"}) {
        const auto verdict = build(type);
        EXPECT_TRUE(verdict.problems.empty()) << type << "\n" << describe(verdict);
    }
    EXPECT_TRUE(has_problem_at(build("undo"), "$.operations[1].type"));
}

TEST(Verifier, ALongChainIsCheckedSignatureBySignature) {
    // Long enough to be split across threads: each bad signature is still found, in its place.
    tolvane::verify::testing::ProofBuilder builder;
    for (int i = 0; i < 400; ++i) {
        builder.type(3);
        builder.checkpoint();
    }
    auto proof = builder.build();
    const auto verdict = verify_local_proof(proof.dump());
    EXPECT_TRUE(verdict.problems.empty()) << describe(verdict);
    EXPECT_EQ(verdict.signatures_verified, 400u);
    // Another checkpoint's signature in two places (hashes unchanged): exactly those two fail.
    proof["checkpoints"][137]["deviceSignature"] = proof["checkpoints"][136]["deviceSignature"];
    proof["checkpoints"][398]["deviceSignature"] = proof["checkpoints"][0]["deviceSignature"];
    const auto changed = verify_local_proof(proof.dump());
    EXPECT_EQ(changed.signatures_verified, 398u);
    ASSERT_EQ(changed.problems.size(), 2u) << describe(changed);
    EXPECT_EQ(changed.problems[0].where, "$.checkpoints[137].deviceSignature");
    EXPECT_EQ(changed.problems[1].where, "$.checkpoints[398].deviceSignature");
}

TEST(Verifier, ALongListReadsAsTheWholeTextDoes) {
    // Over half a megabyte of checkpoints: each entry is parsed on its own, on several cores, where
    // its link is read, and every damage to the text between entries still reads as it does when
    // the file is parsed in one piece.
    tolvane::verify::testing::ProofBuilder builder;
    for (int i = 0; i < 1200; ++i) {
        builder.type(3);
        builder.checkpoint();
    }
    auto proof = builder.build();
    const std::string text = proof.dump();
    ASSERT_GT(text.size(), 600'000u);
    const auto between = text.find("},{", text.size() / 2) + 1; // a comma between two entries
    const auto list_end = text.find("}]", text.find("\"checkpoints\":"));
    const auto edit = [&](std::size_t at, std::size_t length, std::string_view with) {
        return std::string(text).replace(at, length, with);
    };
    const std::tuple<const char*, std::string, const char*> cases[] = {
        {"intact", text, nullptr},
        {"a stray comma between entries", edit(between, 1, ",,"), "$"},
        {"an empty entry between commas", edit(between, 1, ", ,"), "$"},
        {"a comma after the last entry", edit(list_end, 2, "},]"), "$"},
        {"a missing comma", edit(between, 1, " "), "$"},
        {"the list's name written with an escape",
         edit(text.find("\"checkpoints\":"), 14, R"("checkpoint\u0073":)"), nullptr},
        {"an entry changed late in the list",
         edit(text.find("\"typed\":", text.size() * 9 / 10), 8, "\"typed\":1"), "$.checkpoints["},
    };
    for (const auto& [name, changed, where] : cases) {
        const auto verdict = verify_local_proof(changed);
        if (where == nullptr) {
            EXPECT_TRUE(verdict.problems.empty()) << name << "\n" << describe(verdict);
            EXPECT_EQ(verdict.signatures_verified, 1200u) << name;
        } else {
            ASSERT_FALSE(verdict.problems.empty()) << name;
            EXPECT_EQ(verdict.problems[0].where.rfind(where, 0), 0u) << name << "\n" << describe(verdict);
            EXPECT_EQ(verdict.problems[0].problem == "the file is not valid JSON", std::string(where) == "$")
                << name;
        }
    }
    // The changed entry is named by its place in the whole list.
    auto late = proof;
    late["checkpoints"][1100]["stats"]["typed"] = 1;
    const auto verdict = verify_local_proof(late.dump());
    EXPECT_TRUE(has_problem_at(verdict, "$.checkpoints[1100].hash")) << describe(verdict);
}

TEST(Verifier, DeepNestingIsInvalidNotACrash) {
    // Operation metadata is hashed with the rest of its entry; 60,000 levels used to overflow the stack.
    auto proof = nlohmann::json::parse(fixture_text());
    const std::string deep = std::string(60000, '[') + std::string(60000, ']');
    auto text = proof.dump();
    const std::string marker = R"("metadata":{"occurrenceCount":2})";
    const auto at = text.find(marker);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, marker.size(), R"("metadata":{"occurrenceCount":2,"x":)" + deep + "}");
    const auto verdict = verify_local_proof(text);
    EXPECT_FALSE(verdict.valid);
    ASSERT_EQ(verdict.problems.size(), 1u) << describe(verdict);
    EXPECT_EQ(verdict.problems[0].where, "$");
    EXPECT_EQ(verdict.problems[0].problem, "is nested deeper than 256 levels (no proof is)");
}

TEST(Verifier, NeverCrashesOnMalformedInput) {
    const char* inputs[] = {
        "",
        "null",
        "\"text\"",
        "{",
        "{\"format\":\"tolvane-local-proof\",\"version\":2}",
        "{\"checkpoints\":[{}],\"sessions\":[[]],\"disclosures\":[1],\"operations\":{}}",
        "{\"checkpoints\":[{\"sequence\":1e400}]}",
        "{\"document\":{\"id\":[],\"content\":5},\"device\":{\"publicKey\":\"\"}}",
        "{\"checkpoints\":[{\"operationHead\":7,\"stats\":{\"typed\":\"1\"}}],\"operations\":[{\"metadata\":["
        "]}]}",
        "\xff\xfe{}",
    };
    for (const char* input : inputs) {
        const auto verdict = verify_local_proof(input);
        EXPECT_FALSE(verdict.valid) << input;
        EXPECT_FALSE(verdict.problems.empty()) << input;
        EXPECT_NO_THROW((void)format_verdict_json(verdict, input));
    }
}
