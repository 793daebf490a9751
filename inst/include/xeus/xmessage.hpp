// A received Jupyter message as comm code sees it, and the comm id type.
//
// Header-only: compiled code in other packages uses it without linking to
// the kernel's library.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <xtl/xbasic_fixed_string.hpp>
#include <xtl/xjson.hpp>

namespace xeus {

namespace nl = nlohmann;

// A comm id is stored in place. The silent error policy would write past the
// buffer for a longer text, so every conversion from outside text goes
// through to_xguid(), which refuses it.
constexpr std::size_t xguid_capacity = 55;
using xguid = xtl::xbasic_fixed_string<char, xguid_capacity, xtl::buffer | xtl::store_size,
                                       xtl::string_policy::silent_error>;

// The characters of `text` up to its first zero byte, as an id; throws
// std::length_error when they do not fit.
inline xguid to_xguid(const std::string& text) {
    const std::size_t end = text.find('\0');
    const std::size_t length = end == std::string::npos ? text.size() : end;
    if (length > xguid_capacity) {
        throw std::length_error("comm id longer than 55 characters: \"" + text.substr(0, 55) +
                                "...\"");
    }
    return xguid(text.data(), length);
}

// The value must be a JSON string (else the JSON library's type error).
inline xguid to_xguid(const nl::json& value) { return to_xguid(value.get<std::string>()); }

class xmessage_base {
public:
    xmessage_base(nl::json header, nl::json parent_header, nl::json metadata, nl::json content)
        : m_header(std::move(header)),
          m_parent_header(std::move(parent_header)),
          m_metadata(std::move(metadata)),
          m_content(std::move(content)) {}

    const nl::json& header() const { return m_header; }
    const nl::json& parent_header() const { return m_parent_header; }
    const nl::json& metadata() const { return m_metadata; }
    const nl::json& content() const { return m_content; }

private:
    nl::json m_header;
    nl::json m_parent_header;
    nl::json m_metadata;
    nl::json m_content;
};

class xmessage : public xmessage_base {
public:
    using guid_list = std::vector<std::string>;

    xmessage(guid_list identities, nl::json header, nl::json parent_header, nl::json metadata,
             nl::json content)
        : xmessage_base(std::move(header), std::move(parent_header), std::move(metadata),
                        std::move(content)),
          m_identities(std::move(identities)) {}

    const guid_list& identities() const { return m_identities; }

private:
    guid_list m_identities;
};

// `message` is a wire message body: an object with "header", "parent_header",
// "metadata" and "content". A body that is not an object fails with the JSON
// library's type error; a missing member with a runtime_error naming it.
inline xmessage to_xmessage(const nl::json& message, const std::vector<std::string>& identities) {
    auto member = [&message](const char* key) -> const nl::json& {
        if (!message.is_object()) return message[key];  // throws type_error
        auto it = message.find(key);
        if (it == message.end()) {
            throw std::runtime_error(std::string("message lacks \"") + key + "\"");
        }
        return *it;
    };
    return xmessage(identities, member("header"), member("parent_header"), member("metadata"),
                    member("content"));
}

}  // namespace xeus
