#include "support/socket_table.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace corvanel::testing {

namespace {

constexpr int kTcpListen = 0x0A;

std::uint16_t port_of(const std::string& address) {  // "0100007F:1F90"
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

}  // namespace

std::vector<TcpSocketEntry> tcp_sockets() {
  // The kernel hands the table out a page at a time and resumes each page by its place in a
  // hash bucket, so a socket opened or closed elsewhere meanwhile makes a read repeat or skip
  // an entry. Entries are kept once by inode, over three reads: a socket that lives through
  // the call is in at least one of them. (A socket nobody holds, as in TIME_WAIT, has inode 0.)
  std::map<std::uint64_t, TcpSocketEntry> by_inode;
  for (int pass = 0; pass < 3; ++pass) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        // sl local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        std::uint64_t inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode) ||
            inode == 0)
          continue;
        by_inode.try_emplace(inode, TcpSocketEntry{inode, port_of(local), port_of(remote),
                                                   std::stoi(state, nullptr, 16) == kTcpListen});
      }
    }
  }
  std::vector<TcpSocketEntry> entries;
  entries.reserve(by_inode.size());
  for (const auto& [inode, entry] : by_inode) entries.push_back(entry);
  return entries;
}

std::map<std::uint64_t, int> socket_descriptors(pid_t pid) {
  std::map<std::uint64_t, int> sockets;
  std::error_code ec;
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code read_error;
    const std::string target = std::filesystem::read_symlink(it->path(), read_error).string();
    if (read_error || !target.starts_with("socket:[")) continue;
    sockets.emplace(std::stoull(target.substr(8)), std::stoi(it->path().filename().string()));
  }
  return sockets;
}

}  // namespace corvanel::testing
