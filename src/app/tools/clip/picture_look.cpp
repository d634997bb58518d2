#include "app/tools/clip/picture_look.h"

#include "app/utils/quoted_text.h"
#include "app/utils/json_fields.h"
#include "app/utils/text.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zephra::tools {

namespace {

// "#f_" followed by one or more ASCII digits, the whole text.
bool is_image_ref(std::string_view id) {
    if (id.size() < 4 || id.substr(0, 3) != "#f_") return false;
    return std::all_of(id.begin() + 3, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number after "#f_" for ordering (saturates on absurd lengths).
unsigned long long ref_number(std::string_view id) {
    unsigned long long v = 0;
    for (char c : id.substr(3)) {
        if (v > 1'000'000'000'000'000ULL) return v;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

std::string arg_text(const Json& input, const char* key) { return utils::member_text(input, key); }

}  // namespace

std::string PictureLookTool::description() const {
    return "Pull up a single keyframe of the recording by its image id (e.g. '#f_3'). Use this when the description / "
           "annotation isn't enough and you need to look at one specific frame to answer the user's question. The "
           "image will appear in the next user message.";
}

Json PictureLookTool::input_schema() const {
    Json image_id = Json::object();
    image_id["type"] = "string";
    image_id["description"] = "The image id, like '#f_3'. Must match an existing keyframe in the recording.";
    Json props = Json::object();
    props["image_id"] = std::move(image_id);
    Json s = Json::object();
    s["type"] = "object";
    s["required"] = Json::array({"image_id"});
    s["properties"] = std::move(props);
    return s;
}

std::string keyframe_preview(const std::map<std::string, std::string>& refs) {
    std::vector<std::string> ids;
    for (const auto& [id, url] : refs)
        if (is_image_ref(id)) ids.push_back(id);
    std::stable_sort(ids.begin(), ids.end(),
                     [](const std::string& a, const std::string& b) { return ref_number(a) < ref_number(b); });
    std::string preview;
    for (std::size_t i = 0; i < ids.size() && i < 8; ++i) {
        if (i) preview += ", ";
        preview += ids[i];
    }
    if (ids.size() > 8) preview += ", \xE2\x80\xA6 (" + std::to_string(ids.size()) + " total)";
    return preview;
}

ToolResult PictureLookTool::execute(const Json& input_data, SharedToolState* shared_state) {
    static const std::map<std::string, std::string> kNoRefs;
    const auto& refs = shared_state && shared_state->image_refs ? *shared_state->image_refs : kNoRefs;
    const std::shared_ptr<BlockBuffer> buf = shared_state ? shared_state->attached_blocks_buffer : nullptr;

    const std::string image_id = utils::trim(input_data.is_object() ? arg_text(input_data, "image_id") : std::string());
    if (!is_image_ref(image_id))
        return failed_call(shared_state, ToolResult("Error: image_id must look like '#f_N' (got " + utils::quoted_text(image_id) + ")"));

    const auto it = refs.find(image_id);
    if (it == refs.end() || it->second.empty())
        return failed_call(shared_state, ToolResult("Error: image_id " + utils::quoted_text(image_id) +
                          " not in this recording. Available: " + keyframe_preview(refs)));

    if (buf) {
        buf->append(Json{{"type", "input_text"}, {"text", "below is the image of " + image_id}});
        buf->append(Json{{"type", "input_image"}, {"image_url", it->second}});
    }
    return ToolResult("Image " + image_id + " attached in the next user message.");
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(picture_look, zephra::tools::PictureLookTool)
