#pragma once
// One HTTP(S) request of the push tool. TLS peers are verified against
// OpenSSL's default places (SSL_CERT_FILE when set) and the host name or
// address of the URL. Beast stays inside http.cpp.
#include <chrono>
#include <string>

namespace push_tool {

struct HttpReply {
    bool ok = false;    // an answer came
    std::string error;  // else why not (OpenSSL's text for TLS failures)
    int status = 0;
    std::string reason;  // "Not Found"
    std::string body;
};

HttpReply http_request(const std::string& method, const std::string& url,
                       const std::string& content_type, const std::string& body,
                       std::chrono::seconds limit);

// The URL without its query ("?..."): what the tool's messages show.
std::string without_query(const std::string& url);

}  // namespace push_tool
