/*
 * Makes and checks the secrets of pairing, and keeps the short-lived state around them in maps
 * searched by key. A proof is issued, then consumed once within its validity. Wrong codes go
 * through the gate, which feeds the same instant to two limiters, one keyed by caller and one
 * holding a single station-wide entry. Finished locks and expired proofs are cleared only when a
 * later call touches them; no timer runs.
 */
#include "config/pairing.hpp"

#include <algorithm>

#include "base/crypto.hpp"

namespace plenwarth {

std::string generate_code() {
    std::string code(6, '2');
    // The shift keeps the top three bits, 0 to 7, so the eight digits are equally likely without a
    // modulo. A draw of 0xA0000000 gives 5, hence '7'.
    for (char& c : code) c = static_cast<char>('2' + (secure_random_u32() >> 29));
    return code;
}

std::string generate_salt() { return hex_encode(secure_random_bytes(16)); }

std::string generate_token() { return hex_encode(secure_random_bytes(32)); }

// The salt goes in as its text, not as decoded bytes, so changing its letter case would change the
// hash.
std::string hash_token(std::string_view salt, std::string_view token) {
    Sha256 h;
    h.update(salt);
    h.update(token);
    return hex_encode(h.finish());
}

bool verify_token(std::string_view salt, std::string_view token, std::string_view stored_hash) {
    return constant_time_equal(hash_token(salt, token), stored_hash);
}

}  // namespace plenwarth

namespace plenwarth {

PresenceProofStore::PresenceProofStore(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

std::string PresenceProofStore::issue(std::string_view key) {
    return issue_at(key, clock_->mono());
}

std::string PresenceProofStore::issue_at(std::string_view key, MonoTime now) {
    std::string proof = generate_token();
    auto it = entries_.find(key);
    if (it == entries_.end())
        entries_.emplace(std::string(key), Entry{proof, now});
    else
        it->second = Entry{proof, now};
    return proof;
}

bool PresenceProofStore::consume(std::string_view key, std::string_view offered) {
    return consume_at(key, offered, clock_->mono());
}

bool PresenceProofStore::consume_at(std::string_view key, std::string_view offered, MonoTime now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    // An instant before the issue counts as age zero.
    auto elapsed = std::max(now - it->second.issued, MonoTime::duration::zero());
    // Age is tested before the text, so at 120 s even the right proof is refused and removed; at
    // 119 s it still passes.
    if (elapsed >= kPresenceProofValidity) {
        entries_.erase(it);
        return false;
    }
    if (!constant_time_equal(offered, it->second.proof)) return false;
    entries_.erase(it);
    return true;
}

// A lock set at second 100 ends at 400: 399 is still locked, while 400 clears both the lock and
// the count.
bool PairAttemptLimiter::check_lock(Entry& e, MonoTime now) {
    if (!e.lock_end) return false;
    if (now < *e.lock_end) return true;
    e.lock_end.reset();
    e.failures = 0;
    return false;
}

bool PairAttemptLimiter::record_failure_at(std::string_view key, MonoTime now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(std::string(key), Entry{}).first;
    Entry& e = it->second;
    // Failures during a lock neither count nor prolong it. The first one after its end starts
    // again at 1.
    if (check_lock(e, now)) return true;
    e.failures += 1;
    if (e.failures < kPairLockFailures) return false;
    e.lock_end = now + kPairLockDuration;
    return true;
}

bool PairAttemptLimiter::locked_at(std::string_view key, MonoTime now) {
    auto it = entries_.find(key);
    return it != entries_.end() && check_lock(it->second, now);
}

void PairAttemptLimiter::forget(std::string_view key) {
    if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

const PairAttemptLimiter::Entry* PairAttemptLimiter::find(std::string_view key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

PairAttemptGate::PairAttemptGate(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

bool PairAttemptGate::is_locked(std::string_view key) {
    MonoTime now = clock_->mono();
    bool key_locked = per_key_.locked_at(key, now);
    bool station_locked =
        global_.locked_at(kGlobalKey, now);  // always looked at, so a finished lock clears
    return key_locked || station_locked;
}

// Both calls are made before the results are combined, as a short-circuit would skip the station's
// count. Five wrong codes from five different keys lock the station although each key has only one
// failure.
bool PairAttemptGate::record_failure(std::string_view key) {
    MonoTime now = clock_->mono();
    bool key_locked = per_key_.record_failure_at(key, now);
    bool station_locked = global_.record_failure_at(kGlobalKey, now);
    return key_locked || station_locked;
}

void PairAttemptGate::record_success(std::string_view key) { per_key_.forget(key); }

}  // namespace plenwarth
