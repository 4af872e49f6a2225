#pragma once
// An SDP text with ICE candidate lines added to the media sections that lack
// them: what a WHIP offer or answer sent in one piece carries. Shared by the
// push tool and the tests' relay (header only: no library of its own).
#include <string>
#include <utility>
#include <vector>

namespace sdp_text {

// `candidates` are (media line index, "candidate:…") pairs as webrtcbin
// reports them; with `end_mark`, every media section also gets
// "a=end-of-candidates".
inline std::string with_candidates(const std::string& sdp,
                                   const std::vector<std::pair<unsigned, std::string>>& candidates,
                                   bool end_mark) {
    std::vector<std::string> sections(1);
    std::size_t start = 0;
    while (start < sdp.size()) {
        auto end = sdp.find('\n', start);
        if (end == std::string::npos) end = sdp.size() - 1;
        std::string line = sdp.substr(start, end - start + 1);
        if (line.starts_with("m=")) sections.emplace_back();
        sections.back() += line;
        start = end + 1;
    }
    for (const auto& [mline, candidate] : candidates)
        if (mline + 1 < sections.size() && sections[mline + 1].find(candidate) == std::string::npos)
            sections[mline + 1] += "a=" + candidate + "\r\n";
    if (end_mark)
        for (std::size_t i = 1; i < sections.size(); ++i)
            if (sections[i].find("a=end-of-candidates") == std::string::npos)
                sections[i] += "a=end-of-candidates\r\n";
    std::string out;
    for (const auto& s : sections) out += s;
    return out;
}

}  // namespace sdp_text
