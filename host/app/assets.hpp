#pragma once

#include "common/result.hpp"

#include <span>
#include <string>
#include <string_view>

namespace tolvane::assets {

struct EmbeddedAsset {
    std::string_view path; // absolute, e.g. "/index.html"
    std::span<const unsigned char> brotli;
    std::size_t size; // decompressed size
};

// The UI bundle compiled into the program (generated at build time).
std::span<const EmbeddedAsset> embedded();

struct Asset {
    std::string mime;
    std::string body;
    bool is_document; // documents carry the Content-Security-Policy
};

// Looks a request path up in `table` ("/" means "/index.html"; a query or fragment is ignored)
// and decompresses it. Fails with "not found" for unknown paths and with a message when the
// stored data does not decode; both are answered as 404 by the scheme handler.
Result<Asset> find(std::span<const EmbeddedAsset> table, std::string_view path);

// MIME type from the file name's extension.
std::string_view mime_type(std::string_view path);

// Brotli decompression with the expected size as an upper bound.
Result<std::string> decompress(std::span<const unsigned char> data, std::size_t size);

} // namespace tolvane::assets
