#include "crypto/hash.hpp"

#include "crypto/errors.hpp"
#include "crypto/handles.hpp"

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

} // namespace

Sha256Digest sha256(ByteView data) {
    return digest<32>(EVP_sha256(), data);
}

Sha384Digest sha384(ByteView data) {
    return digest<48>(EVP_sha384(), data);
}

Sha512Digest sha512(ByteView data) {
    return digest<64>(EVP_sha512(), data);
}

} // namespace tolvane::crypto
