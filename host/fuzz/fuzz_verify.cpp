// The offline verifier on arbitrary file contents: it must end in a verdict, never a crash, an
// exception or a stack overflow; a verdict has problems exactly when it is INVALID, a verdict
// that is not INVALID has every checkpoint signed, only the VALID level is valid; both report
// forms can always be written.
#include "verifier.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane::verify;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Verdict verdict = verify_local_proof(text);
    const bool invalid = verdict.level == Level::invalid;
    if (invalid != !verdict.problems.empty() || verdict.valid != (verdict.level == Level::valid)) {
        __builtin_trap();
    }
    if (!invalid && verdict.signatures_verified != verdict.checkpoints) {
        __builtin_trap();
    }
    (void)format_verdict(verdict, "fuzz");
    (void)format_verdict_json(verdict, "fuzz");
    return 0;
}
