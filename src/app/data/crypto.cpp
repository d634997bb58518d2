#include "app/data/crypto.h"
#include "app/utils/json_parse.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <zephra/build_config.h>

#include "app/utils/big_buffer.h"
#include "app/utils/json_text.h"
#include "app/utils/text.h"

#include <array>
#include <cstring>
#include <memory>

namespace zephra {

namespace {

constexpr std::size_t GCM_NONCE_SIZE = 12;
constexpr std::size_t GCM_TAG_SIZE = 16;
constexpr std::string_view LEGACY_BODY_PREFIX{"QV2\0", 4};

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

void random_bytes(unsigned char* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) throw CryptoError("random source failed");
}

std::string_view local_key() {
    std::string_view key = build::kLocalFileKey;
    if (key.size() != LOCAL_KEY_SIZE)
        throw CryptoError("local file key is not configured (the build needs 40 characters)");
    return key;
}

// Writes the first n bytes of SHAKE-256(key || nonce) to out.
void shake256_keystream(std::string_view key, const unsigned char* nonce, unsigned char* out,
                        std::size_t n) {
    if (n == 0) return;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_shake256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), key.data(), key.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), nonce, LOCAL_NONCE_SIZE) != 1 ||
        EVP_DigestFinalXOF(ctx.get(), out, n) != 1)
        throw CryptoError("SHAKE-256 failed");
}

// XORs src into dst (same length), a word at a time.
void xor_into(unsigned char* dst, const unsigned char* src, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < n; ++i) dst[i] ^= src[i];
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::array<unsigned char, 32> derive_key(std::string_view key_text) {
    const std::string trimmed = utils::trim(key_text);
    const std::string_view key_hex = trimmed;
    if (key_hex.size() % 2 != 0) throw CryptoError("key text is not hexadecimal (odd length)");
    std::string raw;
    raw.reserve(key_hex.size() / 2);
    for (std::size_t i = 0; i < key_hex.size(); i += 2) {
        int hi = hex_value(key_hex[i]), lo = hex_value(key_hex[i + 1]);
        if (hi < 0 || lo < 0) throw CryptoError("key text is not hexadecimal");
        raw.push_back(static_cast<char>(hi * 16 + lo));
    }
    if (raw.size() != 32) throw CryptoError("AES-256-GCM key must be 32 bytes (64 hex chars)");
    std::array<unsigned char, 32> key{};
    std::memcpy(key.data(), raw.data(), 32);
    return key;
}

constexpr char B64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value: one look-up per half of a
// 3-byte group.
struct B64PairTable {
    char pairs[4096][2];
    constexpr B64PairTable() : pairs{} {
        for (int v = 0; v < 4096; ++v) {
            pairs[v][0] = B64_ALPHABET[v >> 6];
            pairs[v][1] = B64_ALPHABET[v & 63];
        }
    }
};
constexpr B64PairTable B64_PAIRS{};

// Writes the base64 text of n bytes (padded) to o; returns the end.
char* b64_write(char* o, const unsigned char* b, std::size_t n) {
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (unsigned{b[i]} << 16) | (unsigned{b[i + 1]} << 8) | b[i + 2];
        std::memcpy(o, B64_PAIRS.pairs[v >> 12], 2);
        std::memcpy(o + 2, B64_PAIRS.pairs[v & 0xfff], 2);
        o += 4;
    }
    const std::size_t rest = n - i;
    if (rest) {
        const unsigned v = (unsigned{b[i]} << 16) | (rest == 2 ? unsigned{b[i + 1]} << 8 : 0u);
        *o++ = B64_ALPHABET[(v >> 18) & 63];
        *o++ = B64_ALPHABET[(v >> 12) & 63];
        *o++ = rest == 2 ? B64_ALPHABET[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    return o;
}

// Appends the base64 text of n bytes to out. The text goes through a small
// buffer that stays in the cache, so the output is written once (a string
// sized up front would be filled first and then overwritten).
void b64_append(std::string& out, const unsigned char* b, std::size_t n) {
    constexpr std::size_t kGroupBytes = 3 * 1024;
    char staged[kGroupBytes / 3 * 4];
    while (n > 0) {
        const std::size_t take = n > kGroupBytes ? kGroupBytes : n;
        out.append(staged, static_cast<std::size_t>(b64_write(staged, b, take) - staged));
        b += take;
        n -= take;
    }
}

int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string encrypt(std::string_view plaintext) {
    const std::string_view key = local_key();
    const std::size_t header = MAGIC.size() + LOCAL_NONCE_SIZE;
    std::string out(header + plaintext.size(), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    std::memcpy(p, MAGIC.data(), MAGIC.size());
    unsigned char* nonce = p + MAGIC.size();
    random_bytes(nonce, LOCAL_NONCE_SIZE);
    // The keystream goes straight into the output, then the data is folded
    // in: one buffer besides the input, one pass over it.
    shake256_keystream(key, nonce, p + header, plaintext.size());
    xor_into(p + header, reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size());
    return out;
}

struct KeystreamBuffer::Memory {
    explicit Memory(std::size_t n) : bytes(n) {}
    utils::ScratchBytes bytes;
};

KeystreamBuffer::KeystreamBuffer() = default;
KeystreamBuffer::~KeystreamBuffer() = default;

unsigned char* KeystreamBuffer::room(std::size_t n) {
    if (n == 0) n = 1;
    if (!memory_ || capacity_ < n || capacity_ / 2 > n) {
        memory_.reset();
        capacity_ = 0;
        // A little more than asked for, so a store that grows by a message
        // keeps its memory.
        const std::size_t want = n + n / 16;
        memory_ = std::make_unique<Memory>(want);
        capacity_ = want;
    }
    return memory_->bytes.data();
}

void KeystreamBuffer::release() {
    memory_.reset();
    capacity_ = 0;
}

namespace {

void scramble_in_place(std::string& buffer, unsigned char* stream) {
    const std::size_t n = buffer.size() - SCRAMBLE_HEADER_SIZE;
    unsigned char nonce[LOCAL_NONCE_SIZE];
    random_bytes(nonce, LOCAL_NONCE_SIZE);
    shake256_keystream(local_key(), nonce, stream, n);
    auto* p = reinterpret_cast<unsigned char*>(buffer.data());
    xor_into(p + SCRAMBLE_HEADER_SIZE, stream, n);
    std::memcpy(p, MAGIC.data(), MAGIC.size());
    std::memcpy(p + MAGIC.size(), nonce, LOCAL_NONCE_SIZE);
}

}  // namespace

void encrypt_in_place(std::string& buffer) {
    if (buffer.size() < SCRAMBLE_HEADER_SIZE) throw CryptoError("no room for the scrambled header");
    local_key();
    // OpenSSL 3.0 produces an XOF output in one piece, so the keystream needs
    // a buffer of its own (uninitialised: no pass to zero it).
    const utils::ScratchBytes stream(buffer.size() - SCRAMBLE_HEADER_SIZE);
    scramble_in_place(buffer, stream.data());
}

void encrypt_in_place(std::string& buffer, KeystreamBuffer& keystream) {
    if (buffer.size() < SCRAMBLE_HEADER_SIZE) throw CryptoError("no room for the scrambled header");
    local_key();
    scramble_in_place(buffer, keystream.room(buffer.size() - SCRAMBLE_HEADER_SIZE));
}

std::optional<std::string> decrypt(std::string_view data) {
    if (data.size() < MAGIC.size() || data.substr(0, MAGIC.size()) != MAGIC) return std::nullopt;
    data.remove_prefix(MAGIC.size());
    if (data.size() < LOCAL_NONCE_SIZE) throw CryptoError("encrypted payload truncated");
    const auto* nonce = reinterpret_cast<const unsigned char*>(data.data());
    data.remove_prefix(LOCAL_NONCE_SIZE);
    std::string out(data.size(), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    shake256_keystream(local_key(), nonce, p, data.size());
    xor_into(p, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return out;
}

namespace {

// Whether `data` is scrambled at all (nullopt: plain), after checking that
// its header is whole; the number of scrambled bytes after the header.
std::optional<std::size_t> scrambled_size(const std::string& data) {
    if (data.size() < MAGIC.size() || std::string_view(data).substr(0, MAGIC.size()) != MAGIC) return std::nullopt;
    if (data.size() < SCRAMBLE_HEADER_SIZE) throw CryptoError("encrypted payload truncated");
    return data.size() - SCRAMBLE_HEADER_SIZE;
}

void unscramble_in_place(std::string& data, std::string_view key, unsigned char* stream) {
    const std::size_t n = data.size() - SCRAMBLE_HEADER_SIZE;
    auto* p = reinterpret_cast<unsigned char*>(data.data());
    shake256_keystream(key, p + MAGIC.size(), stream, n);
    xor_into(p + SCRAMBLE_HEADER_SIZE, stream, n);
}

}  // namespace

std::optional<std::string_view> decrypt_in_place(std::string& data) {
    const std::optional<std::size_t> n = scrambled_size(data);
    if (!n) return std::nullopt;
    const std::string_view key = local_key();
    if (*n > 0) {
        const utils::ScratchBytes stream(*n);
        unscramble_in_place(data, key, stream.data());
    }
    return std::string_view(data).substr(SCRAMBLE_HEADER_SIZE);
}

std::optional<std::string_view> decrypt_in_place(std::string& data, KeystreamBuffer& keystream) {
    const std::optional<std::size_t> n = scrambled_size(data);
    if (!n) return std::nullopt;
    const std::string_view key = local_key();
    if (*n > 0) unscramble_in_place(data, key, keystream.room(*n));
    return std::string_view(data).substr(SCRAMBLE_HEADER_SIZE);
}

std::string body_key_hex() {
    std::string key = utils::trim(build::kRequestEncryptKeyHex);
    if (key.empty()) key = utils::trim(build::kDefaultRequestEncryptKeyHex);
    return key;
}

std::string seal_bytes(std::string_view key_hex, std::string_view plaintext) {
    const auto key = derive_key(key_hex);
    unsigned char nonce[GCM_NONCE_SIZE];
    random_bytes(nonce, GCM_NONCE_SIZE);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, GCM_NONCE_SIZE, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1)
        throw CryptoError("AES-256-GCM set-up failed");

    // nonce || ciphertext || tag goes straight into its base64 text, a piece
    // at a time: no buffer of the whole sealed form. Every piece but the last
    // is a whole number of 3-byte groups (the nonce is 4 of them), so the
    // text is the same as that of the sealed bytes in one piece.
    std::string out;
    out.reserve((GCM_NONCE_SIZE + plaintext.size() + GCM_TAG_SIZE + 2) / 3 * 4);
    b64_append(out, nonce, GCM_NONCE_SIZE);
    constexpr std::size_t kPiece = 3 * 16 * 1024;
    unsigned char piece[kPiece + GCM_TAG_SIZE + 16];
    const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
    std::size_t left = plaintext.size();
    for (;;) {
        const std::size_t take = left > kPiece ? kPiece : left;
        int len = 0;
        if (take > 0 && (EVP_EncryptUpdate(ctx.get(), piece, &len, in, static_cast<int>(take)) != 1 ||
                         static_cast<std::size_t>(len) != take))
            throw CryptoError("AES-256-GCM encryption failed");
        in += take;
        left -= take;
        if (left == 0) {
            int fin = 0;
            if (EVP_EncryptFinal_ex(ctx.get(), piece + take, &fin) != 1 || fin != 0 ||
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_SIZE, piece + take) != 1)
                throw CryptoError("AES-256-GCM encryption failed");
            b64_append(out, piece, take + GCM_TAG_SIZE);
            return out;
        }
        b64_append(out, piece, take);
    }
}

std::string open_bytes(std::string_view key_hex, std::string_view envelope) {
    const auto key = derive_key(key_hex);
    if (envelope.substr(0, LEGACY_BODY_PREFIX.size()) == LEGACY_BODY_PREFIX)
        envelope.remove_prefix(LEGACY_BODY_PREFIX.size());
    if (envelope.size() < GCM_NONCE_SIZE + GCM_TAG_SIZE)
        throw CryptoError("encrypted HTTP payload truncated");
    const auto* p = reinterpret_cast<const unsigned char*>(envelope.data());
    const std::size_t ct_len = envelope.size() - GCM_NONCE_SIZE - GCM_TAG_SIZE;
    std::array<unsigned char, GCM_TAG_SIZE> tag{};
    std::memcpy(tag.data(), p + GCM_NONCE_SIZE + ct_len, GCM_TAG_SIZE);

    std::string out(ct_len, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, GCM_NONCE_SIZE, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), p) != 1)
        throw CryptoError("AES-256-GCM set-up failed");
    if (ct_len > 0 && EVP_DecryptUpdate(ctx.get(), o, &len, p + GCM_NONCE_SIZE,
                                        static_cast<int>(ct_len)) != 1)
        throw CryptoError("AES-256-GCM decryption failed");
    int fin = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_SIZE, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1)
        throw CryptoError("AES-256-GCM authentication failed (wrong key or damaged payload)");
    return out;
}

Json encrypt_body(const Json& payload) {
    // Compact JSON, non-ASCII as UTF-8. Ill-formed UTF-8 (from a tool's
    // output, say) becomes U+FFFD instead of failing the whole request.
    const std::string plain = utils::dump_compact(payload);
    Json out = Json::object();
    out[PAYLOAD_FIELD] = seal_bytes(body_key_hex(), plain);
    return out;
}

Json decrypt_body(const Json& body) {
    if (!body.is_object()) return body;
    const Json* chosen = nullptr;
    auto it = body.find(PAYLOAD_FIELD);
    if (it != body.end() && utils::json_truthy(*it)) {
        chosen = &*it;
    } else {
        auto enc = body.find("encrypted");
        if (enc != body.end()) chosen = &*enc;
    }
    if (!chosen || !chosen->is_string() || chosen->get_ref<const std::string&>().empty()) return body;
    const std::string raw = base64_decode(chosen->get_ref<const std::string&>());
    const std::string plain = open_bytes(body_key_hex(), raw);
    return utils::parse_json_limited(plain);
}

std::string base64_encode(std::string_view bytes) {
    // Reserved at the final size: request bodies carry megabytes of inline
    // images.
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    b64_append(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return out;
}

std::string base64_decode(std::string_view text) {
    // Lenient about stray characters, strict about padding: characters outside
    // the alphabet are skipped; a pad sequence that completes a quad ends the
    // input; a quad left incomplete without its padding is an error.
    std::string out;
    out.reserve(text.size() / 4 * 3);
    int quad_pos = 0, pads = 0;
    unsigned left = 0;
    for (unsigned char c : text) {
        if (c == '=') {
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
            continue;
        }
        const int v = b64_value(c);
        if (v < 0) continue;
        pads = 0;
        switch (quad_pos) {
            case 0:
                left = static_cast<unsigned>(v);
                quad_pos = 1;
                break;
            case 1:
                out.push_back(static_cast<char>((left << 2) | (v >> 4)));
                left = v & 0x0f;
                quad_pos = 2;
                break;
            case 2:
                out.push_back(static_cast<char>((left << 4) | (v >> 2)));
                left = v & 0x03;
                quad_pos = 3;
                break;
            default:
                out.push_back(static_cast<char>((left << 6) | v));
                quad_pos = 0;
                break;
        }
    }
    if (quad_pos == 1)
        throw CryptoError("invalid base64 text: the number of data characters cannot be 1 more than a multiple of 4");
    if (quad_pos != 0) throw CryptoError("invalid base64 text: incorrect padding");
    return out;
}

}  // namespace zephra
