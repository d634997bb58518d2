#include "app/tools/web/net_lookup.h"

#include <cmath>
#include <exception>
#include <vector>

#include "app/backend/cloud_calls.h"
#include "app/utils/text.h"
#include "app/utils/time_text.h"

namespace zephra::tools {

namespace {

constexpr int DEFAULT_COUNT = 5;
constexpr int MIN_COUNT = 1;
constexpr int MAX_COUNT = 50;

const char* const STATUS_SUCCESS =
    "<net_lookup_response>\n  <status><result>Success</result><operation>net_lookup</operation><timestamp>";
const char* const STATUS_ERROR =
    "<net_lookup_response>\n  <status><result>Error</result><operation>net_lookup</operation><timestamp>";

int clamp_count(long double n) {
    if (n > MAX_COUNT) return MAX_COUNT;
    if (n < MIN_COUNT) return MIN_COUNT;
    return static_cast<int>(n);
}

// A signed whole decimal number with white space around it, clamped; false
// when the text is anything else.
bool read_count_text(const std::string& raw, int& out) {
    const std::string t = utils::trim(raw);
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (i == t.size()) return false;
    // Digits beyond the clamp range need no exact value: saturate.
    long long value = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (c < '0' || c > '9') return false;
        if (value <= MAX_COUNT) value = value * 10 + (c - '0');
    }
    out = clamp_count(static_cast<long double>(negative ? -value : value));
    return true;
}

std::string result_block(const backend::SearchResult& hit) {
    return "    <result>\n      <index>" + std::to_string(hit.index) + "</index>\n      <source>" + hit.source +
           "</source>\n      <title>" + hit.title + "</title>\n      <url>" + hit.url + "</url>\n      <snippet>" +
           hit.snippet + "</snippet>\n    </result>";
}

}  // namespace

int net_lookup_count(const Json& count) {
    if (count.is_boolean()) return clamp_count(count.get<bool>() ? 1 : 0);
    if (count.is_number_unsigned()) {
        const auto v = count.get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(MAX_COUNT) ? MAX_COUNT : clamp_count(static_cast<long double>(v));
    }
    if (count.is_number_integer()) return clamp_count(static_cast<long double>(count.get<std::int64_t>()));
    if (count.is_number_float()) {
        const double v = count.get<double>();
        if (!std::isfinite(v)) return DEFAULT_COUNT;  // no integer to cut it to
        return clamp_count(std::trunc(static_cast<long double>(v)));
    }
    if (count.is_string()) {
        int n = 0;
        if (read_count_text(count.get<std::string>(), n)) return n;
    }
    return DEFAULT_COUNT;
}

std::string net_lookup_timestamp(std::chrono::system_clock::time_point t) {
    std::string out = utils::time_text(t, "%Y-%m-%dT%H:%M:%S", utils::TimeZone::utc);
    if (!utils::whole_second(t)) out += "." + utils::second_fraction(t, 6);
    return out + "+00:00";
}

std::string NetLookupTool::description() const {
    return "Allow Zephra to search the web and use the results to inform responses\n"
           "- Provides up-to-date information for current events and recent data\n"
           "- Returns search result information formatted as search result blocks\n"
           "- Use this tool for accessing information beyond Zephra's knowledge cutoff\n"
           "- Searches are performed automatically within a single API call\n"
           "If the same task is searched more than 3 times, then do not search this task.\n"
           "\n"
           "# Examples\n"
           "## Example 1: Search results with natural language\n"
           "### net_lookup tool arguments:\n"
           "<query>What is the latest news about the latest Google product?</query>\n"
           "<count>50</count>\n"
           "\n"
           "## Example 2: Specify the site search scope in the query\n"
           "### net_lookup tool arguments:\n"
           "<query>What is the latest news about the latest Google product? site:bing.com</query>\n"
           "<count>5</count>\n"
           "\n"
           "## Example 3: Specify the search time range\n"
           "### net_lookup tool arguments:\n"
           "<query>What is the latest news about the latest Google product? 2025.11</query>";
}

Json NetLookupTool::input_schema() const {
    Json query = Json::object();
    query["type"] = "string";
    query["description"] = "The search query. You can use 'site:' to limit scope.";
    Json count = Json::object();
    count["type"] = "string";
    count["description"] = "Number of results to return (max 50, default 5).";
    Json properties = Json::object();
    properties["query"] = std::move(query);
    properties["count"] = std::move(count);
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = Json::array({"query"});
    return schema;
}

ToolResult NetLookupTool::execute(const Json& input_data, SharedToolState*) {
    const std::string query = utils::trim(text_arg(input_data, "query"));
    const std::string timestamp = net_lookup_timestamp(std::chrono::system_clock::now());
    if (query.empty()) {
        return STATUS_ERROR + timestamp +
               "</timestamp></status>\n  <error_details><type>InvalidSearchTerm</type><message>The search term is "
               "empty.</message></error_details>\n</net_lookup_response>";
    }
    auto it = input_data.find("count");
    const int count = net_lookup_count(it == input_data.end() ? Json("5") : *it);

    std::vector<backend::SearchResult> hits;
    try {
        hits = backend::net_lookup(query, count);
    } catch (const std::exception& e) {
        return STATUS_ERROR + timestamp + "</timestamp></status>\n  <error_details><type>SearchError</type><message>" +
               e.what() + "</message></error_details>\n</net_lookup_response>";
    }
    if (hits.empty()) {
        return STATUS_SUCCESS + timestamp +
               "</timestamp></status>\n  <search_results><message>No search results found.</message>"
               "</search_results>\n</net_lookup_response>";
    }
    std::string out = STATUS_SUCCESS + timestamp + "</timestamp></status>\n  <search_results>\n    <query>" + query +
                      "</query>\n    <count>" + std::to_string(hits.size()) + "</count>\n";
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (i) out += '\n';
        out += result_block(hits[i]);
    }
    out += "\n  </search_results>\n</net_lookup_response>";
    return out;
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(net_lookup, zephra::tools::NetLookupTool)
