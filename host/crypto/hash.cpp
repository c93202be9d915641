#include "crypto/hash.hpp"

#include "crypto/errors.hpp"
#include "crypto/handles.hpp"

#include <openssl/err.h>
#include <stdexcept>

namespace tolvane::crypto {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
    MdCtx ctx(EVP_MD_CTX_new());
    std::array<std::uint8_t, N> out{};
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != N) {
        throw std::runtime_error(openssl_error("digest failed"));
    }
    return out;
}

// Each digest is fetched from the default provider once per process. Passing `EVP_sha256()` and
// the like makes OpenSSL fetch the implementation again on every initialisation (a name lookup
// under a shared lock), which costs more than hashing a checkpoint's fields. When the fetch fails
// the built-in handle is used, so any error surfaces where the digest is computed.
const EVP_MD* fetched(const Md& md, const EVP_MD* fallback) {
    if (!md) {
        ERR_clear_error();
        return fallback;
    }
    return md.get();
}

} // namespace

Sha256Digest sha256(ByteView data) {
    static const Md kept(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
    static const EVP_MD* const md = fetched(kept, EVP_sha256());
    return digest<32>(md, data);
}

Sha384Digest sha384(ByteView data) {
    static const Md kept(EVP_MD_fetch(nullptr, "SHA2-384", nullptr));
    static const EVP_MD* const md = fetched(kept, EVP_sha384());
    return digest<48>(md, data);
}

Sha512Digest sha512(ByteView data) {
    static const Md kept(EVP_MD_fetch(nullptr, "SHA2-512", nullptr));
    static const EVP_MD* const md = fetched(kept, EVP_sha512());
    return digest<64>(md, data);
}

} // namespace tolvane::crypto
