// The credential manifest parser and the read path that trusts it: any main-entry text must
// give either a value or credential_read_failed, and a parsed manifest must be within bounds
// and survive being written back.
#include "store/credential_store.hpp"
#include "store/memory_backend.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvane::store;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto manifest = parse_manifest(text);
    if (manifest) {
        if (manifest->count < 1 || manifest->count > max_chunk_count || manifest->value_id.empty()) {
            __builtin_trap();
        }
        if (parse_manifest(format_manifest(*manifest)) != manifest) {
            __builtin_trap();
        }
    }

    MemoryBackend backend;
    backend.put("k", std::string(text));
    if (manifest) {
        for (std::size_t i = 0; i < manifest->count; ++i) {
            backend.put(chunk_account("k", manifest->value_id, i), "c");
        }
    }
    CredentialStore store(backend);
    const auto got = store.get("k");
    if (!got) {
        if (got.error() != "credential_read_failed") {
            __builtin_trap();
        }
    } else if (!got->has_value()) {
        __builtin_trap(); // the main entry exists
    } else if (manifest && **got != std::string(manifest->count, 'c')) {
        __builtin_trap();
    }

    // Chunking the same bytes as a value: pieces join back to the input.
    std::string joined;
    for (auto piece : split_chunks(text)) {
        joined += piece;
    }
    if (joined != text) {
        __builtin_trap();
    }
    return 0;
}
