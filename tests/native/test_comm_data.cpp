#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "comm/comm_data.h"

namespace {

using json = nlohmann::json;

// R's conversion refuses arrays of arrays; in comm data they become JSON
// texts, at any depth, and nothing else changes.
TEST(CommData, ArraysOfArraysBecomeJsonTexts) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"buffer_paths":[["value"],["a",0]],"method":"update"})",
         R"({"buffer_paths":["[\"value\"]","[\"a\",0]"],"method":"update"})"},
        {R"({"state":{"grid":[[1,2],[3]],"n":[1,2],"e":[]}})",
         R"({"state":{"e":[],"grid":["[1,2]","[3]"],"n":[1,2]}})"},
        {R"({"rows":[{"cells":[[1]]}]})", R"({"rows":[{"cells":["[1]"]}]})"},
        {R"([[[]]])", R"(["[[]]"])"},
        {R"("x")", R"("x")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        json data = json::parse(c.in);
        comm_data_for_r(data);
        EXPECT_EQ(data.dump(), c.out);
    }
    json content = json::parse(R"({"comm_id":"x","data":{"p":[["v"]]},"other":[[1]]})");
    comm_content_for_r(content);
    EXPECT_EQ(content.dump(), R"({"comm_id":"x","data":{"p":["[\"v\"]"]},"other":[[1]]})");
}

}  // namespace
