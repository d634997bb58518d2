#pragma once

// The summary runner: one model call, no tools, no images, no reasoning,
// that turns a recording's annotated description into a short paragraph.

#include "app/agents/clip_notes_runner.h"

#include <memory>
#include <optional>
#include <string>

namespace zephra::agents {

// The summary system prompt, decoded once.
const std::string& DIGEST_SYSTEM_PROMPT();

class ClipDigestRunner final {
public:
    static constexpr std::string_view default_model = "";

    explicit ClipDigestRunner(std::shared_ptr<Provider> provider = nullptr,
                              const std::optional<std::string>& model = std::nullopt);

    std::shared_ptr<Provider> provider;
    std::string model;

    const std::string& system_prompt() const { return DIGEST_SYSTEM_PROMPT(); }

    // The trimmed summary; "" for a blank description (no request) and when
    // the model call fails (a red console line says why).
    std::string summarize(const std::string& description) const;
};

}  // namespace zephra::agents
