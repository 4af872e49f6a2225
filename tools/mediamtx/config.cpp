/*
 * Turns configuration text into Config and PathConf values. load_config reads a YAML file and
 * path_conf_from_json a single JSON object; both start from the defaults of the structures and
 * overwrite only what the input names. They differ in strictness: YAML keys that are not looked up
 * are ignored, while an unknown JSON member is refused. A failure comes back as an empty optional
 * with an error text, so callers test the optional first.
 */
#include "config.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <nlohmann/json.hpp>

namespace mtx {

// Splits at the last colon: ":8554" gives an empty host and port 8554, and text without a colon is
// refused.
std::optional<Address> parse_address(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    Address a;
    a.host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops quietly at the first non-digit, so the end check is what refuses "80x". An
    // empty port, 0 and 65536 fail too.
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
        return std::nullopt;
    a.port = static_cast<std::uint16_t>(value);
    return a;
}

namespace {

// YAML's yes/no/true/false.
bool yaml_bool(const YAML::Node& node, bool fallback) {
    if (!node || !node.IsScalar()) return fallback;
    const auto text = node.as<std::string>();
    if (text == "yes" || text == "true") return true;
    if (text == "no" || text == "false") return false;
    // Other spellings, such as "on" or "True", keep the fallback.
    return fallback;
}

PathConf path_conf_from_yaml(const YAML::Node& node) {
    PathConf conf;
    // A path declared with nothing under it has a null node and gets the default settings.
    if (!node || !node.IsMap()) return conf;
    if (node["source"]) conf.source = node["source"].as<std::string>();
    if (node["sourceProtocol"]) conf.source_protocol = node["sourceProtocol"].as<std::string>();
    if (node["runOnReady"]) conf.run_on_ready = node["runOnReady"].as<std::string>();
    conf.run_on_ready_restart = yaml_bool(node["runOnReadyRestart"], false);
    return conf;
}

}  // namespace

ConfigResult load_config(const std::string& file) {
    ConfigResult out;
    try {
        const YAML::Node root = YAML::LoadFile(file);
        Config c;
        c.api = yaml_bool(root["api"], c.api);
        c.rtsp = yaml_bool(root["rtsp"], c.rtsp);
        if (root["apiAddress"]) {
            auto a = parse_address(root["apiAddress"].as<std::string>());
            if (!a) return {std::nullopt, "invalid apiAddress"};
            c.api_address = *a;
        }
        if (root["rtspAddress"]) {
            auto a = parse_address(root["rtspAddress"].as<std::string>());
            if (!a) return {std::nullopt, "invalid rtspAddress"};
            c.rtsp_address = *a;
        }
        if (const auto paths = root["paths"]; paths && paths.IsMap()) {
            for (const auto& item : paths) {
                PathDecl decl;
                decl.name = item.first.as<std::string>();
                decl.conf = path_conf_from_yaml(item.second);
                if (decl.name.starts_with("~")) {
                    try {
                        // The pattern is the name without its "~". Compiling it here makes a bad
                        // pattern fail the load; regex_error is not a YAML exception, so the outer
                        // catch would not take it.
                        decl.pattern.emplace(decl.name.substr(1));
                    } catch (const std::regex_error&) {
                        return {std::nullopt, "invalid path name: " + decl.name};
                    }
                }
                c.paths.push_back(std::move(decl));
            }
        }
        // Set only once everything has been read, so an exception on the way leaves the config
        // empty beside its error text.
        out.config = std::move(c);
    } catch (const YAML::Exception& e) {
        out.error = e.what();
    }
    return out;
}

PathConfResult path_conf_from_json(const std::string& body) {
    // With false as the last argument a parse failure yields a discarded value instead of an
    // exception; an empty body ends there as well.
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return {std::nullopt, "invalid JSON body"};
    PathConf conf;
    for (const auto& [key, value] : doc.items()) {
        if (key == "runOnReadyRestart") {
            if (!value.is_boolean())
                return {std::nullopt, "json: invalid value for \"" + key + "\""};
            conf.run_on_ready_restart = value.get<bool>();
            continue;
        }
        // Picks the target string by key so that the three text members share one type check; null
        // marks an unknown key.
        std::string* field = key == "source"           ? &conf.source
                             : key == "sourceProtocol" ? &conf.source_protocol
                             : key == "runOnReady"     ? &conf.run_on_ready
                                                       : nullptr;
        if (!field) return {std::nullopt, "json: unknown field \"" + key + "\""};
        if (!value.is_string()) return {std::nullopt, "json: invalid value for \"" + key + "\""};
        *field = value.get<std::string>();
    }
    return {std::move(conf), {}};
}

}  // namespace mtx
