#include "app/agents/finish_judge.h"
#include "app/utils/json_parse.h"

#include "app/utils/text.h"

#include <zephra/agent_prompts.h>

namespace zephra::agents {

std::string_view CHECKER_SYSTEM_PROMPT() { return prompts::checker; }

FinishJudge::FinishJudge(providers::Provider& p, std::optional<std::string> m)
    : provider(p), model(m ? std::move(*m) : p.default_model()) {}

Json FinishJudge::check(std::string_view conversation_text, const std::vector<std::string>& screenshot_urls) {
    Json content = Json::array();
    content.push_back(Json{{"type", "input_text"}, {"text", std::string(conversation_text)}});
    for (const auto& url : screenshot_urls) content.push_back(Json{{"type", "input_image"}, {"image_url", url}});
    providers::OneShotRequest request;
    request.model = model;
    request.system_prompt = std::string(CHECKER_SYSTEM_PROMPT());
    request.input_msgs = Json::array({Json{{"role", "user"}, {"content", std::move(content)}}});
    return _parse_result(provider.create_response(request));
}

namespace {

// Parses `text`; nothing when it is not valid JSON. A valid value that is
// not an object is no verdict and fails the check.
std::optional<Json> parse_verdict(std::string_view text, std::string_view whole) {
    Json v = utils::parse_json_or_discarded(text);
    if (v.is_discarded()) return std::nullopt;
    if (!v.is_object())
        throw CheckerAnswerError("Checker output is not a JSON object. Raw: " + utils::cut_code_points(whole, 200));
    return v;
}

}  // namespace

Json FinishJudge::_parse_result(std::string_view text) {
    std::optional<Json> verdict;
    const std::size_t fence = text.find("```");
    if (fence != std::string_view::npos) {
        std::size_t start = fence + 3;
        if (text.substr(start).rfind("json", 0) == 0) start += 4;
        const std::size_t end = text.find("```", start);
        if (end != std::string_view::npos) verdict = parse_verdict(utils::trim(text.substr(start, end - start)), text);
    } else {
        verdict = parse_verdict(text, text);
    }
    if (verdict) return *verdict;

    const std::size_t open = text.find('{');
    const std::size_t close = text.rfind('}');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        Json v = utils::parse_json_or_discarded(text.substr(open, close + 1 - open));
        if (!v.is_discarded() && v.is_object()) return v;
    }
    throw CheckerAnswerError("Checker output parse error. Raw: " + utils::cut_code_points(text, 200));
}

}  // namespace zephra::agents
