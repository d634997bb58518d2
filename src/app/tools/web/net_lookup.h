#pragma once

// net_lookup: the model's web search. The search runs on the back end
// (backend::net_lookup); this tool checks the query, reads and clamps the wanted
// number of hits and answers an XML-like text that lists the hits or says
// what went wrong. Nothing in the answers is escaped: values go in verbatim.

#include <chrono>
#include <string>

#include "app/tools/base.h"

namespace zephra::tools {

class NetLookupTool final : public ToolBase {
public:
    std::string name() const override { return "net_lookup"; }
    std::string description() const override;
    Json input_schema() const override;
    ToolResult execute(const Json& input_data, SharedToolState* shared_state = nullptr) override;
};

// The wanted number of hits from the "count" argument: integers as they are,
// fractions cut toward zero, true/false as 1/0, a text holding a signed whole
// decimal number (white space around it allowed) as that number; anything
// else gives 5. The result is clamped into 1..50.
int net_lookup_count(const Json& count);

// `t` in UTC as "2025-11-03T08:15:30.123456+00:00"; without the fraction
// (and its point) when the microseconds are exactly zero.
std::string net_lookup_timestamp(std::chrono::system_clock::time_point t);

}  // namespace zephra::tools
