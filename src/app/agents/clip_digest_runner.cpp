#include "app/agents/clip_digest_runner.h"

#include "app/utils/numfmt.h"
#include "app/utils/text.h"

namespace zephra::agents {

namespace {

constexpr std::string_view kPackedSystemPrompt =
    "eNpVUctu2lAQ3fMVV+46JA1tF91l06+oVEVpKmVRUqV8gE2KMQRjVKBJIGlB5eGmMs6DgMGmfEzuzL2s+IXOtZGqbmfmnDPn"
    "HL7o4IXPA50HN7Bowp2DeijCOpR/iZr5pOf5osOjFjYmYN3SGY4eYXovQgeCAV6V2NvcFtvLZo9z+7mj4+xrhg/uqliW3Ypo"
    "fdnwOY5cEvSeyFI8DKHcXUct+DHn86pcXvJ5O8GsI4uHfXDK7M3J/sdDts32DhQnU0yFU2zeoj1aR6V1VAHzMnlFjHQcG0+6"
    "wZddNHzwTZgPVr8vCJLYUJopOTDwLk+iqedplsyxOVZO4gfpWLRH2CmSpGi4aE3hygWjxUOdz6xYzsZSpFhiK1B4WDVG6PVX"
    "Nz3Fv0uk1SFYE4KxzNYrBk5f+td8dgZmgeCkxRd1HthyUpDLItvd2WEqbe9coTNpJv/UoTiHrxX2/vDzwcnRp9g21CpkUgxt"
    "6XvS1SkeEV5Dbwi9lsritADmIw/O4vY8/FakaBTfizQT7TFW+wnrxq73M76oqC8GBnWnJQsKRRNeCUq2iPR/e8sU+RlY57Lr"
    "JnGjVZPL73LsU1hJ9ORQyb1Msw2mZ1M26Du0hmCoOonn6NS0Zx/eZTTqmsxA1KSM/9vGdWvbWlK3RrlgZ6q4/wLOK6p0";

}  // namespace

const std::string& DIGEST_SYSTEM_PROMPT() {
    static const std::string text = unpack_prompt_text(kPackedSystemPrompt);
    return text;
}

ClipDigestRunner::ClipDigestRunner(std::shared_ptr<Provider> p, const std::optional<std::string>& m) {
    RunnerModel rm = resolve_runner_model(std::move(p), m);
    provider = std::move(rm.provider);
    model = std::move(rm.model);
}

std::string ClipDigestRunner::summarize(const std::string& description) const {
    if (utils::trim(description).empty()) return {};
    const std::string user_text = "下面是一段录屏的完整描述（带注释）。请根据它写一段总结：\n\n=== description ===\n" +
                                  description + "\n=== end ===";
    Json input = Json::array();
    input.push_back(Json{{"role", "user"},
                         {"content", Json::array({Json{{"type", "input_text"}, {"text", user_text}}})}});
    const double start = runner_clock();
    ProviderResponse response;
    try {
        response = _drain_stream(*provider, runner_request(model, Json::array(), system_prompt(), std::move(input)));
    } catch (const std::exception& e) {
        runner_line(kRed, std::string("[ClipDigestRunner] summarize failed: ") + e.what());
        return {};
    }
    std::string text = utils::trim(response.text);
    const double elapsed = runner_clock() - start;
    runner_line(kYellow, "[ClipDigestRunner] summary " + std::to_string(utils::count_code_points(text)) + " chars (" +
                             utils::format_fixed(elapsed, 2) + "s, " +
                             std::to_string(std::max<std::int64_t>(0, response.usage.output_tokens)) + " out tok)");
    return text;
}

}  // namespace zephra::agents
