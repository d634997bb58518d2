#include "app/tools/desktop/desk_image.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zephra::tools::desk_image {

namespace {

std::atomic<int> g_threads_override{0};

// Runs f(begin, end) over [0, n) in contiguous bands, one per thread; bands
// smaller than `min_band` are not worth a thread.
template <class F>
void parallel_bands(int n, int min_band, F&& f) {
    const int threads = std::clamp(n / std::max(1, min_band), 1, band_threads());
    if (threads <= 1) {
        f(0, n);
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    const int step = (n + threads - 1) / threads;
    for (int t = 1; t < threads; ++t) {
        const int b = t * step, e = std::min(n, b + step);
        if (b < e) pool.emplace_back([&f, b, e] { f(b, e); });
    }
    f(0, std::min(n, step));
    for (auto& th : pool) th.join();
}

// ---- Lanczos resize ---------------------------------------------------------

double sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= 3.14159265358979323846;
    return std::sin(x) / x;
}

double lanczos3(double x) { return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

// Per output sample: the first input sample it reads, how many, and their
// normalised weights (`stride` slots per output sample).
struct Taps {
    int stride = 0;
    std::vector<int> first, count;
    std::vector<float> weights;
};

Taps make_taps(int in, int out) {
    const double scale = static_cast<double>(in) / out;
    const double filterscale = std::max(1.0, scale);
    const double support = 3.0 * filterscale;
    Taps t;
    t.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
    t.first.resize(out);
    t.count.resize(out);
    t.weights.assign(static_cast<std::size_t>(out) * t.stride, 0.f);
    std::vector<double> w(t.stride);
    for (int i = 0; i < out; ++i) {
        const double center = (i + 0.5) * scale;
        const int lo = std::max(static_cast<int>(center - support + 0.5), 0);
        const int hi = std::min(static_cast<int>(center + support + 0.5), in);
        const int n = std::min(hi - lo, t.stride);
        double total = 0;
        for (int k = 0; k < n; ++k) {
            w[k] = lanczos3((k + lo - center + 0.5) / filterscale);
            total += w[k];
        }
        t.first[i] = lo;
        t.count[i] = n;
        for (int k = 0; k < n; ++k)
            t.weights[static_cast<std::size_t>(i) * t.stride + k] = static_cast<float>(total != 0 ? w[k] / total : 0);
    }
    return t;
}

inline std::uint8_t to_byte(float v) {
    if (v <= 0.f) return 0;
    if (v >= 255.f) return 255;
    return static_cast<std::uint8_t>(v + 0.5f);
}

// Horizontal pass: rows [y0, y1) of `src` (BPP bytes a pixel, channel
// offsets R, G, B) into RGB888 rows of `dst`.
template <int BPP, int R, int G, int B>
void horizontal(const QImage& src, const Taps& t, int width, std::uint8_t* dst, std::size_t dst_stride, int y0,
                int y1) {
    for (int y = y0; y < y1; ++y) {
        const std::uint8_t* row = src.constScanLine(y);
        std::uint8_t* o = dst + static_cast<std::size_t>(y) * dst_stride;
        for (int i = 0; i < width; ++i) {
            const float* w = &t.weights[static_cast<std::size_t>(i) * t.stride];
            const std::uint8_t* p = row + static_cast<std::size_t>(t.first[i]) * BPP;
            float r = 0, g = 0, b = 0;
            for (int k = 0, n = t.count[i]; k < n; ++k, p += BPP) {
                r += w[k] * p[R];
                g += w[k] * p[G];
                b += w[k] * p[B];
            }
            o[3 * i] = to_byte(r);
            o[3 * i + 1] = to_byte(g);
            o[3 * i + 2] = to_byte(b);
        }
    }
}

// Vertical pass over RGB888 rows: output rows [j0, j1).
void vertical(const std::uint8_t* src, std::size_t src_stride, const Taps& t, int row_bytes, QImage& dst, int j0,
              int j1) {
    std::vector<float> acc(row_bytes);
    for (int j = j0; j < j1; ++j) {
        std::fill(acc.begin(), acc.end(), 0.f);
        const float* w = &t.weights[static_cast<std::size_t>(j) * t.stride];
        for (int k = 0, n = t.count[j]; k < n; ++k) {
            const std::uint8_t* row = src + static_cast<std::size_t>(t.first[j] + k) * src_stride;
            const float wk = w[k];
            float* a = acc.data();
            for (int c = 0; c < row_bytes; ++c) a[c] += wk * row[c];
        }
        std::uint8_t* o = dst.scanLine(j);
        for (int c = 0; c < row_bytes; ++c) o[c] = to_byte(acc[c]);
    }
}

bool is_32bit(QImage::Format f) {
    return f == QImage::Format_RGB32 || f == QImage::Format_ARGB32;
}

// ---- PNG ----------------------------------------------------------------------

inline int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Filters one row (`cur`, previous row `prev` or null) into out[0] = filter
// type, out[1..] = bytes, choosing the filter whose bytes have the smallest
// sum of magnitudes (as signed bytes).
void filter_row(const std::uint8_t* cur, const std::uint8_t* prev, int n, std::uint8_t* out, std::uint8_t* scratch) {
    constexpr int bpp = 3;
    auto cost = [n](const std::uint8_t* f) {
        std::uint32_t s = 0;
        for (int i = 0; i < n; ++i) s += static_cast<std::uint32_t>(std::abs(static_cast<std::int8_t>(f[i])));
        return s;
    };
    std::uint8_t* cand = scratch;  // 4 candidate rows after the plain one
    std::uint32_t best = cost(cur);
    int best_type = 0;
    const std::uint8_t* best_row = cur;
    // Sub
    std::uint8_t* f = cand;
    for (int i = 0; i < n; ++i) f[i] = static_cast<std::uint8_t>(cur[i] - (i >= bpp ? cur[i - bpp] : 0));
    if (auto c = cost(f); c < best) best = c, best_type = 1, best_row = f;
    if (prev) {
        f = cand + n;  // Up
        for (int i = 0; i < n; ++i) f[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
        if (auto c = cost(f); c < best) best = c, best_type = 2, best_row = f;
        f = cand + 2 * n;  // Average
        for (int i = 0; i < n; ++i)
            f[i] = static_cast<std::uint8_t>(cur[i] - (((i >= bpp ? cur[i - bpp] : 0) + prev[i]) >> 1));
        if (auto c = cost(f); c < best) best = c, best_type = 3, best_row = f;
        f = cand + 3 * n;  // Paeth
        for (int i = 0; i < n; ++i) {
            const int a = i >= bpp ? cur[i - bpp] : 0, c = i >= bpp ? prev[i - bpp] : 0;
            f[i] = static_cast<std::uint8_t>(cur[i] - paeth(a, prev[i], c));
        }
        if (auto c = cost(f); c < best) best = c, best_type = 4, best_row = f;
    }
    out[0] = static_cast<std::uint8_t>(best_type);
    std::memcpy(out + 1, best_row, n);
}

void put_u32(std::string& s, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    s.append(b, 4);
}

void put_chunk(std::string& s, const char* type, std::string_view data) {
    put_u32(s, static_cast<std::uint32_t>(data.size()));
    const std::size_t at = s.size();
    s.append(type, 4);
    s.append(data);
    const auto* p = reinterpret_cast<const Bytef*>(s.data() + at);
    put_u32(s, static_cast<std::uint32_t>(crc32(0L, p, static_cast<uInt>(data.size() + 4))));
}

struct Band {
    std::size_t begin = 0, size = 0;
    std::string out;
    uLong adler = 1;
    bool ok = false;
};

void deflate_band(const std::uint8_t* data, Band& band, bool last, int level) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    if (band.begin > 0) {
        const std::size_t dict = std::min<std::size_t>(32768, band.begin);
        deflateSetDictionary(&zs, data + band.begin - dict, static_cast<uInt>(dict));
    }
    band.out.resize(deflateBound(&zs, band.size) + 64);
    zs.next_in = const_cast<Bytef*>(data + band.begin);
    zs.avail_in = static_cast<uInt>(band.size);
    zs.next_out = reinterpret_cast<Bytef*>(band.out.data());
    zs.avail_out = static_cast<uInt>(band.out.size());
    const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
    band.ok = (last ? rc == Z_STREAM_END : rc == Z_OK) && zs.avail_in == 0 && zs.avail_out > 0;
    band.out.resize(zs.total_out);
    deflateEnd(&zs);
    band.adler = adler32(adler32(0L, Z_NULL, 0), data + band.begin, static_cast<uInt>(band.size));
}

}  // namespace

int band_threads() {
    if (int o = g_threads_override.load(); o > 0) return o;
    static const int n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
    return n;
}

void set_band_threads_for_tests(int n) { g_threads_override.store(n); }

QImage resize_lanczos3(const QImage& input, int width, int height) {
    if (input.isNull()) throw std::invalid_argument("resize: empty image");
    if (width < 1 || height < 1) throw std::invalid_argument("resize: target size must be at least 1 x 1");
    QImage src = input;
    if (!is_32bit(src.format()) && src.format() != QImage::Format_RGB888)
        src = src.convertToFormat(QImage::Format_RGB888);
    const int sw = src.width(), sh = src.height();
    if (sw == width && sh == height)
        return src.format() == QImage::Format_RGB888 ? src : src.convertToFormat(QImage::Format_RGB888);

    // Horizontal first (into RGB888 rows at the target width), then vertical.
    QImage mid;
    const std::uint8_t* mid_bits = nullptr;
    std::size_t mid_stride = 0;
    std::vector<std::uint8_t> mid_buf;
    if (sw != width) {
        const Taps th = make_taps(sw, width);
        mid_stride = static_cast<std::size_t>(width) * 3;
        std::uint8_t* dst;
        QImage direct;
        if (sh == height) {
            direct = QImage(width, height, QImage::Format_RGB888);
            if (direct.isNull()) throw std::bad_alloc();
            mid_stride = static_cast<std::size_t>(direct.bytesPerLine());
            dst = direct.bits();
        } else {
            mid_buf.resize(mid_stride * sh);
            dst = mid_buf.data();
        }
        parallel_bands(sh, 16, [&](int y0, int y1) {
            if (is_32bit(src.format()))
                horizontal<4, 2, 1, 0>(src, th, width, dst, mid_stride, y0, y1);  // B, G, R, X in memory
            else
                horizontal<3, 0, 1, 2>(src, th, width, dst, mid_stride, y0, y1);
        });
        if (sh == height) return direct;
        mid_bits = mid_buf.data();
    } else {
        if (src.format() != QImage::Format_RGB888) src = src.convertToFormat(QImage::Format_RGB888);
        mid_bits = src.constBits();
        mid_stride = static_cast<std::size_t>(src.bytesPerLine());
    }
    const Taps tv = make_taps(sh, height);
    QImage out(width, height, QImage::Format_RGB888);
    if (out.isNull()) throw std::bad_alloc();
    parallel_bands(height, 16, [&](int j0, int j1) { vertical(mid_bits, mid_stride, tv, width * 3, out, j0, j1); });
    return out;
}

void draw_pointer_arrow(QImage& img, int x, int y) {
    static constexpr int kVx[7] = {0, 0, 4, 7, 10, 7, 13};
    static constexpr int kVy[7] = {0, 17, 12, 19, 17, 11, 11};
    const int w = img.width(), h = img.height();
    const bool wide = img.depth() == 32;
    if (!wide && img.format() != QImage::Format_RGB888) img = img.convertToFormat(QImage::Format_RGB888);
    auto put = [&](long long px, long long py, std::uint8_t v) {
        if (px < 0 || py < 0 || px >= w || py >= h) return;
        std::uint8_t* p = img.scanLine(static_cast<int>(py));
        if (wide) {
            auto* q = reinterpret_cast<QRgb*>(p) + px;
            *q = qRgb(v, v, v);
        } else {
            p += px * 3;
            p[0] = p[1] = p[2] = v;
        }
    };
    // Body: every pixel whose point lies inside the outline (even-odd rule).
    for (int dy = 0; dy <= 19; ++dy) {
        for (int dx = 0; dx <= 13; ++dx) {
            bool inside = false;
            for (int i = 0, j = 6; i < 7; j = i++) {
                if ((kVy[i] > dy) != (kVy[j] > dy)) {
                    const double cx = kVx[i] + static_cast<double>(dy - kVy[i]) * (kVx[j] - kVx[i]) / (kVy[j] - kVy[i]);
                    if (dx < cx) inside = !inside;
                }
            }
            if (inside) put(static_cast<long long>(x) + dx, static_cast<long long>(y) + dy, 255);
        }
    }
    // Outline on top: one-pixel lines through the seven corners, closed.
    for (int i = 0; i < 7; ++i) {
        long long x0 = static_cast<long long>(x) + kVx[i], y0 = static_cast<long long>(y) + kVy[i];
        const long long x1 = static_cast<long long>(x) + kVx[(i + 1) % 7], y1 = static_cast<long long>(y) + kVy[(i + 1) % 7];
        const long long ddx = std::llabs(x1 - x0), ddy = -std::llabs(y1 - y0);
        const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
        long long err = ddx + ddy;
        for (;;) {
            put(x0, y0, 0);
            if (x0 == x1 && y0 == y1) break;
            const long long e2 = 2 * err;
            if (e2 >= ddy) err += ddy, x0 += sx;
            if (e2 <= ddx) err += ddx, y0 += sy;
        }
    }
}

std::string encode_png(const QImage& input, int level) {
    if (input.isNull()) throw std::invalid_argument("PNG: empty image");
    level = std::clamp(level, 1, 9);
    const QImage img = input.format() == QImage::Format_RGB888 ? input : input.convertToFormat(QImage::Format_RGB888);
    const int w = img.width(), h = img.height();
    const int row = w * 3;
    const std::size_t line = static_cast<std::size_t>(row) + 1;
    std::vector<std::uint8_t> filtered(line * h);
    parallel_bands(h, 32, [&](int y0, int y1) {
        std::vector<std::uint8_t> scratch(static_cast<std::size_t>(row) * 4);
        for (int y = y0; y < y1; ++y)
            filter_row(img.constScanLine(y), y > 0 ? img.constScanLine(y - 1) : nullptr, row,
                       filtered.data() + line * y, scratch.data());
    });

    // Bands of whole rows, each deflated on its own thread.
    const int nbands = std::clamp(h / 64, 1, band_threads());
    std::vector<Band> bands(nbands);
    const int rows_per = (h + nbands - 1) / nbands;
    for (int b = 0; b < nbands; ++b) {
        const int r0 = std::min(h, b * rows_per), r1 = std::min(h, r0 + rows_per);
        bands[b].begin = line * r0;
        bands[b].size = line * (r1 - r0);
    }
    parallel_bands(nbands, 1, [&](int b0, int b1) {
        for (int b = b0; b < b1; ++b) deflate_band(filtered.data(), bands[b], b == nbands - 1, level);
    });
    std::string z;
    std::size_t total = 6;
    for (const auto& b : bands) {
        if (!b.ok) throw std::runtime_error("PNG: compression failed");
        total += b.out.size();
    }
    z.reserve(total);
    const unsigned char flg = level == 1 ? 0x01 : level < 6 ? 0x5E : level == 6 ? 0x9C : 0xDA;
    z.push_back(static_cast<char>(0x78));
    z.push_back(static_cast<char>(flg));
    uLong adler = bands[0].adler;
    z.append(bands[0].out);
    for (int b = 1; b < nbands; ++b) {
        adler = adler32_combine(adler, bands[b].adler, static_cast<z_off_t>(bands[b].size));
        z.append(bands[b].out);
    }
    put_u32(z, static_cast<std::uint32_t>(adler));

    std::string png;
    png.reserve(z.size() + 64);
    png.append("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put_u32(ihdr, static_cast<std::uint32_t>(w));
    put_u32(ihdr, static_cast<std::uint32_t>(h));
    ihdr.append("\x08\x02\x00\x00\x00", 5);  // 8-bit, RGB, deflate, adaptive filters, no interlace
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", z);
    put_chunk(png, "IEND", {});
    return png;
}

std::string base64_encode(std::string_view in) {
    static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out((in.size() + 2) / 3 * 4, '=');
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t i = 0, o = 0;
    for (; i + 3 <= in.size(); i += 3, o += 4) {
        const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out[o] = kAlpha[v >> 18];
        out[o + 1] = kAlpha[(v >> 12) & 63];
        out[o + 2] = kAlpha[(v >> 6) & 63];
        out[o + 3] = kAlpha[v & 63];
    }
    if (const std::size_t rest = in.size() - i) {
        const std::uint32_t v = (p[i] << 16) | (rest == 2 ? p[i + 1] << 8 : 0);
        out[o] = kAlpha[v >> 18];
        out[o + 1] = kAlpha[(v >> 12) & 63];
        if (rest == 2) out[o + 2] = kAlpha[(v >> 6) & 63];
    }
    return out;
}

}  // namespace zephra::tools::desk_image
