#pragma once

// Checks a local proof file independently of the application: both hash chains recomputed from
// their fields, links, sequence numbers, monotonic totals, device signatures and key id, the
// declarations of pastes, and the document text against the last checkpoint.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::verify {

struct Problem {
    std::string where;   // a JSON path into the file, e.g. "$.checkpoints[2].hash"
    std::string problem; // what is wrong there, in plain words
};

struct Verdict {
    bool valid = false;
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
    // The file's format version (2 or 3; 0 when unreadable).
    std::int64_t version = 0;
    // What the verdict cannot vouch for, in plain words (not problems).
    std::vector<std::string> notes;
};

// Never throws for any input text; malformed JSON, missing members and wrong types are
// reported as problems.
Verdict verify_local_proof(std::string_view file_text);

// The short human-readable verdict, and the machine form ("--json").
std::string format_verdict(const Verdict& verdict, std::string_view file_name);
std::string format_verdict_json(const Verdict& verdict, std::string_view file_name);

} // namespace tolvane::verify
