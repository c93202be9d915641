#include "bridge/sql/digest.hpp"

#include <openssl/evp.h>
#include <utility>

namespace tolvane::sql {

namespace {

// Owns one EVP_MD_CTX (local to the migration checksums; see host/crypto for shared wrappers).
class DigestContext {
public:
    DigestContext() noexcept : context_(EVP_MD_CTX_new()) {}
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
    ~DigestContext() noexcept { EVP_MD_CTX_free(context_); }

    [[nodiscard]] EVP_MD_CTX* get() const noexcept { return context_; }

private:
    EVP_MD_CTX* context_;
};

} // namespace

Result<Sha384> sha384(std::string_view data) {
    DigestContext context;
    Sha384 digest{};
    unsigned int length = 0;
    if (context.get() == nullptr || EVP_DigestInit_ex(context.get(), EVP_sha384(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
        return fail("unable to compute a SHA-384 digest");
    }
    return digest;
}

} // namespace tolvane::sql
