#pragma once

// The length of a value's one-line JSON text (utils::dump_text) worked out
// without writing the text: the provider logs the size of every request,
// and a request carries megabytes of inline images.

#include "app/utils/json_text.h"

#include <cstddef>

namespace zephra::agents::providers {

// Exactly utils::dump_text(value).size().
std::size_t text_length(const Json& value);

}  // namespace zephra::agents::providers
