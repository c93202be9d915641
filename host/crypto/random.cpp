#include "crypto/random.hpp"

#include <cerrno>
#include <sys/random.h>

namespace tolvane::crypto {

bool os_random_bytes(std::span<std::uint8_t> out) noexcept {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // Blocks only until the kernel's pool is initialised at boot; never returns weak bytes.
        const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            wipe(out.data(), out.size());
            return false;
        }
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace tolvane::crypto
