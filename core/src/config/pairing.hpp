#pragma once
// Pairing primitives.
//
// Secrets: codes, salts, tokens and salted token hashes. The station stores
// token hashes only, never tokens. Stateless; callable from any thread.
//
// Presence proofs and the attempt gate: in-memory state of the two-step
// pairing of the local API, empty at every start. They do no locking: the
// shared station state holds each behind its own mutex. All their instants
// come from the monotonic clock, so wall-clock changes neither extend nor
// shorten a proof or a lock.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/hex.hpp"

namespace plenwarth {

// Six characters, each a digit from 2 to 9.
std::string generate_code();
// 16 random bytes as 32 lowercase hexadecimal characters.
std::string generate_salt();
// 32 random bytes as 64 lowercase hexadecimal characters.
std::string generate_token();
// Lowercase hexadecimal SHA-256 of the salt text immediately followed by the token text.
std::string hash_token(std::string_view salt, std::string_view token);
// hash_token(salt, token) equals `stored_hash` byte for byte (constant time).
bool verify_token(std::string_view salt, std::string_view token, std::string_view stored_hash);

// A presence proof is accepted up to this long after its issue (exclusive).
inline constexpr std::chrono::seconds kPresenceProofValidity{120};
// The failure that locks a key, counted from 1.
inline constexpr std::uint32_t kPairLockFailures = 5;
// How long a lock lasts.
inline constexpr std::chrono::seconds kPairLockDuration{300};

// One-time presence proofs, at most one per key (the page's origin). A proof
// is a token (64 lowercase hexadecimal characters) handed out after a correct
// pairing code and used up by a successful consume.
class PresenceProofStore {
public:
    explicit PresenceProofStore(std::shared_ptr<Clock> clock = system_clock());

    // A new proof for `key`, replacing any earlier one of that key.
    std::string issue(std::string_view key);
    std::string issue_at(std::string_view key, MonoTime now);

    // True when `offered` equals the key's proof (compared in constant time)
    // and the proof is younger than 120 s; the proof is then removed. A wrong
    // proof is refused and the right one kept; an expired one is removed.
    bool consume(std::string_view key, std::string_view offered);
    bool consume_at(std::string_view key, std::string_view offered, MonoTime now);

    // Whether a proof is stored for `key` (expired or not).
    bool holds(std::string_view key) const { return entries_.contains(key); }

private:
    struct Entry {
        std::string proof;
        MonoTime issued;
    };
    std::shared_ptr<Clock> clock_;
    std::map<std::string, Entry, std::less<>> entries_;
};

// Counts wrong pairing codes per key and locks a key for 300 s at its fifth
// counted failure. Failures do not age: only a success or the end of a lock
// resets the count.
class PairAttemptLimiter {
public:
    struct Entry {
        std::optional<MonoTime> lock_end;  // present while locked (until the end is noticed)
        std::uint32_t failures = 0;
    };

    // Counts one failure (none while locked); true when the key is locked after the call.
    bool record_failure_at(std::string_view key, MonoTime now);
    // True while the key's lock runs; a finished lock is cleared (count back to 0).
    bool locked_at(std::string_view key, MonoTime now);
    // Drops the key's failures and lock.
    void forget(std::string_view key);
    // The key's entry, if it has one.
    const Entry* find(std::string_view key) const;

private:
    // Clears a finished lock; true while a lock runs.
    static bool check_lock(Entry& e, MonoTime now);
    std::map<std::string, Entry, std::less<>> entries_;
};

// The lock-out of pairing code checks: one limiter per key (the page's origin,
// or "local") and one for the station as a whole, under kGlobalKey.
class PairAttemptGate {
public:
    static constexpr std::string_view kGlobalKey = "__global__";

    explicit PairAttemptGate(std::shared_ptr<Clock> clock = system_clock());

    // True when the key or the whole station is locked.
    bool is_locked(std::string_view key);
    // Counts a wrong code for the key and for the station; true when either is locked after.
    bool record_failure(std::string_view key);
    // A correct code: forgets the key's failures and lock. The station's count stays.
    void record_success(std::string_view key);

    const PairAttemptLimiter& per_key() const { return per_key_; }
    const PairAttemptLimiter& global() const { return global_; }

private:
    std::shared_ptr<Clock> clock_;
    PairAttemptLimiter per_key_;
    PairAttemptLimiter global_;
};

}  // namespace plenwarth
