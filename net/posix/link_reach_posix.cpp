// The question put to the kernel over rtnetlink: the route to the address
// (a router's? this machine's own?), the flags of the link it leaves by, and
// the neighbour entry of the address on that link.
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/link_reach.h"

namespace kotu::net {
namespace {

// One request and the room for its answer. Requests are a header, a fixed
// part and at most two attributes of at most 16 bytes.
struct Request {
  nlmsghdr header;
  union {
    rtmsg route;
    ndmsg neighbour;
    ifinfomsg link;
  } fixed;
  alignas(NLMSG_ALIGNTO) std::uint8_t attributes[64];
};

void Begin(Request& r, std::uint16_t type, std::size_t fixed) {
  std::memset(&r, 0, sizeof r);
  r.header.nlmsg_type = type;
  r.header.nlmsg_flags = NLM_F_REQUEST;
  r.header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(fixed));
}

void AddAttribute(Request& r, std::uint16_t type, const void* data, std::size_t length) {
  auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<std::uint8_t*>(&r.header) + NLMSG_ALIGN(r.header.nlmsg_len));
  a->rta_type = type;
  a->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(length));
  std::memcpy(RTA_DATA(a), data, length);
  r.header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_ALIGN(r.header.nlmsg_len) + RTA_ALIGN(a->rta_len));
}

class Netlink {
 public:
  Netlink() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ < 0) return;
    // The kernel answers at once; this is only against a kernel that never
    // does.
    timeval second{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
  }
  ~Netlink() {
    if (fd_ >= 0) close(fd_);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  bool Usable() const { return fd_ >= 0; }

  // Sends `r` and takes its answer: the answer's message, or nullptr with
  // `error` set (the kernel's error, or EIO when the answer makes no sense).
  // The answer lives in this object until the next Ask.
  const nlmsghdr* Ask(Request& r, int& error) {
    r.header.nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, &r, r.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
      error = errno;
      return nullptr;
    }
    for (;;) {
      const ssize_t n = recv(fd_, answer_, sizeof answer_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        return nullptr;
      }
      auto length = static_cast<unsigned>(n);
      for (auto* m = reinterpret_cast<const nlmsghdr*>(answer_); NLMSG_OK(m, length); m = NLMSG_NEXT(m, length)) {
        if (m->nlmsg_seq != sequence_) continue;  // a late answer to an earlier question
        if (m->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
          error = e->error < 0 ? -e->error : EIO;
          return nullptr;
        }
        return m;
      }
    }
  }

  // Sends `r` as a dump request and hands each message of its answer to
  // `each`, until the answer ends. False when the question failed.
  template <typename Each>
  bool Dump(Request& r, Each each) {
    r.header.nlmsg_flags |= NLM_F_DUMP;
    r.header.nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, &r, r.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
      return false;
    for (;;) {
      const ssize_t n = recv(fd_, answer_, sizeof answer_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      auto length = static_cast<unsigned>(n);
      for (auto* m = reinterpret_cast<const nlmsghdr*>(answer_); NLMSG_OK(m, length); m = NLMSG_NEXT(m, length)) {
        if (m->nlmsg_seq != sequence_) continue;
        if (m->nlmsg_type == NLMSG_DONE) return true;
        if (m->nlmsg_type == NLMSG_ERROR) return false;
        each(m);
      }
    }
  }

 private:
  int fd_;
  std::uint32_t sequence_ = 0;
  // A link's answer carries all its attributes (statistics too): a few
  // kilobytes. What does not fit is cut, and only the fixed part is read.
  alignas(NLMSG_ALIGNTO) std::uint8_t answer_[32 * 1024];
};

// The attribute `type` of a message whose fixed part is `fixed` bytes, or
// nullptr.
const rtattr* FindAttribute(const nlmsghdr* m, std::size_t fixed, std::uint16_t type) {
  if (m->nlmsg_len < NLMSG_LENGTH(fixed)) return nullptr;
  auto left = static_cast<unsigned>(m->nlmsg_len - NLMSG_LENGTH(fixed));
  for (auto* a =
           reinterpret_cast<const rtattr*>(reinterpret_cast<const std::uint8_t*>(NLMSG_DATA(m)) + NLMSG_ALIGN(fixed));
       RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type == type) return a;
  }
  return nullptr;
}

}  // namespace

LinkReach ReachOf(const Address6& address) {
  const bool v4 = IsV4Mapped(address.bytes);
  const unsigned char family = v4 ? AF_INET : AF_INET6;
  const std::uint8_t* bytes = v4 ? address.bytes + 12 : address.bytes;
  const std::size_t length = v4 ? 4 : 16;

  Netlink netlink;
  if (!netlink.Usable()) return LinkReach::kCannotTell;
  Request r;
  int error = 0;

  // The route: which link, and whether through a router.
  Begin(r, RTM_GETROUTE, sizeof(rtmsg));
  r.fixed.route.rtm_family = family;
  r.fixed.route.rtm_dst_len = static_cast<unsigned char>(length * 8);
  AddAttribute(r, RTA_DST, bytes, length);
  if (!v4 && address.scope_id != 0) {
    const std::uint32_t link = address.scope_id;
    AddAttribute(r, RTA_OIF, &link, sizeof link);
  }
  const nlmsghdr* route = netlink.Ask(r, error);
  if (route == nullptr || route->nlmsg_type != RTM_NEWROUTE || route->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
    return LinkReach::kCannotTell;  // no route: a datagram to it fails at once, and costs nothing
  const auto* found = static_cast<const rtmsg*>(NLMSG_DATA(route));
  if (found->rtm_type == RTN_LOCAL) return LinkReach::kKnown;  // this machine
  if (found->rtm_type != RTN_UNICAST) return LinkReach::kCannotTell;
  if (FindAttribute(route, sizeof(rtmsg), RTA_GATEWAY) || FindAttribute(route, sizeof(rtmsg), RTA_VIA))
    return LinkReach::kKnown;  // the router is the neighbour
  const rtattr* out = FindAttribute(route, sizeof(rtmsg), RTA_OIF);
  if (out == nullptr || RTA_PAYLOAD(out) < sizeof(std::uint32_t)) return LinkReach::kCannotTell;
  std::uint32_t link_index = 0;
  std::memcpy(&link_index, RTA_DATA(out), sizeof link_index);

  // The link: one without link-layer look-ups keeps no neighbour entries.
  Begin(r, RTM_GETLINK, sizeof(ifinfomsg));
  r.fixed.link.ifi_family = AF_UNSPEC;
  r.fixed.link.ifi_index = static_cast<int>(link_index);
  const nlmsghdr* link = netlink.Ask(r, error);
  if (link == nullptr || link->nlmsg_type != RTM_NEWLINK || link->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
    return LinkReach::kCannotTell;
  const unsigned flags = static_cast<const ifinfomsg*>(NLMSG_DATA(link))->ifi_flags;
  if (flags & (IFF_NOARP | IFF_LOOPBACK | IFF_POINTOPOINT)) return LinkReach::kKnown;

  // The neighbour entry of the address on that link.
  Begin(r, RTM_GETNEIGH, sizeof(ndmsg));
  r.fixed.neighbour.ndm_family = family;
  r.fixed.neighbour.ndm_ifindex = static_cast<int>(link_index);
  AddAttribute(r, NDA_DST, bytes, length);
  const nlmsghdr* neighbour = netlink.Ask(r, error);
  if (neighbour == nullptr) return error == ENOENT ? LinkReach::kUnknown : LinkReach::kCannotTell;
  if (neighbour->nlmsg_type != RTM_NEWNEIGH || neighbour->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg)))
    return LinkReach::kCannotTell;
  const auto state = static_cast<const ndmsg*>(NLMSG_DATA(neighbour))->ndm_state;
  // Incomplete (asked, no answer yet), failed, or an entry with no state.
  constexpr unsigned kUsable = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_NOARP | NUD_PERMANENT;
  return (state & kUsable) != 0 ? LinkReach::kKnown : LinkReach::kUnknown;
}

std::vector<std::array<std::uint8_t, 16>> UnresolvedNeighbours() {
  std::vector<std::array<std::uint8_t, 16>> found;
  Netlink netlink;
  if (!netlink.Usable()) return found;
  Request r;
  Begin(r, RTM_GETNEIGH, sizeof(ndmsg));
  r.fixed.neighbour.ndm_family = AF_UNSPEC;
  const bool whole = netlink.Dump(r, [&found](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWNEIGH || m->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return;
    const auto* entry = static_cast<const ndmsg*>(NLMSG_DATA(m));
    if ((entry->ndm_state & (NUD_INCOMPLETE | NUD_FAILED)) == 0) return;
    const rtattr* at = FindAttribute(m, sizeof(ndmsg), NDA_DST);
    if (at == nullptr) return;
    std::array<std::uint8_t, 16> bytes{};
    if (entry->ndm_family == AF_INET6 && RTA_PAYLOAD(at) == 16) {
      std::memcpy(bytes.data(), RTA_DATA(at), 16);
    } else if (entry->ndm_family == AF_INET && RTA_PAYLOAD(at) == 4) {
      bytes[10] = bytes[11] = 0xff;  // the mapped form remotes have
      std::memcpy(bytes.data() + 12, RTA_DATA(at), 4);
    } else {
      return;
    }
    found.push_back(bytes);
  });
  if (!whole) found.clear();
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace kotu::net
