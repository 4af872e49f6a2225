#include "base/xml.hpp"

#include <pugixml.hpp>

#include "base/text.hpp"

namespace plenwarth {

std::string_view XmlElement::local_name() const {
    const std::string_view n = name;
    const auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::optional<std::string_view> XmlElement::attribute(std::string_view attr_name) const {
    for (const auto& [k, v] : attributes)
        if (k == attr_name) return std::string_view(v);
    return std::nullopt;
}

std::span<const XmlElement> XmlDocument::descendants(std::size_t index) const {
    const std::size_t end = std::min(elements_[index].end, elements_.size());
    return std::span<const XmlElement>(elements_).subspan(index + 1, end - (index + 1));
}

Result<XmlDocument> parse_xml(std::string_view text, std::size_t max_bytes) {
    if (text.size() > max_bytes) return fail("document too large");
    pugi::xml_document doc;
    // Defaults: CDATA kept, references decoded, line ends normalised; no
    // document type node (its declarations are skipped, never applied). As a
    // fragment, so text outside the root element shows and can be refused.
    const auto parsed = doc.load_buffer(
        text.data(), text.size(), pugi::parse_default | pugi::parse_fragment, pugi::encoding_utf8);
    if (!parsed) return fail(parsed.description());
    // A document has one root element and nothing but markup around it.
    std::size_t roots = 0;
    for (const auto& top : doc.children()) {
        if (top.type() == pugi::node_element) ++roots;
        if (top.type() == pugi::node_pcdata || top.type() == pugi::node_cdata)
            return fail("text outside the root element");
    }
    if (roots != 1) return fail(roots == 0 ? "no document element" : "more than one root element");

    // Pre-order walk without recursion: a deeply nested document costs no stack.
    std::vector<XmlElement> out;
    std::vector<std::size_t> open;  // indexes of the elements on the path to `node`
    pugi::xml_node node = doc.first_child();
    while (node) {
        if (node.type() == pugi::node_element) {
            XmlElement e;
            e.name = node.name();
            for (const auto& a : node.attributes()) e.attributes.emplace_back(a.name(), a.value());
            for (const auto& c : node.children())
                if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)
                    e.text += c.value();
            open.push_back(out.size());
            out.push_back(std::move(e));
            if (node.first_child()) {
                node = node.first_child();
                continue;
            }
        } else if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        // Leaving `node`: close it and every ancestor that has no next sibling.
        while (node) {
            if (node.type() == pugi::node_element) {
                out[open.back()].end = out.size();
                open.pop_back();
            }
            if (node.next_sibling()) {
                node = node.next_sibling();
                break;
            }
            node = node.parent();
            if (node == doc) node = pugi::xml_node();
        }
    }
    return XmlDocument(std::move(out));
}

std::optional<std::string> first_text(std::span<const XmlElement> range, std::string_view name) {
    for (const auto& e : range) {
        if (e.local_name() != name) continue;
        const std::string_view t = trim(e.text);
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

}  // namespace plenwarth
