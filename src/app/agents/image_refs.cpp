#include "app/agents/image_refs.h"
#include "app/utils/file_read.h"

#include "app/agents/model_ids.h"
#include "app/net/net_transport.h"
#include "app/backend/cloud_calls.h"
#include "app/diag/span_clock.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>

namespace zephra::agents {

namespace {

struct Format {
    ImageEncoder encoder;
    const char* content_type;
};

Format format_for_name(std::string_view name) {
    const auto dot = name.rfind('.');
    std::string suffix;
    if (dot != std::string_view::npos)
        for (char c : name.substr(dot + 1)) suffix += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (suffix == "jpg" || suffix == "jpeg") return {ImageEncoder::JPEG, "image/jpeg"};
    if (suffix == "png") return {ImageEncoder::PNG, "image/png"};
    return {ImageEncoder::WEBP, "image/webp"};
}

const char* encoder_name(ImageEncoder e) {
    switch (e) {
        case ImageEncoder::JPEG: return "JPEG";
        case ImageEncoder::PNG: return "PNG";
        case ImageEncoder::WEBP: return "WEBP";
    }
    return "WEBP";
}

std::string read_file(const std::filesystem::path& path) {
    utils::FileRead read = utils::read_whole_file(path);
    if (!read.ok()) throw std::runtime_error("cannot read " + path.string() + ": " + read.error);
    return std::move(read.bytes);
}

std::string base_name_or(const std::filesystem::path& path, const char* fallback) {
    const std::string name = path.filename().string();
    return name.empty() ? fallback : name;
}

std::string b64_encode(std::string_view bytes) {
    const QByteArray raw = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    const QByteArray enc = raw.toBase64();
    return std::string(enc.constData(), static_cast<std::size_t>(enc.size()));
}

std::string b64_decode_strict(std::string_view text) {
    auto bytes = b64_decode_lenient(text);
    if (!bytes) throw std::invalid_argument("invalid base64 image data");
    return *bytes;
}

// --- the byte cache -------------------------------------------------------------

struct ByteCache {
    std::mutex mutex;
    std::map<std::string, std::string> bytes;
    std::deque<std::string> order;  // insertion order of the keys
};

ByteCache& cache() {
    static ByteCache c;
    return c;
}

std::optional<std::string> cache_get(const std::string& url) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    auto it = c.bytes.find(url);
    if (it == c.bytes.end()) return std::nullopt;
    return it->second;
}

void cache_put(const std::string& url, const std::string& body) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    auto it = c.bytes.find(url);
    if (it != c.bytes.end()) {
        it->second = body;  // a concurrent fetch of the same URL: the later one wins
        return;
    }
    while (c.order.size() >= _CACHE_MAX_ENTRIES) {
        c.bytes.erase(c.order.front());
        c.order.pop_front();
    }
    c.bytes.emplace(url, body);
    c.order.push_back(url);
}

// --- default neighbours ----------------------------------------------------------

std::pair<int, std::string> plain_get(const std::string& url, double timeout) {
    net::TransportRequest req;
    req.method = "GET";
    req.url = url;
    req.timeout = Timeout(timeout);
    // One retry after a network failure.
    for (int attempt = 0;; ++attempt) {
        try {
            HttpReply reply = net::perform(req);
            return {reply.status, std::move(reply.body)};
        } catch (const TransportError&) {
            if (attempt >= 1) throw;
        }
    }
}

// The back end's multipart upload; its failures (and a reply without a URL)
// reach the caller unchanged.
std::string backend_upload(const std::string& bytes, const std::string& filename, const std::string& content_type) {
    return backend::upload_file(bytes, filename, content_type);
}

}  // namespace

std::optional<std::string> b64_decode_lenient(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
            c == '=')
            clean += c;
    if (clean.size() % 4 != 0) return std::nullopt;
    const auto first_pad = clean.find('=');
    if (first_pad != std::string::npos) {
        if (clean.size() - first_pad > 2) return std::nullopt;
        for (std::size_t i = first_pad; i < clean.size(); ++i)
            if (clean[i] != '=') return std::nullopt;
    }
    auto result = QByteArray::fromBase64Encoding(QByteArray(clean.data(), static_cast<qsizetype>(clean.size())),
                                                 QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return std::nullopt;
    return std::string(result.decoded.constData(), static_cast<std::size_t>(result.decoded.size()));
}

ImageRefHooks& image_ref_hooks() {
    static ImageRefHooks hooks{backend_upload, plain_get};
    return hooks;
}

void reset_image_ref_hooks() { image_ref_hooks() = ImageRefHooks{backend_upload, plain_get}; }

std::string encode_image_bytes(std::string_view image_bytes, ImageEncoder encoder, int quality) {
    QImage img;
    if (!img.loadFromData(reinterpret_cast<const uchar*>(image_bytes.data()), static_cast<int>(image_bytes.size())))
        throw std::invalid_argument("cannot identify image data");
    const QImage rgb = img.convertToFormat(QImage::Format_RGB888);
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    QImageWriter writer(&buf, encoder_name(encoder));
    if (encoder != ImageEncoder::PNG) writer.setQuality(quality);
    if (!writer.write(rgb))
        throw std::runtime_error("cannot encode image as " + std::string(encoder_name(encoder)) + ": " +
                                 writer.errorString().toStdString());
    return std::string(out.constData(), static_cast<std::size_t>(out.size()));
}

std::string encode_image_b64(std::string_view image_bytes, ImageEncoder encoder, int quality) {
    return b64_encode(encode_image_bytes(image_bytes, encoder, quality));
}

std::string upload_image_bytes(std::string_view image_bytes, std::string_view name, int quality) {
    const Format fmt = format_for_name(name);
    const std::string filename(name);
    const long long raw_kb = static_cast<long long>(image_bytes.size() / 1024);
    span_clock().log("upload_start", {{"filename", filename}, {"raw_kb", raw_kb}});
    const std::string encoded = span_clock().span(
        "upload_encode",
        {{"filename", filename}, {"raw_kb", raw_kb}, {"format", encoder_name(fmt.encoder)}, {"quality", quality}},
        [&] { return encode_image_bytes(image_bytes, fmt.encoder, quality); });
    const long long encoded_kb = static_cast<long long>(encoded.size() / 1024);
    const std::string url = span_clock().span("upload_http", {{"filename", filename}, {"encoded_kb", encoded_kb}}, [&] {
        return image_ref_hooks().upload_file(encoded, filename, fmt.content_type);
    });
    span_clock().log("upload_end", {{"filename", filename}, {"encoded_kb", encoded_kb}, {"url", url}});
    return url;
}

std::string upload_image_file(const std::filesystem::path& path, int quality) {
    return upload_image_bytes(read_file(path), base_name_or(path, "image.webp"), quality);
}

std::string upload_screenshot_b64(std::string_view b64) {
    return upload_image_bytes(b64_decode_strict(b64), "screenshot.webp");
}

std::string upload_audio_bytes(std::string_view audio_bytes, std::string_view name) {
    return image_ref_hooks().upload_file(std::string(audio_bytes), std::string(name), "audio/wav");
}

std::string upload_audio_file(const std::filesystem::path& path) {
    return upload_audio_bytes(read_file(path), base_name_or(path, "audio.wav"));
}

std::string image_ref_from_bytes(std::string_view image_bytes, std::string_view name, int quality) {
    if (inline_images_enabled())
        return "data:image/webp;base64," + encode_image_b64(image_bytes, ImageEncoder::WEBP, quality);
    return upload_image_bytes(image_bytes, name, quality);
}

std::string image_ref_from_b64(std::string_view b64, int quality) {
    return image_ref_from_bytes(b64_decode_strict(b64), "screenshot.webp", quality);
}

std::optional<std::string> decode_data_uri(std::string_view ref) {
    if (ref.rfind("data:image/", 0) != 0) return std::nullopt;
    const auto comma = ref.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    if (ref.substr(0, comma).find(";base64") == std::string_view::npos) return std::nullopt;
    try {
        return b64_decode_lenient(ref.substr(comma + 1));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> fetch_image_bytes(const std::optional<std::string>& ref, double timeout) {
    if (!ref || ref->empty()) return std::nullopt;
    if (ref->rfind("data:image/", 0) == 0) return decode_data_uri(*ref);
    if (ref->rfind("http://", 0) != 0 && ref->rfind("https://", 0) != 0) return std::nullopt;
    if (auto hit = cache_get(*ref)) return hit;
    std::pair<int, std::string> reply;
    try {
        reply = image_ref_hooks().http_get(*ref, timeout);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (reply.first >= 400) return std::nullopt;
    cache_put(*ref, reply.second);
    return std::move(reply.second);
}

std::optional<std::string> peek_image_bytes(const std::optional<std::string>& ref) {
    if (!ref || ref->empty()) return std::nullopt;
    if (ref->rfind("data:image/", 0) == 0) return decode_data_uri(*ref);
    return cache_get(*ref);
}

void clear_image_cache() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.bytes.clear();
    c.order.clear();
}

}  // namespace zephra::agents
