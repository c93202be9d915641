#pragma once

// Checks a local proof file independently of the application: both hash chains recomputed from
// their fields, links, sequence numbers, monotonic totals, device signatures (each with the key
// it names, from version 4) and key ids, the declarations of pastes, what the export's checkpoint
// signed, and the document text against the last checkpoint.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::verify {

struct Problem {
    std::string where;   // a JSON path into the file, e.g. "$.checkpoints[2].hash"
    std::string problem; // what is wrong there, in plain words
};

// How far a proof could be verified. `unsigned_statements`: nothing failed, but the file is a
// version-2 proof, whose declared origins and sessions are the writer's word, signed only as
// totals; it is never reported as valid.
enum class Level : std::uint8_t { invalid, unsigned_statements, valid };

struct Verdict {
    // Fully verified: `level` is `valid`. Only this may be certified.
    bool valid = false;
    Level level = Level::invalid;
    std::vector<Problem> problems;
    // What was looked at, for the summary.
    std::string document_id;
    std::string document_title;
    std::string key_id;
    std::size_t sessions = 0;
    std::size_t checkpoints = 0;
    std::size_t signatures_verified = 0;
    std::size_t operations = 0;
    std::size_t disclosures = 0;
    // The file's format version (2, 3 or 4; 0 when unreadable). A file that carries what only a
    // later version signs is read as that version, whatever it says.
    std::int64_t version = 0;
    // What the verdict cannot vouch for, in plain words (not problems).
    std::vector<std::string> notes;
    // The keys whose signatures verified and the checkpoints each signed, in plain words:
    // "signed by device key …" or "signed by 2 device keys: … (checkpoints 1–5), … (6–9)".
    std::string signed_by;
    // Members shown with the proof that no signature covers (JSON paths).
    std::vector<std::string> unsigned_members;
};

// The verdict's word: "VALID", "PARTLY VERIFIED" or "INVALID".
std::string_view level_word(Level level);

// The exit status of tolvane-verify: 0 valid, 1 invalid, 3 partly verified (2 is for a file
// that cannot be read at all, or wrong arguments).
int exit_status(const Verdict& verdict);

// Never throws for any input text; malformed JSON, missing members and wrong types are
// reported as problems.
Verdict verify_local_proof(std::string_view file_text);

// The short human-readable verdict, and the machine form ("--json").
std::string format_verdict(const Verdict& verdict, std::string_view file_name);
std::string format_verdict_json(const Verdict& verdict, std::string_view file_name);

} // namespace tolvane::verify
