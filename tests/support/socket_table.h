#pragma once
// The TCP sockets of this machine as the kernel lists them (/proc/net/tcp and tcp6), and the
// sockets a process holds open (/proc/<pid>/fd), matched by inode: which process holds which
// listener or connection, and with which descriptor.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <vector>

namespace corvanel::testing {

struct TcpSocketEntry {
  std::uint64_t inode = 0;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  bool listening = false;
};

// Every IPv4 and IPv6 TCP socket of this network namespace that a process holds, once each.
std::vector<TcpSocketEntry> tcp_sockets();

// The socket inodes a process holds, each with one of its descriptors for it.
std::map<std::uint64_t, int> socket_descriptors(pid_t pid);

}  // namespace corvanel::testing
