#pragma once

// Helpers shared by the sources of the history store (history_keeper*.cpp):
// loose reads of an item record's fields. "Present and non-empty" in the
// loose sense the records use is utils::json_truthy.

#include "app/agents/history_keeper.h"
#include "app/utils/json_fields.h"
#include "app/utils/json_text.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace zephra::agents::history_detail {

// The text value of `key`, "" when absent, null or not text.
inline std::string_view str_of(const Json& obj, const char* key) {
    const Json& v = utils::member_or_null(obj, key);
    if (v.is_string()) return v.get_ref<const std::string&>();
    return {};
}

inline const Json& require_object(const HistoryItem& item) {
    if (!item || !item->is_object()) throw std::invalid_argument("history item is not an object");
    return *item;
}

}  // namespace zephra::agents::history_detail
