#pragma once
// The receiving side of a `matrix` connection: the account is checked with whoami, the
// first start takes a sync cursor without answering the history before it, and then each
// sync answer's direct rooms (fewer than three joined members) have their text messages
// answered in order. The cursor, with the ids of the messages already answered, is the
// connection's state {"since", "seen"}: a batch fetched again after a failed reply answers
// only what it had not answered yet. A room the account may not read or write any more is
// skipped; only a refused token stops the runner.
//
// Thread safety: one session per connection; the direct-room cache and the transaction
// counter are the adapter's, shared by every Matrix connection, each with its own lock or atomic.

#include <memory>

#include "app/async/task.h"
#include "app/channels/matrix/matrix.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/traits.h"
#include "app/core/result.h"

namespace qv::channels::matrix {

inline constexpr std::int64_t kMatrixSyncWaitMs = 30'000;

// One session; it ends with the error that stopped it, or cleanly with "Needs setup". Its
// replies take their ids from `transactions`, the adapter's (by default the session's own).
Task<Result<void>> run_matrix_session(MatrixDirectRooms& rooms, TransportPass& pass,
                                      std::shared_ptr<MatrixTransactions> transactions =
                                          std::make_shared<MatrixTransactions>());

RunnerFrame matrix_frame();

// The check before the program writes into a Matrix room on its own or shows typing: the
// access token.
std::shared_ptr<const ChannelTraits> matrix_traits();

// Enters Matrix's runner, its sender (replies and typing) in the channel families.
Result<void> add_matrix_channel(ChannelsState& state);

}  // namespace qv::channels::matrix
