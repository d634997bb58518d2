// What the recording runners share: their model and request, the drained
// stream, packed prompt texts, line splitting and their console lines.
#include "app/agents/clip_notes_runner.h"

#include "app/agents/model_ids.h"
#include "app/agents/providers/factory.h"
#include "app/diag/console.h"
#include "app/utils/text.h"

#include <QByteArray>

#include <zlib.h>

#include <chrono>
#include <stdexcept>

namespace zephra::agents {

// ---- shared by the recording runners ---------------------------------------------------------

RunnerModel resolve_runner_model(std::shared_ptr<Provider> provider, const std::optional<std::string>& model) {
    RunnerModel out;
    out.model = model && !model->empty() ? *model : get_configured_task_model();
    out.provider = provider ? std::move(provider) : providers::create_provider(out.model, out.model);
    return out;
}

StreamRequest runner_request(std::string model, Json tools, std::string system_prompt, Json input_msgs) {
    StreamRequest r;
    r.model = std::move(model);
    r.tools = std::move(tools);
    r.system_prompt = std::move(system_prompt);
    r.input_msgs = std::move(input_msgs);
    r.enable_thinking = false;
    return r;
}

ProviderResponse _drain_stream(Provider& provider, StreamRequest request) {
    return provider.stream_response(std::move(request), [](const providers::StreamEvent&) {});
}

std::string unpack_prompt_text(std::string_view packed) {
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray(packed.data(), static_cast<qsizetype>(packed.size())),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw std::runtime_error("stored prompt text is not valid Base64");
    const QByteArray& in = decoded.decoded;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw std::runtime_error("zlib could not start");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    const bool complete = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    if (!complete) throw std::runtime_error("stored prompt text is not a complete zlib stream");
    if (!utils::is_valid_utf8(out)) throw std::runtime_error("stored prompt text is not UTF-8");
    return out;
}

std::vector<std::string> _split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0, i = 0;
    const std::size_t n = text.size();
    auto cut = [&](std::size_t end, std::size_t next) {
        lines.emplace_back(text.substr(start, end - start));
        start = i = next;
    };
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            cut(i, i + 1 < n && text[i + 1] == '\n' ? i + 2 : i + 1);
        } else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
            cut(i, i + 1);
        } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            cut(i, i + 2);
        } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            cut(i, i + 3);
        } else {
            ++i;
        }
    }
    if (start < n) lines.emplace_back(text.substr(start));
    return lines;
}

void runner_line(std::string_view colour, std::string_view text) {
    std::string line;
    line.reserve(colour.size() + text.size() + 4);
    line.append(colour).append(text).append("\x1b[0m");
    diag::console_line(line);
}

double runner_clock() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace zephra::agents
