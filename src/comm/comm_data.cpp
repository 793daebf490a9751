#include "comm/comm_data.h"

#include <string>
#include <utility>

using nlohmann::json;

void comm_data_for_r(json& data) {
    if (data.is_object()) {
        for (auto& member : data.items()) comm_data_for_r(member.value());
        return;
    }
    if (!data.is_array() || data.empty()) return;
    if (data.front().is_array()) {
        json texts = json::array();
        for (const json& element : data) texts.push_back(element.dump());
        data = std::move(texts);
        return;
    }
    for (json& element : data) comm_data_for_r(element);
}

void comm_content_for_r(json& content) {
    if (content.is_object() && content.contains("data")) comm_data_for_r(content["data"]);
}
