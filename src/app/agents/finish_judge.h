#pragma once

// The completion check: a second, one-shot model call that audits whether
// the agent really finished the user's task, from the transcript and the
// newest screenshots, and answers with a verdict object.

#include "app/agents/providers/base.h"
#include "app/utils/json_text.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zephra::agents {

// The auditor's system prompt.
std::string_view CHECKER_SYSTEM_PROMPT();

// The checker's answer held no JSON object. The caller treats it like any
// failed check (the turn ends as usual) rather than as "unfinished".
class CheckerAnswerError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FinishJudge final {
public:
    // A missing model means the provider's default model.
    explicit FinishJudge(providers::Provider& provider, std::optional<std::string> model = std::nullopt);

    // One model call; returns the parsed verdict object unchanged ("user_task",
    // "actions_taken", "completed", "needs_user", "feedback" and any extra
    // keys). Provider failures and CheckerAnswerError reach the caller.
    Json check(std::string_view conversation_text, const std::vector<std::string>& screenshot_urls = {});

    // The verdict object in an answer: the fenced block (tagged json or not),
    // else the whole text, else the text from the first "{" to the last "}".
    // Throws CheckerAnswerError ("Checker output parse error. Raw: " + the
    // first 200 characters) when none of them is valid JSON, and when the
    // JSON found is not an object.
    static Json _parse_result(std::string_view text);

    providers::Provider& provider;
    std::string model;
};

}  // namespace zephra::agents
