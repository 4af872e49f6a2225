/*
 * Prepares text for test prints and writes a one-page PDF by hand. The page text is escaped into a
 * content stream, the stream is wrapped in five numbered objects, and the byte offset noted for
 * each object fills the cross-reference table at the end.
 */
#include "devices/test_page.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>

#include "base/utf8.hpp"

namespace plenwarth {

namespace {

std::string local_time_text(UtcTime now) {
    std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
    std::tm tm{};
    localtime_r(&t, &tm);
    std::array<char, 32> buf{};
    std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf.data(), n);
}

}  // namespace

// Brackets and backslashes get a backslash so they cannot end the PDF string early; whatever lies
// outside printable ASCII becomes "?".
std::string escape_pdf_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
            ++i;
        } else {
            out += '?';
            // Steps over the whole decoded character, so a three-byte one gives a single "?".
            i += utf8::decode(text, i).len;
        }
    }
    return out;
}

std::string clean_label_text(std::string_view text) {
    std::string out;
    std::size_t chars = 0;
    // The limit counts kept characters, not bytes, and a dropped '^' does not count.
    for (std::size_t i = 0; i < text.size() && chars < 40;) {
        const std::size_t n = utf8::decode(text, i).len;
        if (text[i] != '^') {
            out.append(text.substr(i, n));
            ++chars;
        }
        i += n;
    }
    return out;
}

std::string sample_document_pdf(std::string_view printer_name, std::string_view title,
                                UtcTime now) {
    // `text` must be escaped already. Positions are in points from the page's lower left corner.
    auto line = [](int size, int x, int y, const std::string& text) {
        return fmt::format("BT /F1 {} Tf {} {} Td ({}) Tj ET", size, x, y, text);
    };
    const std::string content =
        line(20, 72, 720, escape_pdf_text(title)) + "\n" +
        line(12, 72, 680, escape_pdf_text(fmt::format("Printer: {}", printer_name))) + "\n" +
        line(12, 72, 656, escape_pdf_text("Time: " + local_time_text(now))) + "\n" +
        line(12, 72, 608, "If you can read this page, document printing works.");

    // Order matters: index 0 becomes object 1, and references such as "4 0 R" rely on it.
    const std::array<std::string, 5> bodies{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };

    std::string pdf = "%PDF-1.4\n";
    std::array<std::size_t, 5> offsets{};
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        // Taken before the object is appended; the first is 9, the length of the header line.
        offsets[i] = pdf.size();
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, bodies[i]);
    }
    const std::size_t xref = pdf.size();
    // 6 is the free entry plus five objects, as in /Size below. Each entry must be exactly 20
    // bytes, hence the space before the newline.
    pdf += "xref\n0 6\n0000000000 65535 f \n";
    for (std::size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
    pdf += fmt::format("trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", xref);
    return pdf;
}

std::string sample_document_pdf(std::string_view printer_name, std::string_view title) {
    return sample_document_pdf(printer_name, title, system_clock()->now());
}

}  // namespace plenwarth
