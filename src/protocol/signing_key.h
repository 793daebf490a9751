// The key a connection signs its messages with, and the hash its
// "signature_scheme" names.
#pragma once

#include <optional>
#include <string>
#include <utility>

enum class SignatureHash { sha256, sha512 };

struct SigningKey {
    std::string secret;
    SignatureHash hash = SignatureHash::sha256;

    SigningKey() = default;
    // A bare key signs with HMAC-SHA-256, the scheme every front end offers.
    SigningKey(std::string key, SignatureHash scheme = SignatureHash::sha256)
        : secret(std::move(key)), hash(scheme) {}
    SigningKey(const char* key) : secret(key) {}

    // An empty key switches signing off, as Jupyter clients use it.
    bool empty() const { return secret.empty(); }
};

// The schemes accepted, as a connection file names them.
inline constexpr const char* supported_signature_schemes = "\"hmac-sha256\" or \"hmac-sha512\"";

// The hash of a "signature_scheme"; none for a scheme the kernel cannot sign
// with (its peers would drop every message it sends, and it theirs).
inline std::optional<SignatureHash> signature_hash(const std::string& scheme) {
    if (scheme == "hmac-sha256") return SignatureHash::sha256;
    if (scheme == "hmac-sha512") return SignatureHash::sha512;
    return std::nullopt;
}
