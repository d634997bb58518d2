#pragma once

// Image references: how every image reaches a model. A reference is either
// the http(s) URL under which the back end stored an uploaded copy, or a
// "data:image/webp;base64,..." URI holding the bytes themselves; the
// inline-images switch (inline_images_enabled) chooses. Also audio uploads
// through the same endpoint, and the bytes behind a reference fetched back
// for display through a bounded in-memory cache shared by the process.
//
// Bytes are std::string (raw octets).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zephra::agents {

enum class ImageEncoder { JPEG, PNG, WEBP };

// Most URLs the image byte cache holds; the oldest insertion goes first.
inline constexpr std::size_t _CACHE_MAX_ENTRIES = 256;

// Decodes `image_bytes` (PNG, JPEG, WebP, ...), drops alpha and encodes with
// `encoder` (quality unused for PNG); the standard base64 of the result.
// Throws std::invalid_argument for bytes that are no readable image.
std::string encode_image_b64(std::string_view image_bytes, ImageEncoder encoder = ImageEncoder::WEBP,
                             int quality = 90);
// The same, the encoded bytes themselves.
std::string encode_image_bytes(std::string_view image_bytes, ImageEncoder encoder = ImageEncoder::WEBP,
                               int quality = 90);

// Re-encodes by the upload name's suffix (jpg/jpeg: JPEG, png: PNG, anything
// else: WebP) and uploads under the name unchanged; the stored file's URL.
// Failures are not caught: undecodable bytes throw std::invalid_argument, a
// failed upload or a reply without a URL the back-end client's error.
std::string upload_image_bytes(std::string_view image_bytes, std::string_view name = "image.webp",
                               int quality = 90);
std::string upload_image_file(const std::filesystem::path& path, int quality = 90);
std::string upload_screenshot_b64(std::string_view b64);
std::string upload_audio_bytes(std::string_view audio_bytes, std::string_view name = "audio.wav");
std::string upload_audio_file(const std::filesystem::path& path);

// A WebP q`quality` data URI when images go inline, else an upload.
std::string image_ref_from_bytes(std::string_view image_bytes, std::string_view name = "image.webp",
                                 int quality = 90);
std::string image_ref_from_b64(std::string_view b64, int quality = 90);

// The bytes behind a reference: a data URI's payload, the cached bytes of a
// URL, else one GET (at most one retry); none for no reference, another
// scheme, a failed request or an HTTP error status. May block on the network.
std::optional<std::string> fetch_image_bytes(const std::optional<std::string>& ref, double timeout = 5.0);
// Never touches the network: a data URI's payload or a URL's cached bytes.
std::optional<std::string> peek_image_bytes(const std::optional<std::string>& ref);
void clear_image_cache();

// Standard base64 after dropping characters outside the alphabet; none when
// what is left cannot be decoded (bad length or padding).
std::optional<std::string> b64_decode_lenient(std::string_view text);

// The payload of "data:image/...;base64,..." (characters outside the base64
// alphabet skipped); none for anything else or a payload that cannot be
// decoded. Never throws.
std::optional<std::string> decode_data_uri(std::string_view ref);

// The neighbours these functions call, replaceable for tests.
struct ImageRefHooks {
    // Multipart upload of one file to the back end; the stored file's URL
    // (backend::upload_file unless replaced).
    std::function<std::string(const std::string& bytes, const std::string& filename,
                              const std::string& content_type)>
        upload_file;
    // One plain GET: (status, body); throws on a network failure.
    std::function<std::pair<int, std::string>(const std::string& url, double timeout)> http_get;
};
ImageRefHooks& image_ref_hooks();
void reset_image_ref_hooks();

}  // namespace zephra::agents
