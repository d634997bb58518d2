#include <gtest/gtest.h>

#include <zephra/build_config.h>

#include <algorithm>
#include <string>

#include <QByteArray>

#include "app/data/crypto.h"
#include "support/py_crypto.h"

using zephra::CryptoError;
using Json = nlohmann::ordered_json;

namespace {

std::string error_of(auto&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

const std::string kKeyHex = zephra::build::kRequestEncryptKeyHex;

}  // namespace

TEST(LocalScramble, LayoutAndRoundTrip) {
    const std::string empty = zephra::encrypt("");
    ASSERT_EQ(empty.size(), 20u);
    EXPECT_EQ(empty.substr(0, 4), std::string("QV1\0", 4));
    EXPECT_EQ(zephra::decrypt(empty), std::string());

    const std::string data = "[{\"id\": \"abc\", \"title\": \"中文\"}]";
    const std::string a = zephra::encrypt(data), b = zephra::encrypt(data);
    EXPECT_EQ(a.size(), 20 + data.size());
    EXPECT_NE(a, b);  // fresh nonce every time
    EXPECT_EQ(zephra::decrypt(a), data);
    EXPECT_EQ(zephra::decrypt(b), data);
}

TEST(LocalScramble, InPlaceFormIsTheSameScrambling) {
    std::string data;
    // Past 256 KiB the keystream comes from huge-page scratch memory.
    for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>(i * 13 + 1));
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, data.size()}) {
        std::string buffer(zephra::SCRAMBLE_HEADER_SIZE, 'z');
        buffer += data.substr(0, n);
        zephra::encrypt_in_place(buffer);
        ASSERT_EQ(buffer.size(), 20 + n);
        EXPECT_EQ(buffer.substr(0, 4), std::string("QV1\0", 4));
        EXPECT_EQ(zephra::decrypt(buffer), data.substr(0, n)) << n;
        if (n == data.size()) {
            EXPECT_EQ(zephra::test::run_py_crypto("unscramble", zephra::build::kLocalFileKey, buffer), data);
        }
    }
    std::string short_buffer(19, 'x');
    EXPECT_EQ(error_of([&] { zephra::encrypt_in_place(short_buffer); }), "no room for the scrambled header");
    EXPECT_EQ(short_buffer, std::string(19, 'x'));
}

TEST(LocalScramble, PlainAndTruncatedData) {
    EXPECT_EQ(zephra::decrypt("[{\"id\": 1}]"), std::nullopt);
    EXPECT_EQ(zephra::decrypt(""), std::nullopt);
    EXPECT_EQ(zephra::decrypt(std::string("QV1", 3)), std::nullopt);
    EXPECT_EQ(error_of([] { zephra::decrypt(std::string("QV1\0", 4) + std::string(15, 'x')); }),
              "encrypted payload truncated");
    EXPECT_EQ(zephra::decrypt(std::string("QV1\0", 4) + std::string(16, 'x')), std::string());
}

TEST(LocalScramble, IndependentImplementationAgreesBothWays) {
    std::string data;
    for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 7 + 3));
    const std::string key = zephra::build::kLocalFileKey;

    EXPECT_EQ(zephra::test::run_py_crypto("unscramble", key, zephra::encrypt(data)), data);
    EXPECT_EQ(zephra::decrypt(zephra::test::run_py_crypto("scramble", key, data)), data);
}

TEST(BodyEnvelope, SealOpenAndForm) {
    const Json body = {{"z", 1}, {"a", "héllo 中文"}, {"list", {1, 2, 3}}};
    const Json sealed = zephra::encrypt_body(body);
    ASSERT_TRUE(sealed.is_object());
    ASSERT_EQ(sealed.size(), 1u);
    ASSERT_TRUE(sealed.contains("payload"));
    const Json opened = zephra::decrypt_body(sealed);
    EXPECT_EQ(opened, body);
    EXPECT_EQ(opened.begin().key(), "z");  // member order kept

    // The plaintext holds non-ASCII text as UTF-8, not escaped.
    const std::string raw = zephra::base64_decode(sealed["payload"].get<std::string>());
    const std::string plain = zephra::open_bytes(kKeyHex, raw);
    EXPECT_NE(plain.find("héllo 中文"), std::string::npos);
    EXPECT_EQ(plain.find("\\u"), std::string::npos);
    EXPECT_EQ(raw.size(), 12 + plain.size() + 16);
}

TEST(BodyEnvelope, PythonOpensOursAndWeOpenPythons) {
    const Json body = {{"message", "你好"}, {"n", 42}};
    const std::string ours = zephra::encrypt_body(body).dump();
    EXPECT_EQ(Json::parse(zephra::test::run_py_crypto("open", kKeyHex, ours)), body);

    const std::string theirs = zephra::test::run_py_crypto("seal", kKeyHex, body.dump());
    EXPECT_EQ(zephra::decrypt_body(Json::parse(theirs)), body);
}

TEST(BodyEnvelope, UnchangedBodies) {
    const Json cases[] = {
        Json::array({1, 2}),
        Json("text"),
        Json{{"other", 1}},
        Json{{"payload", ""}},
        Json{{"payload", 5}},
        Json{{"payload", ""}, {"encrypted", 7}},
        Json(nullptr),
    };
    for (const auto& c : cases) EXPECT_EQ(zephra::decrypt_body(c), c) << c.dump();
}

TEST(BodyEnvelope, LegacyFormsOpen) {
    const std::string sealed_b64 = zephra::seal_bytes(kKeyHex, "[1, 2]");
    const std::string raw = zephra::base64_decode(sealed_b64);
    const std::string prefixed = zephra::base64_encode(std::string("QV2\0", 4) + raw);

    EXPECT_EQ(zephra::decrypt_body(Json{{"encrypted", sealed_b64}}), Json::array({1, 2}));
    EXPECT_EQ(zephra::decrypt_body(Json{{"encrypted", prefixed}}), Json::array({1, 2}));
    EXPECT_EQ(zephra::decrypt_body(Json{{"payload", prefixed}}), Json::array({1, 2}));
    EXPECT_EQ(zephra::decrypt_body(Json{{"payload", ""}, {"encrypted", sealed_b64}}),
              Json::array({1, 2}));
}

TEST(BodyEnvelope, Failures) {
    // 27 bytes is one short of nonce + tag.
    EXPECT_EQ(error_of([] { zephra::open_bytes(kKeyHex, std::string(27, 'x')); }),
              "encrypted HTTP payload truncated");
    // 28 bytes of a sealed empty text open to empty text, which is no JSON.
    const std::string empty_sealed = zephra::seal_bytes(kKeyHex, "");
    EXPECT_EQ(zephra::open_bytes(kKeyHex, zephra::base64_decode(empty_sealed)), "");
    EXPECT_THROW(zephra::decrypt_body(Json{{"payload", empty_sealed}}), nlohmann::json::parse_error);

    EXPECT_EQ(error_of([] { zephra::seal_bytes("00ff", "x"); }),
              "AES-256-GCM key must be 32 bytes (64 hex chars)");
    EXPECT_THROW(zephra::seal_bytes(std::string(64, 'g'), "x"), CryptoError);

    // A different key or a flipped bit fails authentication.
    std::string raw = zephra::base64_decode(zephra::seal_bytes(kKeyHex, "{\"a\": 1}"));
    EXPECT_THROW(zephra::open_bytes(std::string(64, '1'), raw), CryptoError);
    raw[14] ^= 1;
    EXPECT_THROW(zephra::open_bytes(kKeyHex, raw), CryptoError);
}

TEST(Base64, PaddingRules) {
    struct Case {
        const char* text;
        const char* decoded;  // nullptr: must fail
    };
    const Case cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"Y W\nJ j", "abc"},     // characters outside the alphabet are skipped
        {"YQ==trailing", "a"},   // a complete pad ends the input
        {"YQ", nullptr},         // missing padding
        {"YWI", nullptr},
        {"Y", nullptr},
        {"YQ=", nullptr},
    };
    for (const auto& c : cases) {
        if (c.decoded) {
            EXPECT_EQ(zephra::base64_decode(c.text), c.decoded) << c.text;
        } else {
            EXPECT_THROW(zephra::base64_decode(c.text), CryptoError) << c.text;
        }
    }
    EXPECT_EQ(zephra::base64_encode("ab"), "YWI=");
}

TEST(Base64, EncodesEveryLengthAsQtDoes) {
    std::string bytes;
    for (int n = 0; n < 40; ++n) {
        EXPECT_EQ(zephra::base64_encode(bytes), QByteArray::fromStdString(bytes).toBase64().toStdString()) << n;
        EXPECT_EQ(zephra::base64_decode(zephra::base64_encode(bytes)), bytes) << n;
        bytes.push_back(static_cast<char>(n * 37 + 200));
    }
}

TEST(BodyEnvelope, PlaintextIsCompactAndIllFormedTextDoesNotFailTheRequest) {
    const Json body = {{"m", Json::array({1, 2.5, "x"})}, {"t", "bad \xff byte"}};
    const Json sealed = zephra::encrypt_body(body);
    const std::string plain = zephra::open_bytes(kKeyHex, zephra::base64_decode(sealed["payload"].get<std::string>()));
    EXPECT_EQ(plain, "{\"m\":[1,2.5,\"x\"],\"t\":\"bad \xef\xbf\xbd byte\"}");
}

TEST(Base64, LongInputsAcrossStagingBlocksAsQtDoes) {
    // The encoder writes through a 4 KiB staging block (3072 input bytes).
    for (const std::size_t n : {3071u, 3072u, 3073u, 3074u, 6144u, 6145u, 100001u}) {
        std::string bytes(n, '\0');
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + n) & 0xff);
        const std::string ours = zephra::base64_encode(bytes);
        EXPECT_EQ(ours, QByteArray::fromStdString(bytes).toBase64().toStdString()) << n;
        EXPECT_EQ(zephra::base64_decode(ours), bytes) << n;
    }
}

TEST(BodyEnvelope, SealedTextIsTheBase64OfOneSealAtEveryLength) {
    // The seal is encoded in 48 KiB pieces; the tag joins the last piece.
    constexpr std::size_t piece = 3 * 16 * 1024;
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, piece - 1, piece, piece + 1,
                                2 * piece + 2, 3 * piece + 100}) {
        std::string plain(n, '\0');
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>('a' + (i * 7 + n) % 26);
        const std::string text = zephra::seal_bytes(kKeyHex, plain);
        const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(text));
        ASSERT_EQ(static_cast<std::size_t>(raw.size()), 12 + n + 16) << n;
        EXPECT_EQ(text, raw.toBase64().toStdString()) << n;  // canonical, padded
        EXPECT_EQ(zephra::open_bytes(kKeyHex, raw.toStdString()), plain) << n;
    }
    // An independent implementation opens a large sealed body.
    Json body = {{"messages", Json::array({{{"role", "user"}, {"content", std::string(200000, 'x') + "中文"}}})}};
    const std::string ours = zephra::encrypt_body(body).dump();
    EXPECT_EQ(Json::parse(zephra::test::run_py_crypto("open", kKeyHex, ours)), body);
}

TEST(LocalScramble, UnscramblingInPlaceGivesWhatDecryptGives) {
    std::string data;
    for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>(i * 29 + 3));
    zephra::KeystreamBuffer keystream;
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{9}, data.size(), std::size_t{9}}) {
        const std::string scrambled = zephra::encrypt(data.substr(0, n));
        std::string buffer = scrambled;
        const auto plain = zephra::decrypt_in_place(buffer);
        ASSERT_TRUE(plain.has_value()) << n;
        EXPECT_EQ(*plain, data.substr(0, n)) << n;
        EXPECT_EQ(plain->data(), buffer.data() + 20) << n;  // where the data lay
        EXPECT_EQ(buffer.substr(0, 20), scrambled.substr(0, 20)) << n;
        // With a kept keystream buffer, first too small and then reused.
        std::string again = scrambled;
        const auto plain_again = zephra::decrypt_in_place(again, keystream);
        ASSERT_TRUE(plain_again.has_value()) << n;
        EXPECT_EQ(*plain_again, data.substr(0, n)) << n;
    }
    struct Case {
        std::string data;
        bool plain;  // no magic: nullopt
        const char* error;
    } cases[] = {
        {"[{\"id\": \"x\"}]", true, nullptr},
        {"", true, nullptr},
        {"QV1", true, nullptr},
        {std::string("QV1\0", 4) + "short", false, "encrypted payload truncated"},
    };
    for (auto& c : cases) {
        std::string buffer = c.data;
        if (c.error) {
            EXPECT_EQ(error_of([&] { zephra::decrypt_in_place(buffer); }), c.error);
        } else {
            EXPECT_EQ(zephra::decrypt_in_place(buffer).has_value(), !c.plain);
        }
        EXPECT_EQ(buffer, c.data);  // untouched
    }
}

TEST(LocalScramble, KeptKeystreamMemoryGivesTheSameScrambling) {
    zephra::KeystreamBuffer keystream;
    std::string data;
    for (int i = 0; i < 600000; ++i) data.push_back(static_cast<char>(i * 17 + 5));
    // Grows, is reused, then given back once far larger than needed.
    for (const std::size_t n : {std::size_t{1000}, std::size_t{400000}, std::size_t{390000}, data.size(),
                                std::size_t{100}, std::size_t{0}}) {
        std::string buffer(zephra::SCRAMBLE_HEADER_SIZE, 'z');
        buffer += data.substr(0, n);
        zephra::encrypt_in_place(buffer, keystream);
        ASSERT_EQ(buffer.size(), 20 + n);
        EXPECT_EQ(zephra::decrypt(buffer), data.substr(0, n)) << n;
        EXPECT_GE(keystream.capacity(), n) << n;
        EXPECT_LE(keystream.capacity(), 2 * std::max<std::size_t>(n, 1) + 64) << n;
        if (n == data.size()) {
            EXPECT_EQ(zephra::test::run_py_crypto("unscramble", zephra::build::kLocalFileKey, buffer), data);
        }
    }
    std::string short_buffer(19, 'x');
    EXPECT_EQ(error_of([&] { zephra::encrypt_in_place(short_buffer, keystream); }),
              "no room for the scrambled header");
    EXPECT_EQ(short_buffer, std::string(19, 'x'));
}
