// A stand-in of the station's relay push tool, an ffmpeg build with the WHIP
// muxer (Debian's ffmpeg has none). It takes the few command lines the
// station gives its push tool:
//
//   ffmpeg-stream -hide_banner -muxers
//       the muxer listing; it holds " E whip"
//   ffmpeg-stream -hide_banner -loglevel error -i https://relay/
//       the relay's TLS probe: "<url>: Server returned <status>" for an HTTP
//       answer, OpenSSL's "...certificate verify failed" for a refused
//       certificate; exits 1 either way
//   ffmpeg-stream -loglevel warning -rtsp_transport tcp -i rtsp://...
//       -c copy -f whip https://relay/live/<id>/whip?token=<token>
//       the push (see push.hpp)
//
// Anything else is refused with exit status 1. TLS peers are checked against
// SSL_CERT_FILE (or OpenSSL's default places).
#include <cstdio>
#include <string>
#include <vector>

#include "http.hpp"
#include "push.hpp"
#include "standin/gst_registry.hpp"

namespace {

int muxers() {
    std::puts(
        "File formats:\n"
        " D. = Demuxing supported\n"
        " .E = Muxing supported\n"
        " --\n"
        "  E null            raw null video\n"
        "  E rtsp            RTSP output\n"
        "  E whip            WHIP (WebRTC-HTTP ingestion protocol) muxer");
    return 0;
}

// Opens an http(s) input as ffmpeg would and says why it is no video.
int probe(const std::string& url) {
    const auto reply = push_tool::http_request("GET", url, "", "", std::chrono::seconds{8});
    const std::string shown = push_tool::without_query(url);
    if (!reply.ok) {
        std::fprintf(stderr, "[tls @ 0x0] %s\n%s: Input/output error\n", reply.error.c_str(),
                     shown.c_str());
    } else if (reply.status >= 400) {
        std::fprintf(stderr, "[https @ 0x0] HTTP error %d %s\n%s: Server returned %d %s\n",
                     reply.status, reply.reason.c_str(), shown.c_str(), reply.status,
                     reply.reason.c_str());
    } else {
        std::fprintf(stderr, "%s: Invalid data found when processing input\n", shown.c_str());
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    standin::keep_gst_registry_beside_program();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string input, output, format;
    bool list_muxers = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "-hide_banner" || a == "-y" || a == "-re") continue;
        if (a == "-muxers") {
            list_muxers = true;
        } else if ((a == "-loglevel" || a == "-v" || a == "-rtsp_transport" || a == "-c" ||
                    a == "-c:v") &&
                   has_value) {
            ++i;
        } else if (a == "-i" && has_value) {
            input = args[++i];
        } else if (a == "-f" && has_value) {
            format = args[++i];
        } else if (!a.starts_with("-") && output.empty() && !input.empty()) {
            output = a;
        } else {
            std::fprintf(stderr, "Unrecognized option '%s'.\n", a.c_str());
            return 1;
        }
    }
    if (list_muxers) return muxers();
    if (input.empty()) {
        std::fputs("At least one input file must be specified\n", stderr);
        return 1;
    }
    if (output.empty()) {
        if (input.starts_with("https://") || input.starts_with("http://")) return probe(input);
        std::fputs("At least one output file must be specified\n", stderr);
        return 1;
    }
    if (format != "whip") {
        std::fprintf(stderr, "Requested output format '%s' is not a suitable output format\n",
                     format.c_str());
        return 1;
    }
    return push_tool::run_push(input, output);
}
