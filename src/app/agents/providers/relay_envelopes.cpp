#include "app/agents/providers/relay_envelopes.h"
#include "app/utils/json_parse.h"

#include "app/agents/model_ids.h"
#include "app/agents/providers/field_reads.h"

#include <stdexcept>
#include <utility>

namespace zephra::agents::providers {

namespace {

constexpr std::string_view kDataImagePrefix = "data:image/";
constexpr const char* kComputerResultText = "Screenshot captured after GUI actions.";
constexpr const char* kContinuationText = "(conversation continues)";
constexpr const char* kEmptyText = "(empty)";

const Json& require_object(const Json& value, const char* what) {
    if (!value.is_object()) {
        throw std::invalid_argument(std::string(what) + " must be an object, got " + value.type_name());
    }
    return value;
}

// Absent, null and "" all mean "no kind".
bool has_no_kind(const Json& item) {
    auto it = item.find("type");
    return it == item.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

Json text_block(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

Json image_block_for(const Json& reference, const char* what) {
    if (!reference.is_string()) {
        throw std::invalid_argument(std::string(what) + " must be text, got " + reference.type_name());
    }
    return Json{{"type", "image"}, {"source", _image_source(reference.get_ref<const std::string&>())}};
}

Json user_part_block(const Json& part) {
    require_object(part, "user content part");
    const Json& type = member_ref(part, "type", empty_text_json());
    if (type == "input_text") return text_block(text_form(member_ref(part, "text", empty_text_json())));
    if (type == "input_image") return image_block_for(member_ref(part, "image_url", empty_text_json()), "input_image image_url");
    if (type == "text" || type == "image" || type == "tool_result") return part;
    return text_block(text_form(part));
}

Json tool_input_from_arguments(const Json& arguments) {
    if (is_falsy(arguments)) return Json::object();
    if (!arguments.is_string()) {
        throw std::invalid_argument(std::string("function_call arguments must be text, got ") + arguments.type_name());
    }
    try {
        return utils::parse_json_limited(arguments.get_ref<const std::string&>());
    } catch (const Json::parse_error&) {
        return Json::object();
    }
}

Json function_output_content(const Json& item) {
    std::string output = text_form(member_ref(item, "output", empty_text_json()));
    const Json& images = member_ref(item, "image_urls", null_json());
    if (is_falsy(images)) return output;
    Json content = Json::array();
    content.push_back(text_block(std::move(output)));
    auto add_image = [&](const Json& entry) {
        if (is_falsy(entry)) return;
        content.push_back(Json{{"type", "image"}, {"source", _image_source(text_form(entry))}});
    };
    if (images.is_array()) {
        for (const auto& entry : images) add_image(entry);
    } else {
        add_image(images);
    }
    return content;
}

class Accumulator {
public:
    void add_block(const std::string& role, Json block) {
        if (!current_role_ || *current_role_ != role) {
            flush();
            current_role_ = role;
        }
        if (block.is_array()) {
            for (auto& b : block) current_content_.push_back(std::move(b));
        } else {
            current_content_.push_back(std::move(block));
        }
    }

    void flush() {
        if (!current_content_.empty() && current_role_ && !current_role_->empty()) {
            messages_.push_back(Json{{"role", *current_role_}, {"content", std::move(current_content_)}});
        }
        current_content_ = Json::array();
    }

    Json take() { return std::move(messages_); }

private:
    Json messages_ = Json::array();
    std::optional<std::string> current_role_;
    Json current_content_ = Json::array();
};

// The text of an assistant message item: its output_text parts joined, or
// its content's text form when that is no list of parts.
std::string assistant_message_text(const Json& item) {
    static const Json no_parts = Json::array();
    const Json& content = member_ref(item, "content", no_parts);
    if (!content.is_array()) return text_form(content);
    std::string text;
    for (const auto& part : content) {
        require_object(part, "message content part");
        if (member_ref(part, "type", empty_text_json()) == "output_text") {
            text += text_form(member_ref(part, "text", empty_text_json()));
        }
    }
    return text;
}

void convert_item(const Json& item, Accumulator& acc) {
    require_object(item, "history item");
    const Json& role = member_ref(item, "role", empty_text_json());
    const Json& kind = member_ref(item, "type", empty_text_json());
    const bool no_kind = has_no_kind(item);

    if (role == "system") return;

    if (role == "user" && no_kind) {
        const Json& content = member_ref(item, "content", empty_text_json());
        if (content.is_string()) {
            acc.add_block("user", text_block(content.get<std::string>()));
        } else if (content.is_array()) {
            Json blocks = Json::array();
            for (const auto& part : content) blocks.push_back(user_part_block(part));
            acc.add_block("user", std::move(blocks));
        }
        return;
    }

    if (role == "assistant" && no_kind) {
        const Json& content = member_ref(item, "content", empty_text_json());
        if (!is_falsy(content)) acc.add_block("assistant", text_block(text_form(content)));
        return;
    }

    if (kind == "message" && role == "assistant") {
        std::string text = assistant_message_text(item);
        if (!text.empty()) acc.add_block("assistant", text_block(std::move(text)));
        return;
    }

    if (kind == "function_call") {
        Json input = tool_input_from_arguments(member_or(item, "arguments", "{}"));
        acc.add_block("assistant", Json{{"type", "tool_use"},
                                        {"id", member_or(item, "call_id", "")},
                                        {"name", member_or(item, "name", "")},
                                        {"input", std::move(input)}});
        return;
    }

    if (kind == "computer_call") {
        acc.add_block("assistant", Json{{"type", "tool_use"},
                                        {"id", member_or(item, "call_id", "")},
                                        {"name", "computer"},
                                        {"input", Json{{"actions", member_or(item, "actions", Json::array())}}}});
        return;
    }

    if (kind == "function_call_output") {
        acc.add_block("user", Json{{"type", "tool_result"},
                                   {"tool_use_id", member_or(item, "call_id", "")},
                                   {"content", function_output_content(item)}});
        return;
    }

    if (kind == "computer_call_output") {
        const Json output = member_or(item, "output", Json::object());
        const Json reference = output.is_object() ? member_or(output, "image_url", "") : Json("");
        acc.add_block("user", Json{{"type", "tool_result"},
                                   {"tool_use_id", member_or(item, "call_id", "")},
                                   {"content", kComputerResultText}});
        if (!is_falsy(reference)) {
            acc.add_block("user", image_block_for(reference, "computer_call_output image_url"));
        }
        return;
    }
    // Reasoning items, user/assistant items of other kinds and unknown kinds
    // have no gateway form.
}

}  // namespace

Json _image_source(std::string_view url, std::string_view default_media_type) {
    if (url.substr(0, kDataImagePrefix.size()) == kDataImagePrefix) {
        const auto comma = url.find(',');
        if (comma == std::string_view::npos) return Json{{"type", "url"}, {"url", std::string(url)}};
        const std::string_view header = url.substr(0, comma);
        std::string_view media_type = header.substr(5);
        media_type = media_type.substr(0, media_type.find(';'));
        if (media_type.empty()) media_type = default_media_type;
        return Json{{"type", "base64"},
                    {"media_type", std::string(media_type)},
                    {"data", std::string(url.substr(comma + 1))}};
    }
    return Json{{"type", "url"}, {"url", std::string(url)}};
}

Json internal_items_to_relay_envelopes(const Json& internal_items) {
    if (!internal_items.is_array()) {
        throw std::invalid_argument(std::string("internal_items must be an array, got ") +
                                    internal_items.type_name());
    }
    Accumulator acc;
    for (const auto& item : internal_items) convert_item(item, acc);
    acc.flush();
    Json messages = acc.take();
    if (messages.empty()) {
        messages.push_back(Json{{"role", "user"}, {"content", Json::array({text_block(kEmptyText)})}});
    } else if (messages.front()["role"] != "user") {
        messages.insert(messages.begin(),
                        Json{{"role", "user"}, {"content", Json::array({text_block(kContinuationText)})}});
    }
    return messages;
}

}  // namespace zephra::agents::providers
