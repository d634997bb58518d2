// Readers of texts a model or a peer writes: JSON, the literal notation and
// action calls of GUI-agent replies, the finish judge's verdict, arithmetic
// expressions and the screen-errand script.

#include "readers.h"

#include "app/agents/finish_judge.h"
#include "app/agents/uitars/move_reader.h"
#include "app/agents/uitars/profiles.h"
#include "app/agents/uitars/py_literal.h"
#include "app/tools/calc/calc_eval.h"
#include "app/tools/calc/calculator.h"
#include "app/tools/desktop/screen_errand.h"
#include "app/tools/search/content_hunt.h"
#include "app/tools/web/page_pull.h"
#include "app/utils/json_parse.h"
#include "app/utils/json_text.h"

#include <stdexcept>

namespace zephra::fuzz {

void feed_json_reader(std::string_view bytes) {
    try {
        const Json j = utils::parse_json_limited(bytes);
        std::string out;
        out = utils::dump_text(j);
        out = utils::dump_compact(j);
        out = utils::dump_indented(j, 2);
    } catch (const Json::parse_error&) {
        // The reader's refusal.
    }
    const Json d = utils::parse_json_or_discarded(bytes);
    if (!d.is_discarded()) (void)utils::dump_text(d);
}

void feed_literal_reader(std::string_view bytes) {
    using namespace agents::uitars;
    if (const auto v = read_literal(bytes)) {
        (void)display_form(*v);
        (void)text_of(*v);
        (void)number_of(*v);
    }
    (void)parse_number_text(bytes);
    (void)quoted_form(bytes);
}

void feed_gui_actions(std::string_view bytes) {
    using namespace agents::uitars;
    // The first byte picks the model family, the rest is its reply.
    const auto& families = profile_families();
    if (bytes.empty() || families.empty()) return;
    const ModelProfile& profile = get_profile(families[static_cast<unsigned char>(bytes[0]) % families.size()]);
    const std::string_view text = bytes.substr(1);
    try {
        (void)parse_action_vlm(text, profile, ScreenContext{1920, 1080}, ImageSize{1280, 720}, 1.0);
    } catch (const std::invalid_argument&) {
        // Unreadable path points or scroll amounts are reported so.
    }
    (void)_parse_single_action(text);
    (void)_try_literal(text);
    (void)_split_top_level_args(text);
}

void feed_finish_judge(std::string_view bytes) {
    try {
        (void)agents::FinishJudge::_parse_result(bytes);
    } catch (const agents::CheckerAnswerError&) {
        // An answer without a verdict.
    }
}

void feed_calculator(std::string_view bytes) {
    try {
        (void)tools::evaluate_arithmetic(bytes);
    } catch (const tools::CalcError&) {
        // Any failure of evaluation.
    }
    tools::CalculatorTool tool;
    Json input = Json::object();
    input["expression"] = std::string(bytes);
    (void)tool.execute(input);
}

namespace {

// A desktop that carries out nothing; it has no screen, so lines with a
// described target fail before anything is asked of a model.
class QuietDesk final : public tools::ErrandDesk {
public:
    std::string capture_screenshot_base64(int, int) override { throw std::runtime_error("no screen here"); }
    void ensure_imports() override {}
    std::pair<int, int> to_screen_xy(long long x, long long y) override {
        return {static_cast<int>(x % 4096), static_cast<int>(y % 4096)};
    }
    void click(int, int, const std::string&) override {}
    void double_click(int, int, const std::string&) override {}
    void glide(int, int, double) override {}
    void mouse_down(const std::string&) override {}
    void mouse_up(const std::string&) override {}
    void vscroll(int) override {}
    void hscroll(int) override {}
    void hscroll_win32(long long) override {}
    void tap(const std::string&) override {}
    void chord(const std::vector<std::string>&, double) override {}
    bool type_text(const std::string&) override { return true; }
    std::vector<std::string> normalize_press_keys(const std::vector<std::string>& keys) override { return keys; }
    bool post_hotkey(const std::vector<std::string>&, double) override { return true; }
    std::string last_inject_mode() override { return "single"; }
    std::string platform() override { return "linux"; }
    bool sleep(double, const tools::StopCheck&) override { return true; }
};

}  // namespace

void feed_screen_errand(std::string_view bytes) {
    const std::string script(bytes);
    (void)tools::_action_lines(script);
    (void)tools::_strip_trailing_judge_actions(script);
    (void)tools::_compute_capture_before_indices(script);
    tools::ScriptRunner runner(script, [](const Json& ev) { (void)utils::dump_text(ev); }, {},
                               std::make_shared<QuietDesk>());
    runner.run();
}

void feed_page_text(std::string_view bytes) {
    try {
        (void)tools::_html_to_text(std::string(bytes));
    } catch (const std::runtime_error&) {
        // A character reference beyond Unicode, which the tool reports.
    }
}

void feed_search_output(std::string_view bytes) {
    // The JSON lines ripgrep writes about the files it searched.
    try {
        auto results = tools::parse_rg_json_output(std::string(bytes));
        (void)tools::format_results(results);
    } catch (const tools::RgOutputError&) {
        // Output ripgrep never prints, which the tool registry reports.
    }
}

}  // namespace zephra::fuzz
