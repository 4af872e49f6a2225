/*
 * Exercises how a live peer's remote ICE candidates are checked, counted and reported. A candidate
 * line is parsed, a .local name in it is replaced by its looked-up address, and the result goes to
 * an add callback that stands in for the WebRTC stack. Along the way LivePeerDiag counts what was
 * received, added, resolved or dropped, and a ResolveCache remembers the answers for names. When
 * the peer ends, those counters and the outcome decide whether an event is sent and under which
 * code. Callbacks, a table resolver and a log capture replace the outside world in most tests.
 */
#include "live/peer_diag.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/log_field.hpp"
#include "base/utf8.hpp"
#include "support/core/log_capture.hpp"

namespace plenwarth::live {
namespace {

// The stack side of add_remote_candidate_counted: what it was handed.
struct Handed {
    std::vector<std::string> lines;
    // The callback keeps a pointer to this object, so it must not outlive it. Callbacks from
    // repeated calls append to the same list.
    std::function<void(const std::string&)> add() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};

// A resolver that answers from a table and counts its lookups.
struct TableResolver {
    std::map<std::string, std::string> table;
    int lookups = 0;
    // Counts before it searches, so failed lookups count too. Names are matched by exact spelling,
    // and the callback must not outlive the resolver object it points to.
    HostResolver fn() {
        return [this](std::string_view host, std::uint16_t) -> std::optional<std::string> {
            ++lookups;
            auto it = table.find(std::string(host));
            if (it == table.end()) return std::nullopt;
            return it->second;
        };
    }
};

// Each refused row breaks one rule of an otherwise plausible line and must also yield an error
// text. The number limits are passed closely: 4294967296 is one more than 32 bits hold, and 70000
// exceeds the highest port, 65535. Names are refused here, even .local ones, as resolving them is
// the caller's step.
TEST(RemoteCandidateParser, TakesIpLiteralsAndRefusesEverythingElse) {
    struct Row {
        const char* why;
        const char* line;
        bool ok;
    };
    const Row rows[] = {
        {"plain host", "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", true},
        {"with a= and extensions",
         "a=candidate:842163049 1 UDP 1686052607 203.0.113.5 47299 typ srflx raddr 10.0.0.2 rport "
         "47299 generation 0",
         true},
        {"IPv6 literal", "candidate:2 1 udp 2122262783 ::1 40000 typ host", true},
        {"tcp candidate", "candidate:3 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active", true},
        {"mDNS name", "candidate:1 1 udp 2122260223 0f6e4b1c-7a2d.local 50000 typ host", false},
        {"DNS name", "candidate:1 1 udp 2122260223 example.org 50000 typ host", false},
        {"no prefix", "1 1 udp 2122260223 127.0.0.1 50000 typ host", false},
        {"five fields", "candidate:1 1 udp 2122260223 127.0.0.1", false},
        {"port above 16 bits", "candidate:1 1 udp 2122260223 127.0.0.1 70000 typ host", false},
        {"component 0", "candidate:1 0 udp 2122260223 127.0.0.1 50000 typ host", false},
        {"priority above 32 bits", "candidate:1 1 udp 4294967296 127.0.0.1 50000 typ host", false},
        {"unknown transport", "candidate:1 1 sctp 2122260223 127.0.0.1 50000 typ host", false},
        {"no typ", "candidate:1 1 udp 2122260223 127.0.0.1 50000 host x", false},
        {"unknown type", "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ nat", false},
        {"related address a name",
         "candidate:1 1 udp 1 127.0.0.1 5 typ srflx raddr x.local rport 5", false},
        {"unpaired extension", "candidate:1 1 udp 1 127.0.0.1 5 typ host generation", false},
        {"IPv4 with a zone of junk", "candidate:1 1 udp 1 127.0.0.1x 5 typ host", false},
        {"empty", "", false},
    };
    for (const auto& r : rows) {
        std::string error;
        const auto c = parse_remote_candidate(r.line, &error);
        EXPECT_EQ(c.has_value(), r.ok) << r.why << ": " << error;
        if (!c) {
            EXPECT_FALSE(error.empty()) << r.why;
        }
    }
    // A null error pointer is accepted. The transport is lower-cased and the address rewritten, so
    // one address has one spelling whatever the peer sent.
    const auto c = parse_remote_candidate(
        "candidate:7 2 UDP 99 0:0:0:0:0:0:0:1 8 typ relay raddr 1.2.3.4 rport 9", nullptr);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->foundation, "7");
    EXPECT_EQ(c->component, 2u);
    EXPECT_EQ(c->transport, "udp");
    EXPECT_EQ(c->priority, 99u);
    EXPECT_EQ(c->address, "::1") << "canonical text form";
    EXPECT_EQ(c->port, 8);
    EXPECT_EQ(c->type, "relay");
}

// In each row received equals added plus dropped, and resolved_local counts only lines that were
// added after a lookup. Lookups show the order of checks: a missing field or a bad port drops the
// line with 0 lookups, while the unknown type "nat" is refused after 1. The cache spares a second
// lookup for a failed name as well as for a resolved one.
TEST(AddRemoteCandidateCounted, CountsHandsInAndResolvesLocalNamesOnce) {
    struct Row {
        const char* why;
        std::vector<std::string> lines;
        std::vector<std::string> handed;
        LivePeerDiag diag;
        int lookups;
        int warnings;
    };
    const std::string host = "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host";
    const std::string srflx =
        "candidate:2 1 udp 1686052607 203.0.113.5 47299 typ srflx raddr 10.0.0.2 rport 47299";
    const std::string named =
        "candidate:3 1 udp 2122260223 Cam-Peer.local 50001 typ host generation 0";
    // Only the address field changes; foundation, priority, port and the trailing extension must
    // survive the rebuild.
    const std::string named_rebuilt =
        "candidate:3 1 udp 2122260223 127.0.0.2 50001 typ host generation 0";
    const std::string unknown = "candidate:4 1 udp 2122260223 gone.local 50002 typ host";
    const std::vector<Row> rows = {
        {"host and srflx lines go in as they came",
         {host, srflx},
         {host, srflx},
         {.received = 2, .added = 2},
         0,
         0},
        {"a .local name is replaced by its address",
         {named},
         {named_rebuilt},
         {.received = 1, .added = 1, .resolved_local = 1},
         1,
         0},
        {"the same name again is not looked up again",
         {named, named},
         {named_rebuilt, named_rebuilt},
         {.received = 2, .added = 2, .resolved_local = 2},
         1,
         0},
        {"a failed lookup drops this line and the next at once, one warning for both",
         {unknown, unknown},
         {},
         {.received = 2, .dropped = 2},
         1,
         1},
        {"five fields",
         {"candidate:1 1 udp 2122260223 a.local"},
         {},
         {.received = 1, .dropped = 1},
         0,
         1},
        {"port 70000",
         {"candidate:1 1 udp 2122260223 a.local 70000 typ host"},
         {},
         {.received = 1, .dropped = 1},
         0,
         1},
        {"a plain DNS name is never looked up",
         {"candidate:1 1 udp 2122260223 example.org 5 typ host"},
         {},
         {.received = 1, .dropped = 1},
         0,
         1},
        {"a name that resolves but whose line stays bad",
         {"candidate:1 1 udp 2122260223 cam-peer.local 5 typ nat"},
         {},
         {.received = 1, .dropped = 1},
         1,
         1},
    };
    for (const auto& r : rows) {
        test::LogCapture log;
        Handed handed;
        // Both spellings are in the table, so the lookup succeeds whether or not the name was
        // lower-cased first.
        TableResolver resolver{{{"Cam-Peer.local", "127.0.0.2"}, {"cam-peer.local", "127.0.0.2"}}};
        LivePeerDiag diag;
        // A new cache per row: with a shared one, the name resolved in an earlier row would bring
        // the expected 1 lookup down to 0.
        ResolveCache cache;
        for (const auto& line : r.lines)
            add_remote_candidate_counted(handed.add(), line, diag, cache, resolver.fn());
        EXPECT_EQ(handed.lines, r.handed) << r.why;
        EXPECT_EQ(diag, r.diag) << r.why << ": " << diag.summary();
        EXPECT_EQ(resolver.lookups, r.lookups) << r.why;
        int warnings = 0;
        for (const auto& l : log.lines())
            if (l.starts_with("warning pv-live: 远端候选解析失败已丢弃（累计丢弃 ")) ++warnings;
        EXPECT_EQ(warnings, r.warnings) << r.why;
    }
}

// The line is 312 characters long, so it has to be cut. The expected text is built with log_field
// too, which ties the test to the limit of 200 and not to how a cut is marked.
TEST(AddRemoteCandidateCounted, TheWarningCarriesTheCountTheReasonAndAtMost200Characters) {
    test::LogCapture log;
    LivePeerDiag diag;
    ResolveCache cache;
    const std::string line = "candidate:x " + std::string(300, 'y');
    // An empty resolver will do, since a line with too few fields is dropped before a name is
    // looked up.
    add_remote_candidate_counted([](const std::string&) {}, line, diag, cache, {});
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "warning pv-live: 远端候选解析失败已丢弃（累计丢弃 1）: too few fields: " +
                            log_field(line, 200));
    // Characters, not bytes, and a control character cannot start a line.
    test::LogCapture again;
    // New counters make this a new peer. The warning is written once per LivePeerDiag, so reusing
    // diag would leave the second capture empty, while sharing the cache does no harm.
    LivePeerDiag other;
    const std::string wide = "candidate:x\n" + std::string(100, 'y') + std::string(150, 'z') +
                             "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
    add_remote_candidate_counted([](const std::string&) {}, wide, other, cache, {});
    ASSERT_EQ(again.lines().size(), 1u);
    // The line break came from the peer; written as it is, it would let the rest of the candidate
    // pose as a log entry of its own.
    EXPECT_EQ(again.lines()[0].find('\n'), std::string::npos);
    EXPECT_TRUE(is_valid_utf8(again.lines()[0])) << again.lines()[0];
}

// Ten well-formed lines beyond the cap are refused and still counted as received and dropped, so
// the counters add up. The ten refusals share one warning.
TEST(AddRemoteCandidateCounted, APeerTakesAtMostItsCapOfCandidates) {
    test::LogCapture log;
    LivePeerDiag diag;
    ResolveCache cache;
    Handed handed;
    for (std::uint32_t i = 0; i < kMaxRemoteCandidates + 10; ++i)
        add_remote_candidate_counted(handed.add(),
                                     "candidate:" + std::to_string(i) +
                                         " 1 udp 2122260223 127.0.0.1 " +
                                         std::to_string(10000 + i) + " typ host",
                                     diag, cache, {});
    EXPECT_EQ(handed.lines.size(), kMaxRemoteCandidates);
    EXPECT_EQ(diag.received, kMaxRemoteCandidates + 10);
    EXPECT_EQ(diag.added, kMaxRemoteCandidates);
    EXPECT_EQ(diag.dropped, 10u);
    EXPECT_EQ(log.count("too many remote candidates"), 1u) << "one warning per peer";
}

// A viewer that sends thousands of unusable lines leaves one warning line;
// every line is still counted, and the count reaches the peer's end event.
TEST(AddRemoteCandidateCounted, APeersDroppedLinesWriteOneWarning) {
    test::LogCapture log;
    LivePeerDiag diag;
    ResolveCache cache;
    for (int i = 0; i < 2000; ++i)
        add_remote_candidate_counted([](const std::string&) {},
                                     "candidate:" + std::to_string(i) + " bad", diag, cache, {});
    EXPECT_EQ(diag.received, 2000u);
    EXPECT_EQ(diag.dropped, 2000u);
    EXPECT_EQ(log.lines().size(), 1u);
    // The warning says 1 because it is written at the first drop. The full 2000 is found only in
    // the event below.
    EXPECT_EQ(log.count("pv-live: 远端候选解析失败已丢弃（累计丢弃 1）: too few fields: "), 1u);
    std::vector<std::string> events;
    report_peer_diag(
        [&](std::string_view, std::string_view code, std::string message) {
            events.push_back(std::string(code) + " " + message);
        },
        "s1", "cam1", "closed", diag);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with("ICE_NO_USABLE_REMOTE_CANDIDATE ")) << events[0];
    EXPECT_NE(events[0].find("dropped=2000"), std::string::npos) << events[0];
}

// lookup_refusal only judges the numbers it is given. A cap is reached when the count equals it:
// one below is allowed, the cap itself is refused. A name already in the cache passes even with
// both counts at their caps, because it starts no lookup.
TEST(LookupRefusal, NamesAndConcurrentLookupsAreCappedPerPeer) {
    ResolveCache cache{{"known.local", std::string("127.0.0.9")}};
    struct Row {
        const char* why;
        std::string_view name;
        std::size_t running;
        std::size_t names;
        std::optional<std::string_view> refused;
    };
    const Row rows[] = {
        {"a first name", "a.local", 0, 1, std::nullopt},
        {"under both caps", "a.local", kMaxConcurrentLookups - 1, kMaxLookupNames - 1,
         std::nullopt},
        {"as many running as allowed", "a.local", kMaxConcurrentLookups, 5,
         "too many .local lookups at once"},
        {"as many names as allowed", "a.local", 0, kMaxLookupNames, "too many .local names"},
        {"a known name needs no lookup", "known.local", kMaxConcurrentLookups, kMaxLookupNames,
         std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(lookup_refusal(cache, r.name, r.running, r.names), r.refused) << r.why;
}

// The resolver must return an IP address. Another name in its place is treated as a failed lookup
// and never handed to the stack.
TEST(AddRemoteCandidateCounted, AResolverAnswerThatIsNoAddressIsAFailedLookup) {
    LivePeerDiag diag;
    ResolveCache cache;
    Handed handed;
    const HostResolver wrong = [](std::string_view, std::uint16_t) {
        return std::optional<std::string>("other.local");
    };
    add_remote_candidate_counted(handed.add(), "candidate:1 1 udp 1 a.local 5 typ host", diag,
                                 cache, wrong);
    EXPECT_TRUE(handed.lines.empty());
    EXPECT_EQ(diag.dropped, 1u);
    // A failure is stored as a key with an empty value, unlike a name not yet tried, which has no
    // key. That difference is what prevents a repeated lookup.
    EXPECT_EQ(cache.at("a.local"), std::nullopt);
}

TEST(SystemHostResolver, AnswersForLiteralsWithoutTheNetwork) {
    // A literal needs no lookup traffic; the bound holds for the real resolver.
    const auto resolve = system_host_resolver(std::chrono::seconds(2));
    EXPECT_EQ(resolve("127.0.0.1", 9), std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(resolve("::1", 9), std::optional<std::string>("::1"));
}

// An empty last_ice_state prints as "none", so the key=value pairs keep their shape.
TEST(LivePeerDiagSummary, OneLineWithNoneForAnEmptyState) {
    EXPECT_EQ(LivePeerDiag{}.summary(),
              "remote_candidates received=0 added=0 resolved_local=0 dropped=0 inbound_packets=0 "
              "ice_connected=false last_ice_state=none");
    const LivePeerDiag d{.received = 3,
                         .added = 2,
                         .resolved_local = 1,
                         .dropped = 1,
                         .inbound_packets = 70000,
                         .ice_connected = true,
                         .last_ice_state = "completed"};
    EXPECT_EQ(
        d.summary(),
        "remote_candidates received=3 added=2 resolved_local=1 dropped=1 inbound_packets=70000 "
        "ice_connected=true last_ice_state=completed");
}

// The first rule that fits decides. Candidates received but none added gives
// ICE_NO_USABLE_REMOTE_CANDIDATE; a drop beside added ones gives ICE_CANDIDATE_DROPPED, even after
// a connection. Then "failed" gives LIVE_PEER_FAILED, with or without a record. "closed" gives
// LIVE_PEER_NEVER_CONNECTED if the peer didn't connect but left a trace: a candidate, a packet or
// an ICE state other than "none". A close with no trace or no record reports nothing.
TEST(PeerDiagReport, CodeAndEventFollowTheOutcomeAndTheCounters) {
    struct Row {
        const char* why;
        const char* outcome;
        std::optional<LivePeerDiag> diag;
        std::optional<std::string> code;
    };
    const std::vector<Row> rows = {
        {"closed after connecting", "closed",
         LivePeerDiag{
             .received = 2, .added = 2, .ice_connected = true, .last_ice_state = "connected"},
         std::nullopt},
        {"closed, nothing ever seen", "closed", LivePeerDiag{}, std::nullopt},
        {"closed, state written as none", "closed", LivePeerDiag{.last_ice_state = "none"},
         std::nullopt},
        {"closed without a record", "closed", std::nullopt, std::nullopt},
        {"closed, one inbound packet", "closed", LivePeerDiag{.inbound_packets = 1},
         "LIVE_PEER_NEVER_CONNECTED"},
        {"closed, an ICE state seen", "closed", LivePeerDiag{.last_ice_state = "other"},
         "LIVE_PEER_NEVER_CONNECTED"},
        {"closed, candidates received and added", "closed", LivePeerDiag{.received = 1, .added = 1},
         "LIVE_PEER_NEVER_CONNECTED"},
        {"failed, none of 3 candidates added", "failed", LivePeerDiag{.received = 3, .dropped = 3},
         "ICE_NO_USABLE_REMOTE_CANDIDATE"},
        {"closed after connecting, one dropped", "closed",
         LivePeerDiag{.received = 2, .added = 1, .dropped = 1, .ice_connected = true},
         "ICE_CANDIDATE_DROPPED"},
        {"failed, one dropped", "failed", LivePeerDiag{.received = 2, .added = 1, .dropped = 1},
         "ICE_CANDIDATE_DROPPED"},
        {"failed, clean counters", "failed", LivePeerDiag{.received = 1, .added = 1},
         "LIVE_PEER_FAILED"},
        {"failed without a record", "failed", std::nullopt, "LIVE_PEER_FAILED"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(peer_diag_report_code(r.outcome, r.diag), r.code) << r.why;
        std::vector<std::string> events;
        report_peer_diag(
            [&](std::string_view step, std::string_view code, std::string message) {
                events.push_back(fmt::format("{}|{}|{}", step, code, message));
            },
            "s-1", "cam-2", r.outcome, r.diag);
        // No code means the callback isn't called at all, not called with an empty code.
        if (!r.code) {
            EXPECT_TRUE(events.empty()) << r.why;
            continue;
        }
        ASSERT_EQ(events.size(), 1u) << r.why;
        // Without a record, a fixed text takes the place of the counters, so the reader can tell
        // "unknown" from "all zero".
        const std::string summary =
            r.diag ? r.diag->summary() : std::string("diag=unavailable（peer 未回诊断快照）");
        EXPECT_EQ(events[0], fmt::format("pv_live_peer|{}|session=s-1 camera=cam-2 outcome={} {}",
                                         *r.code, r.outcome, summary))
            << r.why;
    }
}

}  // namespace
}  // namespace plenwarth::live
