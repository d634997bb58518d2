// The fixed description of the screen_errand tool, as the model reads it.

#include "app/tools/desktop/screen_errand.h"

#include "app/utils/numfmt.h"

namespace zephra::tools {

namespace {

const char* const kFirst = R"ZP(All GUI operations on the user's desktop go through this tool — the main Agent has no direct screen control. You pass a script; a sub-Agent carries out its mouse and keyboard actions one after the other and returns the final screen state plus a per-step status report. A screenshot is always captured after all actions complete (or after the failing step on early-abort). The whole script runs before anything is reported, so you CANNOT observe intermediate screens — plan the full sequence before calling, and use ``wait_desc`` / ``check_desc`` to handle timing and verify critical assumptions.
**你应该尽可能在一个screen_errand中一次性完成接下来的全部操作。遇到无法预判的情况，你可以假设会出现最可能出现的结果，然后继续编写接下来的操作。**

## Input format
The ``script`` argument is a multi-line operation script. **One action per line.** Whitespace-only lines and lines starting with ``#`` are ignored (``#`` is a comment). **Empty script is allowed.** Pass ``""`` to run no actions and just receive the current desktop screenshot — useful when you want a fresh look at the screen without acting on it.

There are two ways to point at a target; in both, ``BUTTON`` is either ``left`` or ``right`` (no middle-button support):
- By coordinates — ``click(BUTTON, x, y)`` / ``double_click(x, y)`` — when you know the exact pixel coordinates from the latest screenshot. Coords are in the primary monitor's pixel space, origin top-left. ``double_click`` is always left-click.
- By description — ``click_desc(BUTTON, DESC)`` / ``double_click_desc(DESC)`` — when you only have a textual handle. DESC must be a SHORT, PRECISE description that's unambiguous on the screen state where this action runs: write ``"页面顶部的'登录'按钮"``, not ``"按钮"``. ``double_click_desc`` is always left-click.

**DESC actions can also fail with "target not found on screen" when the grounding model cannot locate the element anywhere. That means the screen is not what you predicted (wrong page, a modal still open, the app not launched yet); the script halts there and control returns to the main Agent.**

## Available actions (one per line)
```
click(BUTTON, x, y)                   # single click at pixel (x, y);
                                      # BUTTON is left or right
double_click(x, y)                    # double LEFT-click at pixel (x, y)
click_desc(BUTTON, DESC)              # single click on the element matching DESC;
                                      # BUTTON is left or right
double_click_desc(DESC)               # double LEFT-click on the element matching DESC
drag(x1, y1, x2, y2)                  # LEFT-button drag from pixel (x1, y1) to (x2, y2)
drag_desc(FROM_DESC, TO_DESC)         # LEFT-button drag from one element to another
wait()                                # fixed 1-second sleep — use after fast UI nudges
                                      # (focus shift, key press, etc.) where you just
                                      # need a tiny settling pause, not a real condition
wait_desc(DESC)                       # wait until DESC becomes true; polls up to 3x at
                                      # 1-second intervals. On timeout the sub-task stops
                                      # with a failure (treat like check_desc fail)
type(TEXT)                            # type literal text into the focused field
                                      # multiline: use \n inside quotes on one line,
                                      # e.g. type(第一行\n第二行) — do NOT use patch_doc
                                      # + pbcopy workarounds for chat messages
press(KEY)                            # press a single key or key combo, e.g. press(enter),
                                      # press(ctrl+s), press(send) for IM (Enter
                                      # after multiline type), press(escape)
scroll(DELTA_X, DELTA_Y)              # scroll at the current cursor position.
                                      # DELTA_X / DELTA_Y are WHEEL NOTCHES (格),
                                      # NOT pixels — 1 notch ≈ 120 px of wheel travel.
                                      # DELTA_Y: positive = down, negative = up.
                                      # DELTA_X: positive = right, negative = left.
                                      # Reference: 1 notch ≈ a few lines, 3 ≈ half a
                                      # screen, 6 ≈ a full screen.
scroll(DELTA_X, DELTA_Y, X, Y)        # move cursor to (X, Y) first, then scroll by
                                      # DELTA_X / DELTA_Y notches — use this when the
                                      # wheel target isn't where the mouse already is
                                      # (sidebar, modal, alt panel)
check_desc(DESC)                      # assert that DESC is currently true. If it isn't,
                                      # the sub-task stops and returns control to the main
                                      # Agent — use this to gate before any irreversible step
```

## Return value
Every call returns a per-step status report listing each script line that the sub-Agent attempted, marked ``[OK]`` or ``[FAILED]``. If a step fails, the report names the failing step + the reason, and all later lines are NOT executed. A screenshot of the final desktop state is appended as a separate content block.

## Planning rules (the main Agent must follow these BEFORE calling)
1. **Predict the screen state at every step before composing the script.** Keep a running picture: current screen → predicted screen after this action → plan the next action on that predicted screen. Stop only when the next step depends on dynamic content you cannot predict.
2. **Target 8+ actions per call.** Fewer than 4 usually means you stopped predicting too early. Only real mouse and keyboard actions count; ``wait`` / ``wait_desc`` / ``check_desc`` do not.
3. **Predictable vs unpredictable — the binary:**
   - Predictable outcome → keep packing: a known button opens a known dialog or page; ``type`` fills the field; ``press(enter)`` submits a form and leads to a known next page; save, copy, undo, redo and other standard commands give their usual feedback; an app launch reaches its main UI (use ``wait_desc(...)``); install, open and close flows of stable structure.
   - Unpredictable outcome → end the script and return control: generated content (search results, error messages, replies, random values, prices, inventory, current field values); CAPTCHA or verification; branching on an unknown visual state (``if X then A else B``).
4. **Wait only when the next action depends on a state that might not be ready yet, AND that wait is likely >1s.** No wait at all is the default — the runner already settles ~)ZP";

const char* const kSecond = R"ZP(s between actions, which covers tab switches, dropdowns, popovers, focus changes, typed text appearing, modifier keypresses, and clicks whose target is the same page. Use bare ``wait()`` (1s fixed sleep) for a little more settling when the next step does not hinge on a specific visual state (a brief animation, IME composition). Use ``wait_desc(DESC)`` only when the next action targets a state that might not exist yet and the wait is plausibly over 1s (cold app launch, page navigation with network load, file save / export / import, heavy redraws). It exists so that you need not split the script over a long uncertain wait, not as a verify-before-continuing tool (use ``check_desc`` for that).
5. **Insert ``check_desc(...)`` before critical or irreversible steps.** A failed check returns early with the failure context. **``check_desc`` exists so you DON'T have to split the script** — gate with it instead of ending the call.
6. **Do NOT open a named browser app to visit a URL.** Open an http(s) link with the ``link_launch`` tool (system default browser); never launch "Chrome", "Safari", "Edge" or the like through Spotlight or the Start menu.
7. **Do NOT split for any of these reasons:**
   - one click (or one ``type``) per call;
   - "Open app" and "operate in app" in separate calls — combine them, with ``wait_desc`` between;
   - "Not sure how long to wait" — use ``wait_desc``;
   - "Not sure if it succeeded" — use ``check_desc``;
   - "Want to peek at the screen mid-stream" — impossible, and usually not needed.
8. **Do NOT end a script with ``wait_desc(...)`` or ``check_desc(...)``.** With no following step they only cost an extra model request and risk a false negative on a script that already succeeded; you judge completion from the final screenshot. Any trailing ``wait_desc`` / ``check_desc`` is **silently stripped** before the script runs, so don't write them; if you want a brief settle at the end use ``wait()`` (cheap fixed 1s sleep).)ZP";

}  // namespace

const std::string& screen_errand_base_description() {
    static const std::string text = std::string(kFirst) + utils::format_float(INTER_ACTION_SLEEP) + kSecond;
    return text;
}

}  // namespace zephra::tools
