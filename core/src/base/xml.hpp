#pragma once
// Reading XML documents that come from outside (camera and recorder answers).
//
// A document is parsed once into a flat list of its elements in document
// order; the descendants of an element are the elements that follow it up to
// its `end`. Character and the five predefined entity references are decoded
// ("&amp;" becomes "&"); a document type declaration is skipped and never
// expanded, so an entity it declares stays as written. Namespaces are not
// resolved: callers match elements by their local name (the part of the name
// after the last ':'), which is what a device's choice of prefixes never
// changes.
//
// The parser itself is hidden behind this header. Pure functions; any thread.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace plenwarth {

// Largest document parse_xml() reads.
inline constexpr std::size_t kXmlMaxBytes = 4u << 20;
// Most elements a document may hold, and deepest nesting of elements (the
// root is level 1). Documents past either are refused before they are
// parsed, so a hostile answer of tiny or deeply nested elements costs one
// scan of its text, not a tree of it.
inline constexpr std::size_t kXmlMaxElements = 100'000;
inline constexpr std::size_t kXmlMaxDepth = 256;

struct XmlElement {
    std::string name;  // qualified name as written, "tt:Uri"
    std::vector<std::pair<std::string, std::string>> attributes;  // as written, values decoded
    // The element's own character data: its text and CDATA children joined,
    // decoded; text made only of white space between child elements is dropped.
    std::string text;
    std::size_t end = 0;  // index one past the element's last descendant
    // False only in a document read by parse_xml_prefix() for an element whose
    // end tag was not read before the document broke off.
    bool closed = true;

    // The name after its last ':' (the whole name when it has none).
    std::string_view local_name() const;
    // The value of the attribute named exactly `attr_name`, or nothing.
    std::optional<std::string_view> attribute(std::string_view attr_name) const;
};

class XmlDocument {
public:
    // A document without elements.
    XmlDocument() = default;
    explicit XmlDocument(std::vector<XmlElement> elements) : elements_(std::move(elements)) {}

    // Every element, in document order; the root element first.
    std::span<const XmlElement> elements() const { return elements_; }
    // The elements inside element `index`, in document order.
    // REQUIRES: index < elements().size().
    std::span<const XmlElement> descendants(std::size_t index) const;

private:
    std::vector<XmlElement> elements_;
};

// Parses a whole document (UTF-8; an encoding its declaration names is not
// applied: callers decode first). The error is a short English text from the
// parser, "document too large" beyond `max_bytes`, "too many elements (over
// 100000)" or "elements nested too deeply (over 256 levels)" past the caps.
Result<XmlDocument> parse_xml(std::string_view text, std::size_t max_bytes = kXmlMaxBytes);

// Reads a document as far as it is well-formed: a datagram cut short, or a
// reply that goes wrong half-way, still gives the elements read before the
// fault, those whose end tag was not read marked as not `closed`. Several
// top-level elements and text around them are taken as they come. The error
// is only "document too large" beyond `max_bytes` or one of the caps' (as
// parse_xml()).
Result<XmlDocument> parse_xml_prefix(std::string_view text, std::size_t max_bytes = kXmlMaxBytes);

// The first element of `range` with local name `name` and some own text,
// that text trimmed of white space. An element without text (an empty-element
// tag, or one holding only white space or only other elements) is passed over.
std::optional<std::string> first_text(std::span<const XmlElement> range, std::string_view name);

}  // namespace plenwarth
