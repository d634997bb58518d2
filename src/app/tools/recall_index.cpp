#include "app/tools/recall_index.h"

#include "app/utils/text.h"

namespace zephra::tools {

std::optional<std::string> normalize_platform_filter(std::optional<std::string_view> platform_filter) {
    if (!platform_filter) return std::nullopt;
    std::string trimmed = utils::trim(*platform_filter);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::string format_memory_index(const std::vector<MemoryIndexEntry>& entries,
                                std::optional<std::string_view> platform_filter) {
    if (entries.empty()) {
        const std::string filter = platform_filter ? utils::trim(*platform_filter) : std::string();
        if (!filter.empty()) return "(no entries under platform '" + filter + "')";
        return "(memory base is empty \xE2\x80\x94 no entries yet)";
    }
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (i) out += '\n';
        out += "- " + e.platform + "/" + e.topic;
        if (!e.short_description.empty()) out += " \xE2\x80\x94 " + e.short_description;
    }
    return out;
}

}  // namespace zephra::tools
