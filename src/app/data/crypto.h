#pragma once

// Local crypto: the scrambler for local files ("QV1" form, a SHAKE-256
// keystream under the build's local key) and the AES-256-GCM envelope in
// which JSON request and response bodies travel to and from the back end.
//
// Every function is stateless and may be called from any thread at once.
// Byte buffers are std::string (binary-safe).

#include "app/utils/json_text.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zephra {

// Every failure of this module (truncated data, a wrong key, a bad tag,
// malformed base64 or hex text).
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "QV1" followed by one zero byte: the start of every scrambled file.
inline constexpr std::string_view MAGIC{"QV1\0", 4};
// Nonce length of the scrambled form.
inline constexpr std::size_t LOCAL_NONCE_SIZE = 16;
// Length of the local key (ASCII text).
inline constexpr std::size_t LOCAL_KEY_SIZE = 40;

// Member of the current body envelope.
inline constexpr const char PAYLOAD_FIELD[] = "payload";

// Scrambles `plaintext`: MAGIC, 16 fresh random bytes, then the data XOR the
// SHAKE-256 keystream over (local key || nonce). Empty data gives the 20-byte
// header alone. Throws CryptoError when the build has no 40-byte local key.
std::string encrypt(std::string_view plaintext);

// Length of the scrambled form's header (MAGIC and nonce).
inline constexpr std::size_t SCRAMBLE_HEADER_SIZE = MAGIC.size() + LOCAL_NONCE_SIZE;

// The same scrambling done in place, for large data built by the caller:
// `buffer` holds SCRAMBLE_HEADER_SIZE bytes of room (any content) followed by
// the plaintext; afterwards it holds exactly what `encrypt` of that plaintext
// gives. Throws CryptoError when the buffer is shorter than the header or the
// build has no local key; the buffer is then left as it was.
void encrypt_in_place(std::string& buffer);

// Memory for the keystream of large scrambles, kept from one call to the
// next by an owner that scrambles the same amount of data again and again
// (the conversation store's saves): fresh memory would cost the kernel
// zeroing every page of it each time. It grows to what a call needs and is
// given back when it is more than twice that. Belongs to one thread at a time.
class KeystreamBuffer final {
public:
    KeystreamBuffer();
    ~KeystreamBuffer();
    KeystreamBuffer(const KeystreamBuffer&) = delete;
    KeystreamBuffer& operator=(const KeystreamBuffer&) = delete;

    // At least n bytes of room (contents undefined).
    unsigned char* room(std::size_t n);
    std::size_t capacity() const { return capacity_; }
    void release();

private:
    struct Memory;
    std::unique_ptr<Memory> memory_;
    std::size_t capacity_ = 0;
};

// encrypt_in_place with the keystream written to `keystream`'s memory.
void encrypt_in_place(std::string& buffer, KeystreamBuffer& keystream);

// Unscrambles data written by `encrypt`. Data that does not begin with MAGIC
// is plain (an older unscrambled file): the result is then empty (nullopt).
// Throws CryptoError("encrypted payload truncated") when fewer than 16 nonce
// bytes follow the magic. No integrity check: damaged bytes unscramble to
// damaged data.
std::optional<std::string> decrypt(std::string_view data);

// The same unscrambling done where the data lies: when `data` begins with
// MAGIC, its bytes after the header become the plaintext and the view of
// them is returned (the header stays in front). Data without MAGIC is left
// as it is (nullopt). Throws like `decrypt`, leaving `data` unchanged.
std::optional<std::string_view> decrypt_in_place(std::string& data);
// The same with the keystream written to `keystream`'s memory (a store that
// reads and writes the same file keeps one such buffer for both).
std::optional<std::string_view> decrypt_in_place(std::string& data, KeystreamBuffer& keystream);

// Seals a JSON body: {"payload": base64(nonce12 || ciphertext || tag16)}
// with AES-256-GCM under the configured body key. The plaintext is the
// body's compact JSON text with non-ASCII written as UTF-8.
Json encrypt_body(const Json& payload);

// Opens an envelope. Anything that is not an object, or an object whose
// chosen member ("payload" when truthy, else "encrypted") is not a non-empty
// text, comes back unchanged. Otherwise the decoded, decrypted JSON value is
// returned (any JSON type). Throws CryptoError or nlohmann::json errors.
Json decrypt_body(const Json& body);

// The configured body key as hex text: the build's request key, trimmed,
// else the build's default key. Read at every call.
std::string body_key_hex();

// Lower-level forms with an explicit key (hex text), used by the two body
// functions above. `seal_bytes` returns base64 text; `open_bytes` takes the
// decoded envelope bytes (optionally with the legacy "QV2\0" prefix).
std::string seal_bytes(std::string_view key_hex, std::string_view plaintext);
std::string open_bytes(std::string_view key_hex, std::string_view envelope);

// Standard base64 (RFC 4648, padded). Decoding skips characters outside the
// alphabet and throws CryptoError on wrong padding.
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

}  // namespace zephra
