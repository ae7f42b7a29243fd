#pragma once
// The channel handles by name only (base/async/channel.h defines them), for declarations that
// pass them around without sending or receiving: engine.h names its event receiver here, and
// the files that only describe engines then need not parse the channel and its timer.
namespace corvanel::base {

template <class T>
class Sender;
template <class T>
class UnboundedSender;
template <class T>
class Receiver;

}  // namespace corvanel::base
