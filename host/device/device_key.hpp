#pragma once

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/credential_backend.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::device {

// The one credential entry holding the device's Ed25519 seed as 44 characters of padded Base64.
// It is a plain entry of its own, never split into chunks.
inline constexpr std::string_view seed_account = "device_signing_seed_v1";
inline constexpr std::string_view fallback_device_name = "Windows PC";

// COMPUTERNAME trimmed of Unicode white space and cut to 100 scalar values; "Windows PC" when
// the variable is absent, empty after trimming or not UTF-8.
std::string device_name(const char* computername);

// Exactly 64 hexadecimal digits, either case.
bool valid_signing_payload(std::string_view hash) noexcept;

// device_identity and device_sign. The seed is read afresh for every call and never leaves
// this class: not in a reply, an error or a log line.
class DeviceKey {
public:
    using NameSource = std::function<std::string()>;
    using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

    // Defaults: the COMPUTERNAME variable and the kernel's random source.
    explicit DeviceKey(store::CredentialBackend& backend, NameSource name = {}, RandomSource random = {});

    // {"keyId", "name", "platform", "publicKey", "trustLevel"}
    Result<Json> identity();
    // The identity with "signature" over the 64 ASCII bytes of `hash` as received.
    Result<Json> sign(std::string_view hash);

private:
    Result<Json> reply(std::string_view hash, bool with_signature);

    store::CredentialBackend& backend_;
    NameSource name_;
    RandomSource random_;
};

} // namespace tolvane::device
