/*
 * Looks a request path up in a table of Brotli-compressed files and hands back the body with its
 * MIME type. The lookup normalises the path first, so the table match and the MIME choice both see
 * the same cleaned string. A decode failure passes its own message up to the caller.
 */
#include "app/assets.hpp"

#include <algorithm>
#include <array>
#include <brotli/decode.h>

namespace tolvane::assets {

std::string_view mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".woff2", "font/woff2"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    }};
    // Matching is case-sensitive on the path's end; no entry is a suffix of another, so their
    // order is free.
    for (const auto& [ext, type] : types) {
        if (path.ends_with(ext)) {
            return type;
        }
    }
    return "application/octet-stream";
}

Result<std::string> decompress(std::span<const unsigned char> data, std::size_t size) {
    std::string out(size, '\0');
    std::size_t decoded = size;
    // A size of zero still needs a valid output pointer for the decoder.
    uint8_t empty = 0;
    auto* target = size == 0 ? &empty : reinterpret_cast<uint8_t*>(out.data());
    // `decoded` goes in as the buffer's capacity and comes back as the bytes written: a longer
    // stream fails for lack of room, a shorter one at the size comparison.
    if (BrotliDecoderDecompress(data.size(), data.data(), &decoded, target) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != size) {
        return fail("embedded asset does not decode");
    }
    return out;
}

Result<Asset> find(std::span<const EmbeddedAsset> table, std::string_view path) {
    // Without "?" or "#" the search gives npos and the whole path stays; "/?x=1" becomes "/" and
    // then "/index.html".
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty() || path == "/") {
        path = "/index.html";
    }
    auto it =
        std::find_if(table.begin(), table.end(), [&](const EmbeddedAsset& a) { return a.path == path; });
    if (it == table.end()) {
        return fail("not found");
    }
    auto body = decompress(it->brotli, it->size);
    if (!body) {
        return fail(body.error());
    }
    const auto mime = mime_type(path);
    return Asset{std::string(mime), std::move(*body), mime == "text/html"};
}

} // namespace tolvane::assets
