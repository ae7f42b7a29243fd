#pragma once
// An executor on which handlers never run in parallel, for a task that owns its I/O objects
// (a server connection). Under a Runtime's executor it is the Runtime's next thread's own
// context in turn: that one thread alone runs it, so the task needs no strand and pays for
// none on every completion. Elsewhere (an io_context that several threads may run) it is a
// new strand, as new_strand gives.
#include <boost/asio/any_io_executor.hpp>

namespace corvanel::base {

boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex);

}  // namespace corvanel::base
