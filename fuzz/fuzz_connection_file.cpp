// Connection files of any content. The reader either fills all nine fields
// or throws an error that names the file and the field and never quotes the
// file's text (it may hold the key); ports come out as decimal integers.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "kernel/config.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "connection file fuzz: %s %s\n", what, detail.c_str());
    std::abort();
}

bool is_decimal_int(const std::string& text) {
    try {
        std::size_t used = 0;
        long long value = std::stoll(text, &used);
        return used == text.size() && value >= INT32_MIN && value <= INT32_MAX &&
               std::to_string(value) == text;
    } catch (...) {
        return false;
    }
}

// One in-memory file, rewritten for every input: the reader takes a path.
int file_descriptor() {
    static int fd = [] {
        int created = memfd_create("connection", 0);
        if (created < 0) fail("memfd_create");
        return created;
    }();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = file_descriptor();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        fail("cannot write the file");
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    config c;
    try {
        c = config::read_connection_file(path);
    } catch (const nlohmann::json::parse_error& e) {
        // The text the parser stopped in may be the key: never quoted.
        if (std::string(e.what()).find("last read") != std::string::npos) fail("quoted:", e.what());
        return 0;
    } catch (const nlohmann::json::exception&) {
        return 0;
    } catch (const connection_file_error& e) {
        const std::string message = e.what();
        if (message.rfind("connection file \"" + path + "\": ", 0) != 0) fail("unnamed:", message);
        // A key long enough to tell from the field names must not show.
        const auto doc = nlohmann::json::parse(data, data + size, nullptr, false);
        if (doc.is_object() && doc.contains("key") && doc["key"].is_string()) {
            const std::string key = doc["key"].get<std::string>();
            if (key.size() >= 12 && message.find(key) != std::string::npos) fail("quoted:", message);
        }
        return 0;
    }
    for (const std::string* port : {&c.control_port, &c.hb_port, &c.iopub_port, &c.shell_port,
                                    &c.stdin_port})
        if (!is_decimal_int(*port)) fail("port is not a decimal integer:", *port);

    // What the reader accepted, the library's parser accepts with the same key.
    nlohmann::json doc = nlohmann::json::parse(data, data + size);
    if (doc["key"].get<std::string>() != c.key) fail("key differs from the file's");
    const std::string base = c.endpoint_base();
    // An IPv6 address goes in brackets, as ZeroMQ's endpoints want it.
    const std::string host = c.ipv6() && c.ip.front() != '[' ? "[" + c.ip + "]" : c.ip;
    if (base.rfind(c.transport + "://" + host, 0) != 0) fail("endpoint base:", base);
    return 0;
}
