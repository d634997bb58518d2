// screen_errand: the lines that name their target by a description
// (click_desc, double_click_desc, drag_desc, wait_desc, check_desc). Each
// grounds or judges on a fresh model-size screenshot through screen_probe.

#include "app/tools/desktop/screen_errand.h"
#include "app/tools/desktop/screen_errand_p.h"

#include "app/agents/image_refs.h"
#include "app/agents/model_ids.h"
#include "app/agents/screen_probe.h"
#include "app/diag/console.h"
#include "app/utils/error_kind.h"
#include "app/utils/quoted_text.h"
#include "app/utils/text.h"

#include <QByteArray>


namespace zephra::tools {

namespace sp = agents::screen_probe;

namespace {

void say(const std::string& line) { diag::console_line(line); }

std::string b64_bytes(const std::string& b64) {
    const QByteArray raw = QByteArray::fromBase64(QByteArray(b64.data(), static_cast<qsizetype>(b64.size())));
    return std::string(raw.constData(), static_cast<std::size_t>(raw.size()));
}

// The model image: a model-size capture as WebP (quality 90), base64.
std::string capture_for_grounding(ErrandDesk& desk) {
    return agents::encode_image_b64(b64_bytes(_capture_screen_b64(desk)));
}

// A point the model gave must lie on the image it was shown; anything else
// is a failed grounding, never a click clamped to the screen's edge.
void check_on_image(const sp::GroundingResult& r) {
    const int w = agents::DOWNSCALE_WIDTH.value_or(0);
    const int h = agents::DOWNSCALE_HEIGHT.value_or(0);
    if (r.x < 0 || r.y < 0 || (w > 0 && r.x >= w) || (h > 0 && r.y >= h))
        throw ValueError("grounding point (" + std::to_string(r.x) + ", " + std::to_string(r.y) +
                         ") lies outside the " + std::to_string(w) + "x" + std::to_string(h) + " screenshot");
}

}  // namespace

std::string ScriptRunner::_task_for_sub_call() const {
    std::string history;
    for (std::size_t i = 0; i + 1 < executed_steps_.size(); ++i) {
        if (i) history += "\n";
        history += "  " + std::to_string(i + 1) + ". " + executed_steps_[i];
    }
    if (history.empty()) history = "(none)";
    return "## Script being executed\n" + utils::trim(script_) +
           "\n\n## Steps already executed in this script (most recent last)\n" + history;
}

std::optional<std::string> ScriptRunner::_get_before_b64() {
    if (!before_b64_) return std::nullopt;
    if (!before_webp_b64_) {
        try {
            before_webp_b64_ = agents::encode_image_b64(b64_bytes(*before_b64_));
        } catch (const std::exception&) {
            before_webp_b64_.reset();
        }
    }
    return before_webp_b64_;
}

std::optional<std::string> ScriptRunner::ground_and_point(const std::string& name, const std::string& task,
                                                          const std::vector<std::string>& descs,
                                                          const std::string& button) {
    std::vector<sp::GroundingResult> found;
    try {
        const std::string image = capture_for_grounding(*desk_);
        for (const auto& desc : descs) {
            if (stop_requested()) throw ErrandStopped();
            const auto r = sp::screen_probe_grounding(task, image, desc, std::nullopt, sp::DEFAULT_MEDIA_TYPE, stop_);
            if (r.founded) check_on_image(r);
            found.push_back(r);
        }
    } catch (const ErrandStopped&) {
        throw;
    } catch (const std::exception& e) {
        if (stop_requested()) throw ErrandStopped();
        return "grounding failed: " + error_text(e);
    }
    if (name == "drag_desc") {
        if (!found[0].founded) return "drag_desc failed: FROM target not found on screen: " + utils::quoted_text(descs[0]);
        if (!found[1].founded) return "drag_desc failed: TO target not found on screen: " + utils::quoted_text(descs[1]);
    } else if (!found[0].founded) {
        return name + " failed: target not found on screen: " + utils::quoted_text(descs[0]);
    }
    // The user may have pressed Stop while the model was answering.
    if (stop_requested()) throw ErrandStopped();
    try {
        ErrandDesk& d = *desk_;
        d.ensure_imports();
        if (name == "click_desc") {
            const auto [x, y] = d.to_screen_xy(found[0].x, found[0].y);
            d.click(x, y, button);
        } else if (name == "double_click_desc") {
            const auto [x, y] = d.to_screen_xy(found[0].x, found[0].y);
            d.double_click(x, y, "left");
        } else {
            _exec_action("drag",
                         std::to_string(found[0].x) + ", " + std::to_string(found[0].y) + ", " +
                             std::to_string(found[1].x) + ", " + std::to_string(found[1].y),
                         d, stop_);
        }
    } catch (const std::exception& e) {
        return "execute error: " + error_text(e);
    }
    return std::nullopt;
}

std::optional<std::string> ScriptRunner::wait_desc(const std::string& task, const std::string& desc) {
    if (!desk_->sleep(WAIT_DESC_PRE_CAPTURE_SLEEP, stop_)) throw ErrandStopped();
    std::optional<std::string> last_err;
    for (int attempt = 1; attempt <= WAIT_DESC_MAX_TRIES; ++attempt) {
        if (stop_requested()) throw ErrandStopped();
        std::string status;
        try {
            const auto before = _get_before_b64();
            const std::string image = capture_for_grounding(*desk_);
            status = sp::screen_probe_judge(task, image, desc, std::nullopt, before, sp::DEFAULT_MEDIA_TYPE, stop_);
        } catch (const std::exception& e) {
            if (stop_requested()) throw ErrandStopped();
            last_err = error_text(e);
            status = "loading";
        }
        if (status == "success") return std::nullopt;
        if (status == "fail")
            return "wait_desc aborted: judge reports the screen is stable and does not satisfy the condition "
                   "(likely a prior action was wrong): " +
                   utils::quoted_text(desc);
        if (attempt < WAIT_DESC_MAX_TRIES && !desk_->sleep(WAIT_DESC_INTERVAL, stop_)) throw ErrandStopped();
    }
    const std::string n = std::to_string(WAIT_DESC_MAX_TRIES);
    if (!last_err) return "wait_desc timed out after " + n + " polls; condition never became true: " + utils::quoted_text(desc);
    return "wait_desc timed out after " + n + " polls (" + utils::quoted_text(desc) + "); last judge error: " + *last_err;
}

std::optional<std::string> ScriptRunner::check_desc(const std::string& task, const std::string& desc) {
    std::string status;
    try {
        const std::string image = capture_for_grounding(*desk_);
        const auto before = _get_before_b64();
        say(std::string("[screen_errand] check_desc judge (before_shot=") +
            (before && !before->empty() ? "present" : "None") + ")");
        status = sp::screen_probe_judge(task, image, desc, std::nullopt, before, sp::DEFAULT_MEDIA_TYPE, stop_);
    } catch (const std::exception& e) {
        if (stop_requested()) throw ErrandStopped();
        return "judge failed: " + error_text(e);
    }
    if (status == "success") return std::nullopt;
    if (status == "loading")
        return "check_desc failed: screen is still loading, condition not yet satisfied: " + utils::quoted_text(desc);
    return "check_desc failed: condition not satisfied: " + utils::quoted_text(desc);
}

std::optional<std::string> ScriptRunner::_exec_desc(const std::string& name, const std::string& raw_args) {
    const std::vector<std::string> args = _parse_args(raw_args);
    const std::string task = _task_for_sub_call();
    const std::string shown = utils::quoted_list(args);
    if (name == "click_desc") {
        if (args.size() != 2) return "click_desc expects (BUTTON, DESC); got " + shown;
        return ground_and_point(name, task, {_strip_quotes(args[1])}, _strip_quotes(args[0]));
    }
    if (name == "double_click_desc") {
        if (args.size() != 1) return "double_click_desc expects (DESC); got " + shown;
        return ground_and_point(name, task, {_strip_quotes(args[0])}, "left");
    }
    if (name == "drag_desc") {
        if (args.size() != 2) return "drag_desc expects (FROM_DESC, TO_DESC); got " + shown;
        return ground_and_point(name, task, {_strip_quotes(args[0]), _strip_quotes(args[1])}, "left");
    }
    if (name == "wait_desc") {
        if (args.size() != 1) return "wait_desc expects (DESC); got " + shown;
        return wait_desc(task, _strip_quotes(args[0]));
    }
    if (name == "check_desc") {
        if (args.size() != 1) return "check_desc expects (DESC); got " + shown;
        return check_desc(task, _strip_quotes(args[0]));
    }
    return "unhandled DESC action: " + utils::quoted_text(name);
}

}  // namespace zephra::tools
