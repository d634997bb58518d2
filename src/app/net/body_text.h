#pragma once

// The text a JSON request body travels as: utils::dump_compact of it. The
// sealed envelope {"payload": "<base64>"} (megabytes for a model request
// with inline images) is written straight out: its one text needs neither
// escapes nor UTF-8 repair, so it is copied once instead of being scanned
// byte by byte into a string that grows.

#include "app/utils/json_text.h"

#include <string>

namespace zephra::net {

// Exactly utils::dump_compact(body).
std::string json_body_text(const Json& body);

}  // namespace zephra::net
