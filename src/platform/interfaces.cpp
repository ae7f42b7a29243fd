/*
 * Walks the list from getifaddrs once and turns its IPv4 and IPv6 entries into text, skipping
 * other families.
 */
#include "platform/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace corvanel::platform {

std::optional<std::vector<std::string>> interface_address_texts() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address is listed with a null pointer, which must be passed over
    // before its family is read.
    if (it->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    int family = it->ifa_addr->sa_family;
    if (family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(family, raw, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  // An empty list means that no address was found, unlike nullopt, which means that the listing
  // failed.
  return out;
}

}  // namespace corvanel::platform
