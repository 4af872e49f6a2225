#include "base/xml.hpp"

#include <algorithm>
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

namespace {

// The flat element list of a parsed tree; elements whose node is in `open`
// are marked as not closed.
std::vector<XmlElement> flatten(const pugi::xml_document& doc,
                                const std::vector<const void*>& open_nodes = {}) {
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
            e.closed = std::find(open_nodes.begin(), open_nodes.end(), node.internal_object()) ==
                       open_nodes.end();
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
    return out;
}

// Whether `text` holds the end tag "</name" (white space allowed before its
// ">") somewhere in [from, to); where it ends when it does.
std::optional<std::size_t> find_end_tag(std::string_view text, std::string_view name,
                                        std::size_t from, std::size_t to) {
    const std::string head = "</" + std::string(name);
    while (from < to) {
        const std::size_t at = text.find(head, from);
        if (at == std::string_view::npos || at >= to) return std::nullopt;
        std::size_t i = at + head.size();
        while (i < to && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
            ++i;
        if (i < to && text[i] == '>') return i + 1;
        from = at + 1;
    }
    return std::nullopt;
}

// The elements still open where a parse stopped at `error_at`: the parser
// keeps the tree it built, and only elements on its last-child path can be
// open. Their end tags, when they were read, come in order from the deepest
// up, after the deepest node's start and before the error.
std::vector<const void*> open_at_error(const pugi::xml_document& doc, std::string_view text,
                                       std::size_t error_at) {
    std::vector<pugi::xml_node> path;
    pugi::xml_node deepest;
    for (pugi::xml_node n = doc.last_child(); n; n = n.last_child()) {
        deepest = n;
        if (n.type() != pugi::node_element) break;
        path.push_back(n);
    }
    std::vector<const void*> open;
    if (path.empty()) return open;
    const std::ptrdiff_t start = deepest.offset_debug();
    std::size_t cursor = start < 0 ? 0 : static_cast<std::size_t>(start);
    // The parser reports the character where it found the fault, which at the
    // end of the text is the last one: the search may read it.
    const std::size_t to = std::min(error_at + 1, text.size());
    std::size_t i = path.size();
    while (i > 0) {
        const auto end = find_end_tag(text, path[i - 1].name(), cursor, to);
        if (!end) break;
        cursor = *end;
        --i;
    }
    for (std::size_t k = 0; k < i; ++k) open.push_back(path[k].internal_object());
    return open;
}

// Counts the start tags of `text` and their nesting in one pass, skipping
// comments, CDATA sections, processing instructions, declarations and quoted
// attribute values; fails past kXmlMaxElements or kXmlMaxDepth. Text that is
// no XML is counted as far as it looks like some: the parser refuses it.
Status check_caps(std::string_view text) {
    std::size_t elements = 0;
    std::size_t depth = 0;
    std::size_t i = 0;
    // The position after `close` found from `from`, or npos.
    auto past = [&](std::size_t from, std::string_view close) {
        const std::size_t at = text.find(close, from);
        return at == std::string_view::npos ? at : at + close.size();
    };
    while ((i = text.find('<', i)) != std::string_view::npos) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("<!--")) {
            i = past(i + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i = past(i + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            i = past(i + 2, "?>");
        } else if (rest.starts_with("<!")) {
            // A declaration; a document type's internal subset ends at "]".
            const std::size_t gt = text.find('>', i);
            const std::size_t bracket = text.find('[', i);
            i = bracket < gt ? past(past(bracket, "]"), ">") : past(i, ">");
        } else if (rest.starts_with("</")) {
            if (depth > 0) --depth;
            i = past(i, ">");
        } else {
            if (++elements > kXmlMaxElements)
                return fail("too many elements (over " + std::to_string(kXmlMaxElements) + ")");
            char quote = 0;
            std::size_t j = i + 1;
            for (; j < text.size(); ++j) {
                const char c = text[j];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (j >= text.size()) break;
            if (text[j - 1] != '/' && ++depth > kXmlMaxDepth)
                return fail("elements nested too deeply (over " + std::to_string(kXmlMaxDepth) +
                            " levels)");
            i = j + 1;
        }
        if (i == std::string_view::npos) break;
    }
    return {};
}

}  // namespace

Result<XmlDocument> parse_xml(std::string_view text, std::size_t max_bytes) {
    if (text.size() > max_bytes) return fail("document too large");
    if (auto caps = check_caps(text); !caps) return fail(caps.error());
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
    return XmlDocument(flatten(doc));
}

Result<XmlDocument> parse_xml_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() > max_bytes) return fail("document too large");
    if (auto caps = check_caps(text); !caps) return fail(caps.error());
    pugi::xml_document doc;
    const auto parsed = doc.load_buffer(
        text.data(), text.size(), pugi::parse_default | pugi::parse_fragment, pugi::encoding_utf8);
    if (parsed) return XmlDocument(flatten(doc));
    const std::size_t error_at = parsed.offset < 0 ? 0 : static_cast<std::size_t>(parsed.offset);
    return XmlDocument(flatten(doc, open_at_error(doc, text, error_at)));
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
