#pragma once

// Helpers shared by the sources of the history store (history_keeper*.cpp):
// loose reads of an item record's fields.

#include "app/agents/history_keeper.h"
#include "app/utils/json_fields.h"

#include <cstdint>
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

// "Present and non-empty" in the loose sense the records use: null, "",
// false, 0 and empty containers are empty.
inline bool non_empty(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !v.empty();
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return v.get<std::int64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        default: return true;
    }
}

inline const Json& require_object(const HistoryItem& item) {
    if (!item || !item->is_object()) throw std::invalid_argument("history item is not an object");
    return *item;
}

}  // namespace zephra::agents::history_detail
