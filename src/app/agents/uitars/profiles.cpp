#include "app/agents/uitars/profiles.h"

#include "app/agents/uitars/prompts.h"

#include <stdexcept>

namespace zephra::agents::uitars {

namespace {

const ActionAliases kMapA = {
    {"left_click", "click"}, {"left_single", "click"}, {"left_double", "double_click"}, {"right_single", "right_click"}};

const ActionAliases kMapB = {{"left_double", "double_click"}, {"right_single", "right_click"}, {"keypress", "hotkey"},
                             {"key", "hotkey"},               {"terminate", "finished"},       {"triple_click", "triple_click"},
                             {"hscroll", "scroll"}};

ModelProfile make(std::string family, const std::string& prompt, std::string space, int max_tokens) {
    ModelProfile p;
    p.family = std::move(family);
    p.system_prompt = prompt;
    p.coord_space = std::move(space);
    p.max_tokens = max_tokens;
    return p;
}

std::vector<std::pair<std::string, ModelProfile>> build_table() {
    std::vector<std::pair<std::string, ModelProfile>> t;
    auto add = [&](ModelProfile p) { t.emplace_back(p.family, std::move(p)); };

    ModelProfile v10 = make(std::string(ModelFamily::UI_TARS_V1_0), SYSTEM_PROMPT_V1_0, std::string(CoordSpace::NORMALIZED_1000), 1000);
    v10.action_aliases = kMapA;
    add(v10);

    ModelProfile v15 = make(std::string(ModelFamily::UI_TARS_V1_5), SYSTEM_PROMPT_V1_5, std::string(CoordSpace::SMART_RESIZE_V15), 65535);
    v15.action_aliases = kMapA;
    v15.client_preprocess_resize = true;
    add(v15);

    ModelProfile ns = make(std::string(ModelFamily::NORTHSTAR_FAST), NORTHSTAR_SYSTEM_PROMPT, std::string(CoordSpace::NORMALIZED_1000), 512);
    ns.top_p = 1.0;
    ns.action_aliases = kMapB;
    add(ns);

    ModelProfile su = make(std::string(ModelFamily::SHOWUI), SHOWUI_SYSTEM_PROMPT, std::string(CoordSpace::NORMALIZED_01), 256);
    su.top_p = 1.0;
    su.expects_thought_action = false;
    su.dict_literal_grammar = true;
    add(su);

    ModelProfile ks = make(std::string(ModelFamily::KSYUN), KSYUN_SYSTEM_PROMPT, std::string(CoordSpace::ABSOLUTE_PIXEL), 2048);
    ks.top_p = 1.0;
    ks.action_aliases = kMapB;
    ks.send_top_p = false;
    ks.inject_screen_bounds = true;
    ks.max_long_edge = 1568;
    ks.max_pixels = 1150000;
    add(ks);

    ModelProfile an = ks;
    an.family = std::string(ModelFamily::ANTHROPIC);
    an.max_long_edge.reset();
    an.max_pixels.reset();
    add(an);

    ModelProfile mg = make(std::string(ModelFamily::MINI_GUI), SYSTEM_PROMPT_MINI_GUI, std::string(CoordSpace::ABSOLUTE_PIXEL), 1024);
    mg.top_p = 1.0;
    mg.action_aliases = kMapA;
    mg.stop_strings = std::vector<std::string>{"<|im_end|>"};
    mg.stop_token_ids = std::vector<int>{151645};
    mg.single_turn_with_text_history = true;
    mg.inject_screen_bounds = true;
    add(mg);
    return t;
}

const std::vector<std::pair<std::string, ModelProfile>>& table() {
    static const auto t = build_table();
    return t;
}

}  // namespace

std::string ModelProfile::alias(const std::string& name) const {
    for (const auto& [from, to] : action_aliases)
        if (from == name) return to;
    return name;
}

const std::string SHOWUI_SYSTEM_PROMPT =
    "You are an assistant trained to navigate the website screen. Given a task instruction, a screen observation, and "
    "an action history sequence, output the next action and wait for the next observation. Here is the action space:\n"
    "\n"
    "1. `CLICK`: Click on an element, value is not applicable and the position [x,y] is required.\n"
    "2. `INPUT`: Type a string into an element, value is a string to type and the position [x,y] is required.\n"
    "3. `SELECT`: Select a value for an element, value is not applicable and the position [x,y] is required.\n"
    "4. `HOVER`: Hover on an element, value is not applicable and the position [x,y] is required.\n"
    "5. `ANSWER`: Answer the question, value is the answer and the position is not applicable.\n"
    "6. `ENTER`: Enter operation, value and position are not applicable.\n"
    "7. `SCROLL`: Scroll the screen, value is the direction to scroll and the position is not applicable.\n"
    "8. `SELECT_TEXT`: Select some text content, value is not applicable and position [[x1,y1], [x2,y2]] is the start "
    "and end position of the select operation.\n"
    "9. `COPY`: Copy the text, value is the text to copy and the position is not applicable.\n"
    "\n"
    "\n"
    "Format the action as a dictionary with the following keys:\n"
    "{'action': 'ACTION_TYPE', 'value': 'element', 'position': [x,y]}\n"
    "\n"
    "If value or position is not applicable, set it as `None`.\n"
    "Position might be [[x1,y1], [x2,y2]] if the action requires a start and end position.\n"
    "Position represents the relative coordinates on the screenshot and should be scaled to a range of 0-1.\n"
    "Output only the action dictionary and nothing else. When the task is complete, output {'action': 'ANSWER', "
    "'value': 'done', 'position': None}.\n"
    "\n"
    "Task: ";

const std::string NORTHSTAR_SYSTEM_PROMPT =
    "You are a GUI agent controlling a computer. On every turn you receive a screenshot and must output exactly one "
    "action that makes progress toward the user's task.\n"
    "\n"
    "## Output Format\n"
    "Respond with a short Thought, then exactly one Action line. Do not output anything after the Action line.\n"
    "\n"
    "Thought: <one short sentence>\n"
    "Action: <action_name>(<args>)\n"
    "\n"
    "## Coordinate System\n"
    "All x and y values are bare integers in [0, 999]. x=0 is the left edge, x=999 the right edge; y=0 is the top, "
    "y=999 the bottom. NEVER wrap numbers in quotes. NEVER output coordinates outside [0, 999]. Write click(x=77, "
    "y=14), not click(x=\"77\", y=14).\n"
    "\n"
    "## Action Space\n"
    "click(x=INT, y=INT)\n"
    "double_click(x=INT, y=INT)\n"
    "right_click(x=INT, y=INT)\n"
    "triple_click(x=INT, y=INT)\n"
    "type(text='...')                                       # types text at current focus; end with \\n to submit\n"
    "keypress(keys=['key1','key2'])                         # e.g. ['enter'], ['ctrl','c'], ['tab']\n"
    "scroll(x=INT, y=INT, scroll_x=INT, scroll_y=INT)       # positive scroll_y scrolls down\n"
    "drag(path=[{'x':INT,'y':INT},{'x':INT,'y':INT}])       # 2+ waypoints\n"
    "wait()                                                  # pause ~1s for UI to update\n"
    "terminate()                                             # task is complete\n"
    "\n"
    "## Tips\n"
    "- PREFER Spotlight for launching apps on macOS: keypress(keys=['cmd','space']), then type the app name, then "
    "keypress(keys=['enter']). This is far more reliable than clicking Dock icons.\n"
    "- If a popup, welcome screen, or modal blocks the UI, first try keypress(keys=['escape']) or "
    "keypress(keys=['enter']). Only click Close/\u7ee7\u7eed/Continue if Esc/Enter fail.\n"
    "- To scroll the main page (not an inner editor), scroll at the far left edge (x=20).\n"
    "- For dropdown menus, type the first few letters after clicking to filter options.\n"
    "- If the screenshot looks identical to the previous step, your last action had NO effect. Do NOT repeat it. "
    "Switch approach: different target, different action, or a keyboard shortcut.\n"
    "- To save a file in most editors, use keypress(keys=['cmd','s']).\n"
    "- Always output exactly one Action. When done, output terminate().\n"
    "\n"
    "## User Instruction\n";

const std::string KSYUN_SYSTEM_PROMPT =
    "You are a GUI agent controlling a computer. On every turn you receive a screenshot and must output exactly one "
    "action that makes progress toward the user's task.\n"
    "\n"
    "## Output Format\n"
    "Respond with a short Thought line, then exactly one Action line. Output nothing else: no markdown, no code "
    "fences, no JSON, no commentary before or after.\n"
    "\n"
    "Thought: <one short sentence describing your next move>\n"
    "Action: <action_name>(<args>)\n"
    "\n"
    "## Coordinate System\n"
    "All x and y values are integer pixel coordinates of the screenshot you received this turn. (0, 0) is the "
    "top-left corner of the image; the bottom-right is (W-1, H-1) where W and H are the image's pixel dimensions. The "
    "exact W\u00d7H is given to you alongside the image each turn. Always emit integers in those bounds. NEVER wrap "
    "numbers in quotes. Example: click(x=412, y=88), not click(x=\"412\", y=88).\n"
    "\n"
    "## Action Space\n"
    "click(x=INT, y=INT)\n"
    "double_click(x=INT, y=INT)\n"
    "right_click(x=INT, y=INT)\n"
    "triple_click(x=INT, y=INT)\n"
    "type(text='...')                                       # types text at current focus; end with \\n to submit\n"
    "keypress(keys=['key1','key2'])                         # e.g. ['enter'], ['ctrl','c'], ['tab']\n"
    "scroll(x=INT, y=INT, scroll_x=INT, scroll_y=INT)       # positive scroll_y scrolls down\n"
    "drag(path=[{'x':INT,'y':INT},{'x':INT,'y':INT}])       # 2+ waypoints\n"
    "wait()                                                 # pause ~1s for UI to update\n"
    "terminate()                                             # task is complete\n"
    "\n"
    "## Tips\n"
    "- PREFER Spotlight for launching apps on macOS: keypress(keys=['cmd','space']), then type the app name, then "
    "keypress(keys=['enter']). This is far more reliable than clicking Dock icons.\n"
    "- If a popup, welcome screen, or modal blocks the UI, first try keypress(keys=['escape']) or "
    "keypress(keys=['enter']). Only click Close/\u7ee7\u7eed/Continue if Esc/Enter fail.\n"
    "- For dropdown menus, type the first few letters after clicking to filter options.\n"
    "- If the screenshot looks identical to the previous step, your last action had NO effect. Do NOT repeat it. "
    "Switch approach: different target, different action, or a keyboard shortcut.\n"
    "- To save a file in most editors, use keypress(keys=['cmd','s']).\n"
    "- Always output exactly one Action. When done, output terminate().\n"
    "\n"
    "## User Instruction\n";

const ModelProfile& get_profile(std::string_view family) {
    for (const auto& [key, profile] : table())
        if (key == family) return profile;
    std::string known;
    for (const auto& [key, profile] : table()) known += (known.empty() ? "'" : ", '") + key + "'";
    throw std::invalid_argument("unknown model family: " + std::string(family) + "; known: [" + known + "]");
}

const std::vector<std::string>& profile_families() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto& [key, profile] : table()) n.push_back(key);
        return n;
    }();
    return names;
}

}  // namespace zephra::agents::uitars
