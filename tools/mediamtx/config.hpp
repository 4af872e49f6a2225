#pragma once
// The stand-in's configuration: the parts of a media-server configuration
// file that the station writes (listener addresses, path declarations) and
// the path settings its control API accepts.
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace mtx {

struct Address {
    std::string host;  // empty: every local address
    std::uint16_t port = 0;
};

// "127.0.0.1:9997" or ":8554"; nothing when the text is not an address.
std::optional<Address> parse_address(const std::string& text);

struct PathConf {
    std::string source = "publisher";  // "publisher" or an rtsp:// address to pull
    std::string source_protocol;       // "tcp" (pulls always use TCP)
    std::string run_on_ready;
    bool run_on_ready_restart = false;
};

struct PathDecl {
    std::string name;                   // the declared name ("~^..." for a pattern)
    std::optional<std::regex> pattern;  // for names starting with "~"
    PathConf conf;
};

struct Config {
    bool api = true;
    Address api_address{"127.0.0.1", 9997};
    bool rtsp = true;
    Address rtsp_address{"", 8554};
    std::vector<PathDecl> paths;
};

// Reads the file; the error text otherwise.
struct ConfigResult {
    std::optional<Config> config;
    std::string error;
};
ConfigResult load_config(const std::string& file);

// A path setting from the control API's JSON object: members source,
// sourceProtocol, runOnReady, runOnReadyRestart. An unknown member or a
// member of the wrong type gives the error text instead.
struct PathConfResult {
    std::optional<PathConf> conf;
    std::string error;
};
PathConfResult path_conf_from_json(const std::string& body);

}  // namespace mtx
