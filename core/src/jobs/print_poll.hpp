#pragma once
// The poll of a print channel: the queued jobs of the channel's devices,
// oldest first, handed to the executor one after the other.
//
// Pages of at most kPollPage rows are fetched while pages come back full
// with rows not yet seen in the pass, at most kPollPagesPerPass per pass, so
// a long backlog with whole documents never turns into one huge reply. A data service without the
// paper columns refuses the first query: the pass then falls back to the older column set.
#include <cstddef>
#include <string>

#include "cloud/sb_client.hpp"
#include "jobs/print_executor.hpp"
#include "ledger/device_rows.hpp"

namespace plenwarth::cloud {

inline constexpr std::size_t kPollPage = 20;
inline constexpr std::size_t kPollPagesPerPass = 10;

// The query of one page: organisation, status "queued", the mapping's cloud
// device ids (percent-encoded, "," joined, in mapping order), oldest first,
// with or without the paper columns.
std::string poll_query(const SbClient& client, const DeviceMap& mapping, bool paper_columns);

// One poll pass. Blocks until the last job fetched has been printed and,
// unless `env` gives the caller's closing worker, written back; never fails
// (errors are logged). An empty mapping makes no request.
void poll_once(const PrintJobEnv& env, const SbClient& client, const DeviceMap& mapping);

}  // namespace plenwarth::cloud
