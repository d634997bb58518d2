#include "app/agents/providers/base.h"

#include <gtest/gtest.h>

namespace zephra::agents::providers {
namespace {

TEST(ProviderTypes, DefaultsAreEmpty) {
    ProviderResponse response;
    EXPECT_TRUE(response.raw_output.is_array());
    EXPECT_TRUE(response.streamed_tool_use_start_ids.empty());
    EXPECT_EQ(response.usage.input_tokens + response.usage.output_tokens + response.usage.cached_tokens +
                  response.usage.cache_creation_tokens,
              0);
    StreamRequest request;
    EXPECT_TRUE(request.enable_thinking);
    EXPECT_EQ(request.temperature, 0.0);
    EXPECT_FALSE(request.previous_response_id.has_value());
}

TEST(ProviderTypes, EventKindsCompareAndPrint) {
    StreamEvent event(StreamEvent::TOOL_USE_START, Json{{"name", "grep"}, {"id", "t1"}});
    EXPECT_EQ(event.type, StreamEvent::TOOL_USE_START);
    EXPECT_NE(event.type, StreamEvent::TOOL_USE_DONE);
    EXPECT_EQ(to_string(event.type), "TOOL_USE_START");
    EXPECT_EQ(StreamEvent(StreamEvent::DESK_CONTROL_ACTIVE).data, nullptr);
    EXPECT_EQ(StreamEvent(StreamEvent::TEXT_DELTA, "hé").text(), "hé");
    EXPECT_EQ(StreamEvent(StreamEvent::FINAL).text(), "");
}

}  // namespace
}  // namespace zephra::agents::providers
