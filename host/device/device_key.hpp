#pragma once

#include "common/json.hpp"
#include "common/result.hpp"
#include "crypto/ed25519.hpp"
#include "store/credential_backend.hpp"
#include "store/credential_store.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::device {

// The one credential entry holding the device's Ed25519 seed as 44 characters of padded Base64.
// It is a plain entry of its own, never split into chunks.
inline constexpr std::string_view seed_account = store::device_seed_account;
inline constexpr std::string_view fallback_device_name = "Linux PC";
inline constexpr std::string_view identity_platform = "linux";

// One candidate name trimmed of Unicode white space and cut to 100 scalar values; nothing when
// it is absent, empty after trimming or not UTF-8.
std::optional<std::string> clean_device_name(const char* value);

// Where the device name can come from, in the order they are tried.
struct NameSources {
    const char* computername = nullptr;         // the COMPUTERNAME variable, when set
    std::optional<std::string> pretty_hostname; // PRETTY_HOSTNAME of /etc/machine-info
    std::optional<std::string> hostname;        // the kernel's host name
};

// The first source that gives a clean name, else "Linux PC".
std::string device_name(const NameSources& sources);

// The value of PRETTY_HOSTNAME in the text of a machine-info file (shell-style assignments:
// unquoted, 'single' or "double" quoted with backslash escapes), or nothing.
std::optional<std::string> pretty_hostname_of(std::string_view machine_info);

// device_name over this machine: COMPUTERNAME, /etc/machine-info, gethostname().
std::string system_device_name();

// Exactly 64 hexadecimal digits, either case.
bool valid_signing_payload(std::string_view hash) noexcept;

// device_identity and device_sign. The seed is read from the store by the first call that needs
// it; the key pair is then kept in memory for the life of this object (signing once per
// checkpoint must not wait on the keyring every time). It never leaves this class: not in a reply,
// an error, a log line or a file. OpenSSL holds it in its secure heap where the system allows
// (locked in memory, left out of core dumps) and cleanses it when the key is freed.
class DeviceKey {
public:
    using NameSource = std::function<std::string()>;
    using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

    // Defaults: system_device_name() and the kernel's random source.
    explicit DeviceKey(store::CredentialBackend& backend, NameSource name = {}, RandomSource random = {});
    DeviceKey(const DeviceKey&) = delete;
    DeviceKey& operator=(const DeviceKey&) = delete;
    ~DeviceKey() noexcept;

    // {"keyId", "name", "platform", "publicKey", "trustLevel"}
    Result<Json> identity();
    // The identity with "signature" over the 64 ASCII bytes of `hash` as received.
    Result<Json> sign(std::string_view hash);

private:
    Result<Json> reply(std::string_view hash, bool with_signature);

    store::CredentialBackend& backend_;
    NameSource name_;
    RandomSource random_;
    std::optional<crypto::Ed25519KeyPair> key_; // once obtained
};

} // namespace tolvane::device
