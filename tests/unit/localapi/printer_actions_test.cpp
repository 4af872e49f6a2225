// Printer actions called directly: parameter rules, the order of the document
// checks, the default-printer flags and their save, and the answers that need
// no printer.
#include "localapi/printer_actions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/base64.hpp"
#include "config/paths.hpp"
#include "state/hub_state.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/test_station.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds a configured printer with neither default flag set by hand. The connection "none" is one
// the print path does not know, so a job for it is accepted and then fails with a predictable
// text, without any device.
PrinterEntry printer(std::string id, std::string name, std::string kind,
                     std::string connection = "none") {
    PrinterEntry p;
    p.device_id = std::move(id);
    p.name = std::move(name);
    p.connection = std::move(connection);
    p.address = "somewhere";
    p.kind = std::move(kind);
    return p;
}

Request request(std::string action, json params) {
    return Request{
        .id = "r1", .action = std::move(action), .token = "t", .params = std::move(params)};
}

// Each test gets its own station with three printers and calls the handlers directly on its state.
// Handlers answer at once, while print jobs and discovery finish later as tasks and report through
// state->events, so tests that need a result subscribe first and then wait.
class PrinterActionsTest : public test::SandboxTest {
protected:
    void SetUp() override {
        test::TestStationOptions o;
        // D2's kind differs from "document" only in its capital letter. The tests use it to show
        // that kinds are compared exactly.
        o.config.printers = {printer("L1", "Label 1", "label"), printer("D1", "Office", "document"),
                             printer("D2", "Mixed case", "Document")};
        o.clock = std::make_shared<ManualClock>();
        o.home = home();
        o.serve = false;
        station = test::TestStation::start(std::move(o)).value();
        state = station->state();
        // Document jobs write their files to this directory, which lets temp_entries() see whether
        // one was left behind.
        state->printer_actions.temp_dir = temp.path();
    }
    // A job can outlive the call that started it. Waiting here, before the fixture's members are
    // destroyed, lets it finish while the station and the temporary directory still exist; a job
    // still running after 10 s fails the test.
    void TearDown() override { EXPECT_TRUE(state->tasks.wait_idle(10s)); }

    // Runs a handler and parses the text of its answer, so the checks see what a client would
    // read. An answer that is not valid JSON makes parse throw.
    json call(ActionHandler h, std::string action, json params) {
        const RequestCtx ctx{items, origin};
        return json::parse(h(state, request(std::move(action), std::move(params)), ctx).to_text());
    }
    json print_document(json params) {
        return call(&handle_print_document, "printer.print_document", std::move(params));
    }
    // The next "print.job_completed" event's data.
    static json next_job_event(BroadcastReceiver<HubEvent>& rx) {
        // Events with other names are skipped, up to eight events in all, with up to 10 s of
        // waiting for each one. If no job event comes, the result is JSON null, and the callers'
        // comparisons fail on it.
        for (int i = 0; i < 8; ++i) {
            auto got = rx.recv_for(10s);
            if (!got.has_value()) break;
            if (got.value->name() == "print.job_completed")
                return json::parse(got.value->to_text())["data"];
        }
        return nullptr;
    }
    std::size_t temp_entries() const {
        std::size_t n = 0;
        // The iterator does not descend into subdirectories, so only direct entries are counted.
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(temp.path())) ++n;
        return n;
    }

    // Declared first and therefore destroyed last: the directory outlives the station and the
    // state whose jobs write into it.
    test::TempDir temp;
    std::unique_ptr<test::TestStation> station;
    std::shared_ptr<HubState> state;
    ConnectionResources items;
    std::optional<std::string> origin;
};

// The two parameters fail differently. A bad copies value refuses the whole request, while a bad
// or incomplete size only drops `required` and the request stays valid with its copies.
TEST(PrinterActionParams, LabelCopiesAndRequiredSize) {
    struct Case {
        const char* why;
        json params;
        std::optional<std::uint32_t> copies;  // nothing: refused
        std::optional<std::pair<float, float>> required;
    };
    // A literal 3 is held by the JSON library as a signed number, a parsed 7 as an unsigned one,
    // so both forms are covered. For 4294967301, cutting to 32 bits before the range check would
    // leave 5, a valid count.
    const Case cases[] = {
        {"nothing given", json::object(), 1, std::nullopt},
        {"null", {{"copies", nullptr}}, 1, std::nullopt},
        {"zero", {{"copies", 0}}, std::nullopt, std::nullopt},
        {"plain count", {{"copies", 3}}, 3, std::nullopt},
        {"count as read from a frame", json::parse(R"({"copies":7})"), 7, std::nullopt},
        {"the printer layer's largest", {{"copies", 999}}, 999, std::nullopt},
        {"one more", {{"copies", 1000}}, std::nullopt, std::nullopt},
        {"fraction", {{"copies", 2.5}}, std::nullopt, std::nullopt},
        {"negative", {{"copies", -1}}, std::nullopt, std::nullopt},
        {"text", {{"copies", "3"}}, std::nullopt, std::nullopt},
        {"2^32+5, not its low 32 bits", {{"copies", 4294967301ull}}, std::nullopt, std::nullopt},
        {"4 by 6", {{"required_w_in", 4}, {"required_h_in", 6}}, 1, std::pair{4.f, 6.f}},
        {"fractional sizes",
         {{"required_w_in", 2.25}, {"required_h_in", 1.25}},
         1,
         std::pair{2.25f, 1.25f}},
        {"48 is the largest",
         {{"required_w_in", 48}, {"required_h_in", 48.0}},
         1,
         std::pair{48.f, 48.f}},
        {"width only", {{"required_w_in", 4}}, 1, std::nullopt},
        {"height only", {{"required_h_in", 6}}, 1, std::nullopt},
        {"width 0", {{"required_w_in", 0}, {"required_h_in", 6}}, 1, std::nullopt},
        {"width 49", {{"required_w_in", 49}, {"required_h_in", 6}}, 1, std::nullopt},
        {"negative height", {{"required_w_in", 4}, {"required_h_in", -6}}, 1, std::nullopt},
        {"size as text", {{"required_w_in", "4"}, {"required_h_in", 6}}, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = read_label_print_params(request("printer.print", c.params));
        // The checks below dereference both optionals, so a mismatch has to end the test here.
        ASSERT_EQ(p.has_value(), c.copies.has_value()) << c.why;
        if (!p) {
            // Wrong type, fraction and out-of-range value all get this same text.
            EXPECT_EQ(p.error(), "copies 须为 1–999 之间的整数") << c.why;
            continue;
        }
        EXPECT_EQ(p->copies, *c.copies) << c.why;
        ASSERT_EQ(p->required.has_value(), c.required.has_value()) << c.why;
        if (c.required) {
            // Exact comparison of floats works because the sizes in the table, such as 2.25 and
            // 1.25, have exact binary forms.
            EXPECT_EQ(p->required->w_in, c.required->first) << c.why;
            EXPECT_EQ(p->required->h_in, c.required->second) << c.why;
            EXPECT_EQ(p->required->source, "manual") << c.why;
        }
    }
    // A device_id of the wrong type is read as empty text and is no error at this stage. Refusing
    // it is left to the handler, which answers that the field is required.
    auto typed =
        read_label_print_params(request("printer.print", {{"device_id", 7}, {"data", "^XA"}}));
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->device_id, "");
    EXPECT_EQ(typed->data, "^XA");
    // Params that are not an object have no keys to look up, so the defaults apply and copies is
    // 1.
    EXPECT_EQ(read_label_print_params(request("printer.print", json::array({1})))->copies, 1u);
}

// As with labels, a bad count refuses the request, but the limit is 99 instead of 999. Unknown
// paper and duplex values are not refused: they fall back to "auto" and "none", and upper-case
// spellings count as unknown.
TEST(PrinterActionParams, DocumentCopiesPaperAndDuplex) {
    struct Case {
        const char* why;
        json params;
        std::optional<std::uint32_t> copies;  // nothing: refused
        // Paper and duplex are compared only on accepted rows; a refused row leaves the loop body
        // before that.
        const char* paper;
        const char* duplex;
    };
    // 4294967297 is 2^32+1. Its low 32 bits are 1, so a conversion before the range check would
    // turn it into a single copy.
    const Case cases[] = {
        {"nothing given", json::object(), 1, "auto", "none"},
        {"zero", {{"copies", 0}}, std::nullopt, "auto", "none"},
        {"negative", {{"copies", -3}}, std::nullopt, "auto", "none"},
        {"fraction", {{"copies", 2.5}}, std::nullopt, "auto", "none"},
        {"98 kept", {{"copies", 98}}, 98, "auto", "none"},
        {"count as read from a frame", json::parse(R"({"copies":7})"), 7, "auto", "none"},
        {"99 kept", {{"copies", 99}}, 99, "auto", "none"},
        {"100 refused", {{"copies", 100}}, std::nullopt, "auto", "none"},
        {"beyond 32 bits refused", {{"copies", 4294967297ull}}, std::nullopt, "auto", "none"},
        {"a4", {{"paper", "a4"}}, 1, "a4", "none"},
        {"letter", {{"paper", "letter"}}, 1, "letter", "none"},
        {"upper case paper", {{"paper", "A4"}}, 1, "auto", "none"},
        {"paper not text", {{"paper", 4}}, 1, "auto", "none"},
        {"long edge", {{"duplex", "long"}}, 1, "auto", "long"},
        {"short edge", {{"duplex", "short"}}, 1, "auto", "short"},
        {"upper case duplex", {{"duplex", "LONG"}}, 1, "auto", "none"},
        {"duplex true", {{"duplex", true}}, 1, "auto", "none"},
    };
    for (const auto& c : cases) {
        auto p = read_document_request_params(request("printer.print_document", c.params));
        ASSERT_EQ(p.has_value(), c.copies.has_value()) << c.why;
        if (!p) {
            EXPECT_EQ(p.error(), "copies 须为 1–99 之间的整数") << c.why;
            continue;
        }
        EXPECT_EQ(p->print.copies, *c.copies) << c.why;
        EXPECT_EQ(p->print.paper, c.paper) << c.why;
        EXPECT_EQ(p->print.duplex, c.duplex) << c.why;
    }
}

TEST_F(PrinterActionsTest, LabelRequestRefusals) {
    struct Case {
        const char* why;
        json params;
        const char* code;
        const char* message;
    };
    // A value of the wrong type is answered like a missing one, which is why the row with the
    // number 5 expects the "required" message.
    const Case cases[] = {
        {"no device", {{"data", "^XA^XZ"}}, "BAD_REQUEST", "device_id 和 data 必填"},
        {"no data", {{"device_id", "L1"}}, "BAD_REQUEST", "device_id 和 data 必填"},
        {"data not text",
         {{"device_id", "L1"}, {"data", 5}},
         "BAD_REQUEST",
         "device_id 和 data 必填"},
        {"unknown printer",
         {{"device_id", "nope"}, {"data", "^XA"}},
         "DEVICE_NOT_FOUND",
         "未找到打印机: nope"},
    };
    for (const auto& c : cases) {
        auto r = call(&handle_print, "printer.print", c.params);
        EXPECT_EQ(r["ok"], false) << c.why;
        EXPECT_EQ(r["error"]["code"], c.code) << c.why;
        EXPECT_EQ(r["error"]["message"], c.message) << c.why;
    }
}

// Acceptance and outcome are separate. The answer says ok with a job_id as soon as the job is
// taken, and the failure follows in an event carrying the same id, so a client has to match the
// two.
TEST_F(PrinterActionsTest, AcceptedLabelJobEndsWithItsFailureEvent) {
    // Subscribing comes before the call because the job runs on its own and could publish its
    // event before a later subscription exists.
    auto rx = state->events.subscribe();
    auto r = call(&handle_print, "printer.print", {{"device_id", "L1"}, {"data", "^XA^XZ"}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    const std::string job_id = r["data"]["job_id"];
    EXPECT_EQ(job_id.size(), 36u);
    auto ev = next_job_event(rx);
    // The whole object is compared, so an additional key such as "outcome" or "paper" on a failed
    // job would also fail the test.
    EXPECT_EQ(ev, json::parse(R"({"job_id":")" + job_id +
                              R"(","ok":false,"error":"[PRINT_FAILED] 未知连接方式: none"})"));
}

// Rows with the unknown printer "nope" reveal the order of the checks: broken Base64 and an
// oversized document are reported instead of the missing printer, while acceptable content gets as
// far as DEVICE_NOT_FOUND. The printer's kind is looked at once the printer has been found.
TEST_F(PrinterActionsTest, DocumentChecksInTheirOrder) {
    // Encodes to "JVBERi0=". The row with the padding left out uses the same text without its
    // final "=".
    const std::string pdf5 = base64_encode("%PDF-");
    std::string max(kMaxDocumentBytes, '\0');
    // Overwrites five bytes with five others, so the length stays exactly at the limit.
    max.replace(0, 5, "%PDF-");
    const std::string at_limit = base64_encode(max);
    // 20 MiB is 20971520 bytes and encodes to 27962028 characters; with one more byte the length
    // is the same and only the padding disappears. The limit therefore has to be tested on the
    // decoded bytes, as the encoded length cannot tell these two apart.
    const std::string over_limit = base64_encode(max + "x");
    struct Case {
        const char* why;
        json params;
        const char* code;
        // Owns its text because some rows build the message by concatenation, and a pointer into
        // such a temporary would dangle.
        std::string message;
    };
    const std::string bad_pdf = "单据文件生成失败，请重试；还不行改用浏览器打印";
    const Case cases[] = {
        {"no device", {{"data_base64", pdf5}}, "BAD_REQUEST", "device_id 和 data_base64 必填"},
        {"empty data",
         {{"device_id", "D1"}, {"data_base64", ""}},
         "BAD_REQUEST",
         "device_id 和 data_base64 必填"},
        {"broken Base64 before the printer lookup",
         {{"device_id", "nope"}, {"data_base64", "%%%%"}},
         "DOC_INVALID_PDF",
         bad_pdf + "（编码损坏: Invalid symbol 37, offset 0.）"},
        {"padding left out",
         {{"device_id", "D1"}, {"data_base64", "JVBERi0"}},
         "DOC_INVALID_PDF",
         bad_pdf + "（编码损坏: Invalid padding）"},
        {"one byte over 20 MiB, before the printer lookup",
         {{"device_id", "nope"}, {"data_base64", over_limit}},
         "DOC_TOO_LARGE",
         "单据文件太大，请拆分后分批打印"},
        {"exactly 20 MiB passes the content checks",
         {{"device_id", "nope"}, {"data_base64", at_limit}},
         "DEVICE_NOT_FOUND",
         "未找到打印机: nope"},
        {"\"%PDF-\" alone passes the content checks",
         {{"device_id", "nope"}, {"data_base64", pdf5}},
         "DEVICE_NOT_FOUND",
         "未找到打印机: nope"},
        {"\"%PDF\" is too short",
         {{"device_id", "D1"}, {"data_base64", base64_encode("%PDF")}},
         "DOC_INVALID_PDF",
         bad_pdf},
        {"not a PDF",
         {{"device_id", "D1"}, {"data_base64", base64_encode("%PDX-1.7")}},
         "DOC_INVALID_PDF",
         bad_pdf},
        {"label printer",
         {{"device_id", "L1"}, {"data_base64", pdf5}},
         "DOC_PRINTER_KIND_MISMATCH",
         "「Label 1」是标签打印机，打单据请选普通打印机"},
        {"kind in another letter case",
         {{"device_id", "D2"}, {"data_base64", pdf5}},
         "DOC_PRINTER_KIND_MISMATCH",
         "「Mixed case」是标签打印机，打单据请选普通打印机"},
    };
    for (const auto& c : cases) {
        auto r = print_document(c.params);
        EXPECT_EQ(r["ok"], false) << c.why;
        EXPECT_EQ(r["error"]["code"], c.code) << c.why;
        EXPECT_EQ(r["error"]["message"], c.message) << c.why;
    }
    EXPECT_EQ(temp_entries(), 0u);  // nothing refused left a file behind
    // Refused requests start no task, so this holds without waiting for idle first.
    EXPECT_EQ(state->tasks.running(), 0u);
}

// The file is written before the answer is given, so a failed write shows up in the answer itself
// and not in an event. Once the job has ended, even with a failure, the file is gone.
TEST_F(PrinterActionsTest, DocumentFileIsPrivateAndGoesWithTheJob) {
    auto rx = state->events.subscribe();
    auto r = print_document({{"device_id", "D1"}, {"data_base64", base64_encode("%PDF-1.4 x")}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    auto ev = next_job_event(rx);
    EXPECT_EQ(ev["job_id"], r["data"]["job_id"]);
    EXPECT_EQ(ev["ok"], false);
    EXPECT_EQ(ev["error"], "[PRINT_FAILED] 未知连接方式: none");
    EXPECT_FALSE(ev.contains("outcome"));
    // The event does not prove that the task has ended, and its file may still exist at that
    // moment. Only an idle task list makes the count below reliable.
    ASSERT_TRUE(state->tasks.wait_idle(10s));
    EXPECT_EQ(temp_entries(), 0u);

    // The handler does not create the directory it is pointed to, so opening the file fails and
    // the system's error text ends up in the message.
    state->printer_actions.temp_dir = temp.path() / "missing";
    r = print_document({{"device_id", "D1"}, {"data_base64", base64_encode("%PDF-1.4 x")}});
    EXPECT_EQ(r["error"]["code"], "INTERNAL");
    EXPECT_EQ(r["error"]["message"], "写入临时文件失败: No such file or directory");
}

// A printer has one default flag for labels and one for documents. Setting a default moves the
// flag that belongs to the chosen printer's kind and clears it only on printers of exactly that
// kind.
TEST_F(PrinterActionsTest, SetDefaultChangesOnlyTheFlagOfThatKindAndSaves) {
    // The new printers go to the end, so indexes 0 to 2 still mean L1, D1 and D2. In the notation
    // of `flags` the start is "L1:L- D1:LD D2:-D L2:-- D3:--".
    state->config.write([](HubConfig& c) {
        c.printers.push_back(printer("L2", "Label 2", "label"));
        c.printers.push_back(printer("D3", "Office 2", "document"));
        c.printers[0].is_default = true;           // L1
        c.printers[1].is_default = true;           // D1: a label flag on a document printer
        c.printers[1].is_default_document = true;  // D1
        c.printers[2].is_default_document = true;  // D2 ("Document": another kind)
    });
    // Writes each printer as its id and two places, L for the label flag and D for the document
    // flag, so one comparison covers all flags of all printers.
    auto flags = [](const HubConfig& c) {
        std::string out;
        for (const auto& p : c.printers)
            out += p.device_id + ":" + (p.is_default ? "L" : "-") +
                   (p.is_default_document ? "D" : "-") + " ";
        return out;
    };
    // D3 gains the document flag and D1, of the same kind, loses it. D1 keeps its stray label
    // flag, and D2 keeps its document flag because "Document" is a different kind.
    auto r = call(&handle_set_default, "printer.set_default", {{"device_id", "D3"}});
    EXPECT_EQ(r["data"], json({{"kind", "document"}, {"ok", true}}));
    EXPECT_EQ(flags(state->config.snapshot()), "L1:L- D1:L- D2:-D L2:-- D3:-D ");
    // Reading the configuration back from disk shows that the change was saved and not only made
    // in memory.
    EXPECT_EQ(flags(*HubConfig::load_or_init()), "L1:L- D1:L- D2:-D L2:-- D3:-D ");

    r = call(&handle_set_default, "printer.set_default", {{"device_id", "L2"}});
    EXPECT_EQ(r["data"], json({{"kind", "label"}, {"ok", true}}));
    // The label flag moves from L1 to L2. D1 still has its own, since D1 is not of kind "label".
    EXPECT_EQ(flags(state->config.snapshot()), "L1:-- D1:L- D2:-D L2:L- D3:-D ");

    struct Case {
        json params;
        const char* code;
        const char* message;
    };
    // The outer braces form the Case, the next pair the JSON object and the innermost its single
    // key and value.
    const Case refusals[] = {
        {json::object(), "BAD_REQUEST", "device_id 必填"},
        {{{"device_id", 7}}, "BAD_REQUEST", "device_id 必填"},
        {{{"device_id", ""}}, "BAD_REQUEST", "device_id 必填"},
        {{{"device_id", "nope"}}, "DEVICE_NOT_FOUND", "未找到打印机: nope"},
    };
    for (const auto& c : refusals) {
        r = call(&handle_set_default, "printer.set_default", c.params);
        EXPECT_EQ(r["error"]["code"], c.code) << c.params.dump();
        EXPECT_EQ(r["error"]["message"], c.message) << c.params.dump();
    }
    // The same text as before the refusals: none of them touched a flag.
    EXPECT_EQ(flags(state->config.snapshot()), "L1:-- D1:L- D2:-D L2:L- D3:-D ");

    // A save that fails is reported; the new flags stay in memory.
    std::filesystem::remove(config_path());
    // A directory at the path of the configuration file cannot be written as a file, which forces
    // the save to fail.
    std::filesystem::create_directories(config_path());
    r = call(&handle_set_default, "printer.set_default", {{"device_id", "L1"}});
    EXPECT_EQ(r["error"]["code"], "INTERNAL");
    EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with("保存失败: ")) << r.dump();
    EXPECT_EQ(flags(state->config.snapshot()), "L1:L- D1:L- D2:-D L2:-- D3:-D ");
}

TEST_F(PrinterActionsTest, StatusListAndDiscoverWithoutPrinterTraffic) {
    auto r = call(&handle_printer_status, "printer.status", json::object());
    // Unlike printer.set_default, this action does not answer a missing device_id with
    // BAD_REQUEST. It looks up the empty id, so the message ends right after the colon.
    EXPECT_EQ(r["error"], json({{"code", "DEVICE_NOT_FOUND"}, {"message", "未找到打印机: "}}));
    r = call(&handle_printer_status, "printer.status", {{"device_id", "L1"}});
    EXPECT_EQ(r["data"], json({{"state", "unknown"}}));  // a connection nobody can query

    state->config.write([](HubConfig& c) { c.printers[0].paper = PaperSize(4.1f, 6); });
    r = call(&handle_printer_list, "printer.list", nullptr);
    ASSERT_EQ(r["data"]["printers"].size(), 3u);
    // The library's objects keep their keys sorted, so this dump shows which keys and values are
    // present, not the order on the wire. The float 4.1f widened to double prints as
    // 4.099999904632568.
    EXPECT_EQ(
        r["data"]["printers"][0].dump(),
        R"({"address":"somewhere","connection":"none","device_id":"L1",)"
        R"("is_default":false,"is_default_document":false,"kind":"label","name":"Label 1",)"
        R"("paper":{"h_in":6.0,"source":"manual","w_in":4.099999904632568},"state":"unknown"})");
    EXPECT_EQ(r["data"]["printers"][2]["device_id"], "D2");
    // With no printers configured the list is an empty array, not null or a missing key.
    state->config.write([](HubConfig& c) { c.printers.clear(); });
    EXPECT_EQ(call(&handle_printer_list, "printer.list", nullptr)["data"],
              json({{"printers", json::array()}}));

    std::vector<DiscoveredPrinter> found{
        {"cups:Q", "Q", std::nullopt, "cups", "Q", "ready", "label"}};
    // The empty list is included because a search that finds nothing must still publish its event;
    // otherwise a client would wait forever.
    for (const auto& list : {std::vector<DiscoveredPrinter>{}, found}) {
        // Stands in for a real search. The lambda holds its own copy of the list, as it may run
        // after the handler has returned.
        state->printer_actions.discover = [list] { return list; };
        // A new receiver per round, taken before the call, so the first event it gets belongs to
        // this round.
        auto rx = state->events.subscribe();
        r = call(&handle_discover, "printer.discover", nullptr);
        EXPECT_EQ(r["data"], json({{"started", true}}));
        auto got = rx.recv_for(10s);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got.value->name(), "printer.discovered");
        EXPECT_EQ(std::get<HubEvent::PrinterDiscovered>(got.value->body).printers, list);
    }
}

}  // namespace
}  // namespace plenwarth
