/*
 * Computes a SHA-384 digest in one pass over the input.
 */
#include "bridge/sql/digest.hpp"

#include "crypto/errors.hpp"
#include "crypto/handles.hpp"

namespace tolvane::sql {

Result<Sha384> sha384(std::string_view data) {
    crypto::MdCtx context(EVP_MD_CTX_new());
    Sha384 digest{};
    unsigned int length = 0;
    // The null check comes first, so a failed allocation never reaches OpenSSL, and the length
    // test ensures that all 48 bytes were written.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha384(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
        return fail(crypto::openssl_error("unable to compute a SHA-384 digest"));
    }
    return digest;
}

} // namespace tolvane::sql
