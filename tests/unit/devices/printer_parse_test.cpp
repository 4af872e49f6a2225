/*
 * Runs the text parsers of the printer code on fixed input: network addresses, ~HS status replies,
 * and the output of lpstat and lp. The parsers depend on nothing but their argument, so no printer
 * or spooler is needed. Input they cannot read has a defined result too: a BadAddress error for
 * addresses, Unknown for states, and no value for request ids. The small frame helpers build the
 * status replies from single flags.
 */
#include "devices/printer_parse.hpp"

#include <gtest/gtest.h>

#include "support/core/text_enum.hpp"

namespace plenwarth {
namespace {

TEST(ParseHostport, SplitsAtTheLastColon) {
    struct Row {
        const char* address;
        std::optional<HostPort> want;  // nothing: BadAddress
    };
    // Without a colon the port is 9100. With one, whatever follows the last colon must be a number
    // from 0 to 65535, with an optional plus sign but no space. A bare IPv6 address is therefore
    // split as well: "fe80::1" becomes host "fe80:" and port 1.
    const Row rows[] = {
        {"192.168.1.50", HostPort{"192.168.1.50", 9100}},
        {"192.168.1.50:6101", HostPort{"192.168.1.50", 6101}},
        {"printer.local:+9100", HostPort{"printer.local", 9100}},
        {"host:0", HostPort{"host", 0}},
        {"host:65535", HostPort{"host", 65535}},
        {":9100", HostPort{"", 9100}},
        {"[fe80::1]:9100", HostPort{"[fe80::1]", 9100}},
        {"fe80::1", HostPort{"fe80:", 1}},
        {"printer.local:abc", std::nullopt},
        {"10.0.0.5:", std::nullopt},
        {"10.0.0.5:+", std::nullopt},
        {"10.0.0.5:-", std::nullopt},
        {"10.0.0.5:-1", std::nullopt},
        {"10.0.0.5:65536", std::nullopt},
        {"10.0.0.5:99999999999999999999", std::nullopt},
        {"10.0.0.5: 91", std::nullopt},
    };
    for (const auto& r : rows) {
        auto got = parse_hostport(r.address);
        if (r.want) {
            ASSERT_TRUE(got) << r.address;
            EXPECT_EQ(*got, *r.want) << r.address;
        } else {
            ASSERT_FALSE(got) << r.address;
            EXPECT_EQ(got.error().kind(), PrinterError::Kind::BadAddress);
            // The message quotes the whole address, not just the bad port.
            EXPECT_EQ(got.error().message(), std::string("地址端口非法: ") + r.address);
        }
    }
}

std::string frame(std::string_view fields) { return "\x02" + std::string(fields) + "\x03\r\n"; }

// String 1 has 12 fields: [1] paper out, [2] pause. String 2: [14] head up, [15] ribbon out.
std::string s1(const char* paper, const char* pause) {
    return frame(std::string("030,") + paper + "," + pause + ",1245,000,0,0,0,000,0,0,0");
}
std::string s2(const char* head, const char* ribbon) {
    // The field numbers 14 and 15 run on across both strings: the 12 fields of string 1 come
    // first, so head and ribbon, at positions 2 and 3 here, are 12 + 2 and 12 + 3.
    return frame(std::string("000,0,") + head + "," + ribbon + ",0,2,4,0,00000000,1,000");
}

TEST(ParseHsResponse, FlagsInOrderOfPrecedence) {
    struct Row {
        const char* name;
        std::string reply;
        PrinterState want;
    };
    // A third string that sets no flag; the results come from the first two.
    const std::string s3 = frame("1234,0");
    // A flag whose field is absent counts as clear, so an empty string 1 is still Ready, while a
    // reply without a complete frame is Unknown. Noise before the first STX is skipped, but an ETX
    // there spoils the reply even if a whole frame follows. Some literals are split after a hex
    // escape because the digits behind it would otherwise be read as part of the escape.
    const Row rows[] = {
        {"all clear", s1("0", "0") + s2("0", "0") + s3, PrinterState::Ready},
        {"paper out wins over pause", s1("1", "1") + s2("0", "0") + s3, PrinterState::OutOfPaper},
        {"head up", s1("0", "0") + s2("1", "0") + s3, PrinterState::HeadOpen},
        {"ribbon out", s1("0", "0") + s2("0", "1") + s3, PrinterState::RibbonOut},
        {"ribbon wins over head", s1("0", "0") + s2("1", "1") + s3, PrinterState::RibbonOut},
        {"paused, string 1 only", s1("0", "1"), PrinterState::Paused},
        {"string 1 only, no flags", s1("0", "0"), PrinterState::Ready},
        {"fields are trimmed", frame("030, 1 ,0"), PrinterState::OutOfPaper},
        {"empty string 1", frame(""), PrinterState::Ready},
        {"one field", frame("030"), PrinterState::Ready},
        {"empty reply", "", PrinterState::Unknown},
        {"no STX", "030,1,0\x03", PrinterState::Unknown},
        {"ETX before STX only",
         "\x03\x02"
         "030,1,0",
         PrinterState::Unknown},
        {"ETX before the first STX, then a whole frame", "\x03" + s1("1", "0"),
         PrinterState::Unknown},
        {"garbage before the frame", "noise" + s1("1", "0"), PrinterState::OutOfPaper},
        {"invalid UTF-8 inside", frame("\xff\xfe,1,0"), PrinterState::OutOfPaper},
        {"unterminated second frame is ignored",
         s1("0", "0") + "\x02"
                        "000,0,1,1",
         PrinterState::Ready},
    };
    for (const auto& r : rows) EXPECT_EQ(parse_hs_response(r.reply), r.want) << r.name;
}

TEST(ParseLpstatP, SpoolerWordsInAnyCase) {
    struct Row {
        const char* name;
        const char* out;
        PrinterState want;
    };
    // Only the English words are recognised, so a spooler answering in another language gives
    // Unknown instead of a guess. The search covers the whole output and not one printer's line:
    // "disabled" on the line of Other makes the result Offline although Label is idle.
    const Row rows[] = {
        {"idle", "printer Label is idle.  enabled since Wed Dec 16 03:14:37 2026\n",
         PrinterState::Ready},
        {"printing", "printer Label now printing Label-12.  enabled since …\n",
         PrinterState::Ready},
        {"upper case", "PRINTER LABEL IS IDLE.", PrinterState::Ready},
        {"disabled", "printer Label disabled since Wed Dec 16 03:14:48 2026 -\n\treason unknown\n",
         PrinterState::Offline},
        {"disabled beats idle", "printer Label is idle.\nprinter Other disabled since …\n",
         PrinterState::Offline},
        {"not accepting", "Label not accepting requests since …", PrinterState::Offline},
        {"German", "Drucker Label ist im Leerlauf. Aktiviert seit …", PrinterState::Unknown},
        {"Chinese", "打印机 Label 目前空闲。从 Wed Dec 16 03:14:37 2026 开始启用",
         PrinterState::Unknown},
        {"empty", "", PrinterState::Unknown},
    };
    for (const auto& r : rows) EXPECT_EQ(parse_lpstat_p(r.out), r.want) << r.name;
}

TEST(ParseLpRequestId, TakesTheWordAfterThePhrase) {
    struct Row {
        const char* out;
        std::optional<std::string> want;
    };
    // Lines before the phrase are skipped and the word is returned as written, even with a leading
    // dash. If nothing follows, or the phrase comes twice in a row, there is no id.
    const Row rows[] = {
        {"request id is Label_ZPL-42 (1 file(s))\n", "Label_ZPL-42"},
        {"request id is Q-7\n", "Q-7"},
        {"warning: x\nrequest id is -evil-3 (1 file(s))", "-evil-3"},
        {"request id is ", std::nullopt},
        {"request id is \n", std::nullopt},
        {"request id is request id is X", std::nullopt},
        {"Anfrage-ID ist zebra-2 (1 Datei(en))", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(parse_lp_request_id(r.out), r.want) << r.out;
}

TEST(QueueContains, MatchesTheFirstWordExactly) {
    const char* listing =
        "Label-41                root              1024   Wed Dec 16 03:14:47 2026\n"
        "  Label-5               root              1024   Wed Dec 16 03:14:48 2026\r\n";
    // A prefix match would take job 41 for job 4 and report a finished job as still queued.
    EXPECT_FALSE(queue_contains(listing, "Label-4"));
    EXPECT_TRUE(queue_contains(listing, "Label-41"));
    // Leading spaces and a CRLF line end do not hide an entry.
    EXPECT_TRUE(queue_contains(listing, "Label-5"));
    EXPECT_FALSE(queue_contains(listing, "label-41"));
    EXPECT_FALSE(queue_contains("", "Label-4"));
}

TEST(StateName, WireWords) {
    test::expect_enum_texts_hold<PrinterState>(
        "expected one of `ready`, `out_of_paper`, `ribbon_out`, `head_open`, `paused`, "
        "`offline`, `unknown`");
}

}  // namespace
}  // namespace plenwarth
