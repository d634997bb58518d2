#pragma once

// The readers of outside text that live in the widgets library: a library
// of their own (zephra_fuzz_ui_readers), so that the other fuzz targets and
// the replay of their inputs (net_fuzz) link no widgets. gui_ui_chat
// replays their seeds and cases.

#include "readers.h"

namespace zephra::fuzz {

// Every reader of the widgets library, by name.
const std::vector<Reader>& ui_readers();
// Null for an unknown name.
const Reader* find_ui_reader(std::string_view name);

// A model's reply (Markdown) as Qt's reader reads it and, up to 16 KiB, as
// an assistant row renders it (the pipeline's HTML in a label's document,
// laid out and painted). What reached Qt must keep to the bounds of
// ui/chat/markdown_bounds.h: a shape past one is a finding (an
// std::logic_error), since its cost grows without bound.
void feed_chat_markdown(std::string_view bytes);

// With the time oracle on (the fuzz target only: the replay in the test
// suite never judges by time), feed_chat_markdown also measures what the
// input costs (CPU time of the reading and of the row's render) against an
// ordinary reply of its length measured in the same process: a shape
// costing many times more, past a floor that noise does not reach, is a
// finding too.
void set_chat_markdown_time_oracle(bool on);

}  // namespace zephra::fuzz
