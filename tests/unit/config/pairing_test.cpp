/*
 * Checks the parts of pairing a browser origin with the hub: random codes, salts and tokens,
 * salted token hashes, single-use proofs, and the gate that locks after repeated wrong codes.
 * GateTest::pair_begin joins them: the gate is asked first, then the code is compared, and the
 * result is counted as a failure or rewarded with a proof. Proofs and locks follow the monotonic
 * clock, while the grace of a previous code follows the wall clock. Time comes from a ManualClock
 * or from instants passed in, so limits are tested without waiting.
 */
#include "config/pairing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "config/hub_section.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

// An empty string passes, so callers check the length separately.
bool lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- secrets ----------------------------------------------------------------

TEST(PairingSecrets, FormsOfCodesSaltsAndTokens) {
    std::set<char> seen;
    for (int i = 0; i < 500; ++i) {
        // Only the digits 2 to 9 may appear; 0 and 1 are left out of codes.
        std::string code = generate_code();
        ASSERT_EQ(code.size(), 6u);
        for (char c : code) {
            ASSERT_GE(c, '2') << code;
            ASSERT_LE(c, '9') << code;
            seen.insert(c);
        }
        std::string salt = generate_salt();
        // 32 hex digits are 16 bytes of salt, and the 64 digits of a token are 32 bytes.
        ASSERT_EQ(salt.size(), 32u);
        ASSERT_TRUE(lower_hex(salt)) << salt;
        std::string token = generate_token();
        ASSERT_EQ(token.size(), 64u);
        ASSERT_TRUE(lower_hex(token)) << token;
    }
    // 3000 draws over eight digits: every digit from 2 to 9 turns up.
    EXPECT_EQ(seen.size(), 8u);
    // Two calls in a row must differ; the form checks above would also pass for a constant.
    EXPECT_NE(generate_token(), generate_token());
    EXPECT_NE(generate_salt(), generate_salt());
}

TEST(PairingSecrets, HashTokenVectors) {
    struct Case {
        std::string_view salt, token, hash;
    };
    // The hash covers the salt text followed directly by the token, with no separator, which is
    // why every split of "abc" gives the same digest. Adding a separator or changing the order
    // would make all stored hashes useless.
    const Case cases[] = {
        // SHA-256 of empty input.
        {"", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        // SHA-256("abc"), however the three bytes are split between salt and token.
        {"abc", "", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"a", "bc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // SHA-256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq") (FIPS 180-2).
        {"abcdbcdecdefdefgefghfghighijhijk", "ijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hash_token(c.salt, c.token), c.hash) << "salt=" << c.salt << " token=" << c.token;
    }
    // The salt enters as its text, not as the bytes that text spells.
    EXPECT_EQ(hash_token("00", "ff"), sha256_hex("00ff"));
    // The salt comes first.
    EXPECT_NE(hash_token("salt", "token"), hash_token("token", "salt"));
}

TEST(PairingSecrets, VerifyToken) {
    std::string salt = generate_salt();
    std::string token = generate_token();
    // Only this hash needs to be stored: verification hashes the offered token with the salt again
    // and compares the result.
    std::string stored = hash_token(salt, token);
    EXPECT_TRUE(verify_token(salt, token, stored));
    EXPECT_FALSE(verify_token(generate_salt(), token, stored))
        << "a new salt voids every earlier token";
    EXPECT_FALSE(verify_token(salt, token + "0", stored));
    EXPECT_FALSE(verify_token(salt, token, ""));
    std::string upper = stored;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    EXPECT_FALSE(verify_token(salt, token, upper)) << "stored text is compared as stored";
    // A matching prefix is not enough; the stored text must have its full length.
    EXPECT_FALSE(verify_token(salt, token, stored.substr(0, 63)));
}

// ---- presence proofs ----------------------------------------------------------

struct ProofStoreTest : ::testing::Test {
    // The clock has to be declared before the store, because members are initialized in order of
    // declaration and the store is built from it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    PresenceProofStore store{clock};
};

TEST_F(ProofStoreTest, ValidJustBeforeTwoMinutesAndUsedOnce) {
    std::string proof = store.issue("https://a.example");
    EXPECT_EQ(proof.size(), 64u);
    EXPECT_TRUE(lower_hex(proof));
    // One tenth of a second short of the 120 s validity.
    clock->advance(119'900ms);
    EXPECT_TRUE(store.consume("https://a.example", proof));
    EXPECT_FALSE(store.consume("https://a.example", proof)) << "a proof works exactly once";
    EXPECT_FALSE(store.holds("https://a.example"));
}

TEST_F(ProofStoreTest, ExpiredAtTwoMinutesAndRemoved) {
    std::string proof = store.issue("https://a.example");
    clock->advance(120s);
    // The limit is exclusive, so a proof is already void at exactly 120 s. The refused attempt
    // also drops the entry, as holds then shows.
    EXPECT_FALSE(store.consume("https://a.example", proof));
    EXPECT_FALSE(store.holds("https://a.example"));
    EXPECT_FALSE(store.consume("https://a.example", proof));
}

TEST_F(ProofStoreTest, WrongProofKeepsTheRightOne) {
    std::string proof = store.issue("https://a.example");
    std::string wrong = proof;
    // Changes the first character to one it certainly is not, so the wrong proof always differs
    // from the real one.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    for (std::string_view offered :
         {std::string_view(wrong), std::string_view(""), std::string_view(proof).substr(0, 63),
          std::string_view(proof + "0")})
        EXPECT_FALSE(store.consume("https://a.example", offered)) << offered;
    // Wrong offers do not use up the real proof; only a match or its expiry removes it.
    EXPECT_TRUE(store.holds("https://a.example"));
    EXPECT_TRUE(store.consume("https://a.example", proof));
}

TEST_F(ProofStoreTest, NewIssueReplacesAndKeysStaySeparate) {
    std::string first = store.issue("https://a.example");
    std::string second = store.issue("https://a.example");
    std::string other = store.issue("https://b.example");
    // Issuing again for the same origin voids the earlier proof, and offering that old one does
    // not harm the new one.
    EXPECT_FALSE(store.consume("https://a.example", first));
    EXPECT_FALSE(store.consume("https://b.example", second)) << "a proof is bound to its origin";
    EXPECT_FALSE(store.consume("https://c.example", second));
    EXPECT_TRUE(store.consume("https://a.example", second));
    EXPECT_TRUE(store.consume("https://b.example", other));
}

TEST_F(ProofStoreTest, ReissueRestartsTheValidity) {
    store.issue("k");
    clock->advance(100s);
    std::string proof = store.issue("k");
    // By now 200 s have passed since the first issue but only 100 s since the second, and only the
    // second counts.
    clock->advance(100s);
    EXPECT_TRUE(store.consume("k", proof));
}

TEST_F(ProofStoreTest, WallClockJumpsDoNotMatter) {
    std::string proof = store.issue("k");
    // set_now moves the wall clock alone, whereas advance also moves the monotonic clock. A year
    // forward must not expire the proof, and below, a year back must not prolong it.
    clock->set_now(clock->now() + std::chrono::hours(24 * 365));
    clock->advance(60s);
    EXPECT_TRUE(store.consume("k", proof));
    std::string again = store.issue("k");
    clock->set_now(clock->now() - std::chrono::hours(24 * 365));
    clock->advance(120s);
    EXPECT_FALSE(store.consume("k", again));
}

TEST_F(ProofStoreTest, GivenInstantsAndAnInstantBeforeTheIssue) {
    MonoTime t0 = clock->mono();
    std::string proof = store.issue_at("k", t0);
    EXPECT_FALSE(store.consume_at("k", proof, t0 + 120s));
    // A new issue is needed because the expired attempt above removed the entry.
    proof = store.issue_at("k", t0);
    // An instant before the issue counts as no time elapsed.
    EXPECT_TRUE(store.consume_at("k", proof, t0 - 10s));
    EXPECT_FALSE(store.consume_at("missing", proof, t0));
}

// ---- attempt gate ---------------------------------------------------------------

struct GateTest : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    PairAttemptGate gate{clock};
    PresenceProofStore proofs{clock};
    HubSection hub;

    GateTest() {
        hub.pairing_code = "234567";
        hub.pairing_code_rotated_at = clock->now();
    }

    // What the local API does for hub.pair_begin: the gate first, then the
    // code, then success and a proof or a counted failure.
    std::optional<std::string> pair_begin(std::string_view origin, std::string_view code) {
        // A locked caller leaves here before the code is looked at, so even a correct code yields
        // nothing and no failure is added.
        if (gate.is_locked(origin)) return std::nullopt;
        if (!pairing_code_accepted(hub, code, clock->now())) {
            gate.record_failure(origin);
            return std::nullopt;
        }
        // This clears the count of this origin only; the station-wide count stays as it is.
        gate.record_success(origin);
        return proofs.issue(origin);
    }
    // Returns 0 both for a key without an entry and for an entry whose count is zero. Tests that
    // need to tell these apart call find directly.
    std::uint32_t failures(const PairAttemptLimiter& l, std::string_view key) {
        auto* e = l.find(key);
        return e ? e->failures : 0;
    }
};

TEST_F(GateTest, FifthFailureLocksForFiveMinutes) {
    // record_failure returns whether the gate is locked afterwards, so it is false four times and
    // true on the fifth.
    for (int i = 1; i <= 4; ++i) {
        EXPECT_FALSE(gate.record_failure("o")) << "failure " << i;
        EXPECT_FALSE(gate.is_locked("o"));
        clock->advance(1h);  // failures do not age
    }
    EXPECT_TRUE(gate.record_failure("o"));
    EXPECT_TRUE(gate.is_locked("o"));
    EXPECT_TRUE(gate.is_locked("other")) << "five failures are also five for the station";
    // 299,999 ms and then 1 ms make exactly 300 s, the first instant at which the lock is over.
    clock->advance(299'999ms);
    EXPECT_TRUE(gate.is_locked("o"));
    EXPECT_TRUE(gate.record_failure("o")) << "during a lock nothing is counted";
    // The count stays at 5 although a sixth failure was reported during the lock.
    EXPECT_EQ(failures(gate.per_key(), "o"), 5u);
    clock->advance(1ms);
    EXPECT_FALSE(gate.is_locked("o")) << "the lock ends at 300 s";
    // Asking is_locked after the end is what clears the counts, for the origin and for the station
    // alike.
    EXPECT_EQ(failures(gate.per_key(), "o"), 0u);
    EXPECT_EQ(failures(gate.global(), PairAttemptGate::kGlobalKey), 0u);
    EXPECT_FALSE(gate.record_failure("o")) << "the next wrong code counts as the first";
    EXPECT_EQ(failures(gate.per_key(), "o"), 1u);
}

TEST_F(GateTest, LockEndNoticedByRecordFailure) {
    for (int i = 0; i < 5; ++i) gate.record_failure("o");
    clock->advance(300s);
    // No is_locked call comes in between, so record_failure has to notice the end of the lock
    // itself. The count then starts at 1 and does not go on to 6.
    EXPECT_FALSE(gate.record_failure("o"));
    EXPECT_EQ(failures(gate.per_key(), "o"), 1u);
    EXPECT_EQ(failures(gate.global(), PairAttemptGate::kGlobalKey), 1u);
}

TEST_F(GateTest, SuccessClearsTheKeyButNotTheStation) {
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(pair_begin("https://a.example", "999999"));
    ASSERT_TRUE(pair_begin("https://a.example", "234567"));
    // Success removes the entry of the origin entirely, but the four failures stay in the station
    // count.
    EXPECT_EQ(gate.per_key().find("https://a.example"), nullptr);
    EXPECT_EQ(failures(gate.global(), PairAttemptGate::kGlobalKey), 4u);
    // One more wrong code anywhere reaches the station's fifth.
    EXPECT_FALSE(pair_begin("https://b.example", "999999"));
    // b.example has failed only once; its failure is the fifth for the station, so the lock
    // reaches origins that have just succeeded or never tried.
    EXPECT_TRUE(gate.is_locked("https://a.example"));
    EXPECT_TRUE(gate.is_locked("local"));
}

TEST_F(GateTest, FiveOriginsFarApartLockTheStation) {
    const char* origins[] = {"https://1.example", "https://2.example", "https://3.example",
                             "https://4.example", "https://5.example"};
    for (const char* o : origins) {
        // A full day lies between failures, so this also shows that the station count does not
        // fade with time.
        clock->advance(24h);
        EXPECT_FALSE(gate.is_locked(o));
        gate.record_failure(o);
    }
    EXPECT_TRUE(gate.is_locked("https://fresh.example")) << "the station lock runs for 300 s";
    EXPECT_EQ(pair_begin("https://fresh.example", "234567"), std::nullopt)
        << "a correct code is refused too";
    clock->advance(300s);
    EXPECT_FALSE(gate.is_locked("https://fresh.example"));
    EXPECT_TRUE(pair_begin("https://fresh.example", "234567"));
}

TEST_F(GateTest, CorrectCodeRefusedDuringALock) {
    for (int i = 0; i < 5; ++i) pair_begin("o", "");  // an empty code is a wrong code
    EXPECT_TRUE(gate.is_locked("o"));
    EXPECT_EQ(pair_begin("o", "234567"), std::nullopt);
    clock->advance(300s);
    auto proof = pair_begin("o", "234567");
    ASSERT_TRUE(proof);
    EXPECT_TRUE(proofs.consume("o", *proof));
}

TEST_F(GateTest, RefusedProofsNeverLock) {
    auto proof = pair_begin("o", "234567");
    ASSERT_TRUE(proof);
    // The proof store does not report to the gate, so any number of bad proofs leaves the failure
    // counts untouched.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(proofs.consume("o", "bad"));
    EXPECT_FALSE(gate.is_locked("o"));
    EXPECT_EQ(failures(gate.global(), PairAttemptGate::kGlobalKey), 0u);
}

TEST_F(GateTest, PreviousCodeAcceptedForTwentyFourHours) {
    clock->advance(1h);
    auto old = rotate_pairing_code(hub, clock->now());
    ASSERT_EQ(old, "234567");
    std::string current = hub.pairing_code;
    // advance moves the wall clock too, which matters here because the grace is compared with
    // clock->now().
    clock->advance(86'399s);
    EXPECT_TRUE(pair_begin("o", "234567")) << "previous code within its grace";
    EXPECT_TRUE(pair_begin("o", current));
    clock->advance(1s);
    EXPECT_EQ(pair_begin("o", "234567"), std::nullopt) << "grace ends at 24 h";
    // The count is 1 because the earlier successes had cleared it; only the expired code was
    // added.
    EXPECT_EQ(failures(gate.per_key(), "o"), 1u);
    EXPECT_TRUE(pair_begin("o", current));
}

TEST_F(GateTest, GateRunsOnTheMonotonicClock) {
    for (int i = 0; i < 5; ++i) gate.record_failure("o");
    // The lock lasts 300 s, so a gate reading the wall clock would be open after this jump.
    clock->set_now(clock->now() + std::chrono::hours(48));  // wall clock jumps ahead
    EXPECT_TRUE(gate.is_locked("o"));
}

TEST(PairAttemptLimiter, GivenInstants) {
    PairAttemptLimiter l;
    // The limiter takes its time as an argument, so this test needs no clock.
    MonoTime t0{std::chrono::hours(5)};
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(l.record_failure_at("k", t0));
    EXPECT_TRUE(l.record_failure_at("k", t0));
    ASSERT_NE(l.find("k"), nullptr);
    EXPECT_EQ(l.find("k")->lock_end, t0 + kPairLockDuration);
    EXPECT_TRUE(l.locked_at("k", t0 + 299s));
    // The lock end itself is no longer locked. This query also resets the entry, which the checks
    // below rely on.
    EXPECT_FALSE(l.locked_at("k", t0 + 300s));
    ASSERT_NE(l.find("k"), nullptr) << "the entry stays after its lock, with count 0";
    EXPECT_EQ(l.find("k")->failures, 0u);
    EXPECT_FALSE(l.find("k")->lock_end);
    EXPECT_FALSE(l.locked_at("unknown", t0));
    // Unlike the end of a lock, forget removes the entry itself.
    l.forget("k");
    EXPECT_EQ(l.find("k"), nullptr);
}

}  // namespace
}  // namespace plenwarth
