#include "app/agents/uitars/model_input.h"

#include "app/utils/text.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zephra::agents::uitars {

namespace {

QImage decode(std::string_view bytes) {
    QImage img;
    if (!img.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size())))
        throw std::invalid_argument("cannot decode the screenshot image");
    return img.convertToFormat(QImage::Format_RGB888);
}

QImage resized(const QImage& img, int w, int h) {
    w = std::max(1, w);
    h = std::max(1, h);
    if (img.width() == w && img.height() == h) return img;
    return img.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QImage scaled_by(const QImage& img, double s) {
    if (s == 1.0) return img;
    if (!(s > 0) || !std::isfinite(s)) throw std::invalid_argument("image scale must be a positive number");
    return resized(img, static_cast<int>(std::lround(img.width() * s)), static_cast<int>(std::lround(img.height() * s)));
}

std::string encode(const QImage& img, const char* format, int quality) {
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    if (!img.save(&buf, format, quality)) throw std::runtime_error(std::string("cannot encode the image as ") + format);
    return out.toStdString();
}

PreparedImage jpeg(const QImage& img, int quality) {
    return PreparedImage{encode(img, "JPEG", quality), img.width(), img.height(), "image/jpeg"};
}

}  // namespace

std::pair<int, int> smart_resize(int height, int width) {
    const double f = SMART_RESIZE_FACTOR;
    auto round_to = [&](double v) { return std::max(f, std::nearbyint(v / f) * f); };
    double h = round_to(height), w = round_to(width);
    const double pixels = static_cast<double>(height) * width;
    if (h * w > SMART_RESIZE_MAX_PIXELS) {
        const double beta = std::sqrt(pixels / SMART_RESIZE_MAX_PIXELS);
        h = std::max(f, std::floor(height / beta / f) * f);
        w = std::max(f, std::floor(width / beta / f) * f);
    } else if (h * w < SMART_RESIZE_MIN_PIXELS) {
        const double beta = std::sqrt(SMART_RESIZE_MIN_PIXELS / pixels);
        h = std::ceil(height * beta / f) * f;
        w = std::ceil(width * beta / f) * f;
    }
    return {static_cast<int>(h), static_cast<int>(w)};
}

PreparedImage preprocess_image(std::string_view image_bytes, std::string_view family, int jpeg_quality,
                               double image_scale) {
    QImage img = scaled_by(decode(image_bytes), image_scale);
    if (family == "ui-tars-1.5") {
        const auto [h, w] = smart_resize(img.height(), img.width());
        img = resized(img, w, h);
    }
    return jpeg(img, jpeg_quality);
}

PreparedImage downscale_only(std::string_view image_bytes, int jpeg_quality, int max_long_edge, double image_scale,
                             long long max_pixels) {
    QImage img = scaled_by(decode(image_bytes), image_scale);
    double s = 1.0;
    const int long_edge = std::max(img.width(), img.height());
    if (max_long_edge > 0 && long_edge > max_long_edge) s = static_cast<double>(max_long_edge) / long_edge;
    const double pixels = static_cast<double>(img.width()) * img.height() * s * s;
    if (max_pixels > 0 && pixels > static_cast<double>(max_pixels)) s *= std::sqrt(max_pixels / pixels);
    if (s < 1.0)
        img = resized(img, static_cast<int>(std::floor(img.width() * s)), static_cast<int>(std::floor(img.height() * s)));
    return jpeg(img, jpeg_quality);
}

std::string encode_base64(std::string_view bytes) {
    return QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
}

std::string fit_within(std::string_view image_bytes, int box_w, int box_h) {
    QImage img = decode(image_bytes);
    if (box_w <= 0 || box_h <= 0 || (img.width() <= box_w && img.height() <= box_h)) return std::string(image_bytes);
    const double s = std::min(static_cast<double>(box_w) / img.width(), static_cast<double>(box_h) / img.height());
    img = resized(img, static_cast<int>(std::lround(img.width() * s)), static_cast<int>(std::lround(img.height() * s)));
    return encode(img, "PNG", -1);
}

std::string format_history_messages(const Json& messages) {
    std::string out;
    if (!messages.is_array()) return out;
    for (const Json& m : messages) {
        if (!m.is_object()) continue;
        const std::string role = m.value("role", "");
        const Json content = m.value("content", Json());
        if (!content.is_string()) continue;
        const std::string text = utils::trim(content.get_ref<const std::string&>());
        if (text.empty() || (role != "user" && role != "assistant")) continue;
        out += (role == "user" ? "User: " : "Assistant: ") + text + "\n";
    }
    if (!out.empty()) out = "Earlier conversation:\n" + out;
    return out;
}

std::string get_summary(const std::optional<std::string>& prediction) {
    return prediction ? utils::trim(*prediction) : std::string();
}

Json slide_image_window(const Json& turns, int max_images) {
    Json out = turns;
    int kept = 0;
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
        Json& t = *it;
        if (!t.is_object() || t.value("from", "") != "human") continue;
        const auto img = t.find("image_b64");
        if (img == t.end() || !img->is_string() || img->get_ref<const std::string&>().empty()) continue;
        if (kept < max_images)
            ++kept;
        else
            t.erase("image_b64");
    }
    return out;
}

}  // namespace zephra::agents::uitars
