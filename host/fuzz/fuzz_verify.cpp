// The offline verifier on arbitrary file contents: it must end in a verdict, never a crash, an
// exception or a stack overflow; a VALID verdict has no problem and every checkpoint signed; both
// report forms can always be written.
#include "verifier.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane::verify;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Verdict verdict = verify_local_proof(text);
    if (verdict.valid != verdict.problems.empty()) {
        __builtin_trap();
    }
    if (verdict.valid && verdict.signatures_verified != verdict.checkpoints) {
        __builtin_trap();
    }
    (void)format_verdict(verdict, "fuzz");
    (void)format_verdict_json(verdict, "fuzz");
    return 0;
}
