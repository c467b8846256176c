// The drain of a spool with its rows settled later than they are handed on:
// for a reader that acknowledges what it handled. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/spool_store.h"

namespace qor {

// How a drain learns which of the rows it handed on were taken.
struct DrainSettle {
  // Rows read, and so handed on, before the drain settles them.
  std::int64_t batch_rows = 0;
  // Called once a batch's rows were handed on, with the range (after,
  // last] of their ids: the highest id up to which every row handed on was
  // taken (after: none). The rows past it stay undelivered, and the drain
  // ends there as on a refusal.
  std::function<std::int64_t(std::int64_t after, std::int64_t last)> settle;
};

// spool_drain, with each batch settled by `settle` before it is marked
// (nothing: a row is taken once on_row returned true).
Result<std::size_t, StoreError> spool_drain_settled(const std::filesystem::path& perch,
                                                    const std::function<bool(const SpoolRow&)>& on_row,
                                                    DrainMemory* memory, const std::atomic<bool>* stop,
                                                    int lock_wait_ms, const DrainSettle* settle);

// The spool's identity, made on first use; empty when it cannot be kept.
std::string spool_identity(Database& db);

}  // namespace qor
