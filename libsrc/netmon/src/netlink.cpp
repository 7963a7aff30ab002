// Routing-netlink message layer: one socket per process, requests tracked
// until the kernel answers, received messages dispatched by type.

#include "netlink.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "attr_types.h"
#include "kestlog.h"

#define NL_LOG(level, ...) KESTLOG_GUARDED(LCE_NETWORK, level, 0, __VA_ARGS__)

namespace {

struct callback_entry {
	int type;	// 0 marks a free entry
	netlink_callback callback;
};

int my_pid;
int sequence;
request_head requests = LIST_HEAD_INITIALIZER(requests);
std::array<callback_entry, NETLINK_CALLBACK_SLOTS> callbacks{};
netlink_callback error_callback;
netlink_overrun_callback overrun_callback;

// The kernel sizes dump datagrams after the largest buffer a reader has
// offered, up to 32 KiB; offering that much cuts the number of system calls
// of a large dump by eight compared with one page.
constexpr size_t receive_buffer_size = 32768;

constexpr size_t nlmsg_header_size = sizeof(struct nlmsghdr);
constexpr size_t rtattr_header_size = sizeof(struct rtattr);

static_assert(nlmsg_header_size == 16, "nlmsghdr is 16 bytes on the wire");
static_assert(rtattr_header_size == 4, "rtattr header is 4 bytes on the wire");

constexpr size_t align4(size_t n) { return (n + 3u) & ~size_t{3}; }

// Names for the extended-debug output, from the kernel headers' constants;
// a type the headers know but this list does not is shown as "unknown".
struct type_name {
	int type;
	std::string_view name;
};
#define NAMED(t) type_name{t, #t}
constexpr type_name known_ifla[] = {
	NAMED(IFLA_UNSPEC), NAMED(IFLA_ADDRESS), NAMED(IFLA_BROADCAST), NAMED(IFLA_IFNAME), NAMED(IFLA_MTU),
	NAMED(IFLA_LINK), NAMED(IFLA_QDISC), NAMED(IFLA_STATS), NAMED(IFLA_COST), NAMED(IFLA_PRIORITY),
	NAMED(IFLA_MASTER), NAMED(IFLA_WIRELESS), NAMED(IFLA_PROTINFO), NAMED(IFLA_TXQLEN), NAMED(IFLA_MAP),
	NAMED(IFLA_WEIGHT), NAMED(IFLA_OPERSTATE), NAMED(IFLA_LINKMODE), NAMED(IFLA_LINKINFO),
	NAMED(IFLA_NET_NS_PID), NAMED(IFLA_IFALIAS), NAMED(IFLA_NUM_VF), NAMED(IFLA_VFINFO_LIST),
	NAMED(IFLA_STATS64), NAMED(IFLA_VF_PORTS), NAMED(IFLA_PORT_SELF), NAMED(IFLA_AF_SPEC), NAMED(IFLA_GROUP),
	NAMED(IFLA_NET_NS_FD), NAMED(IFLA_EXT_MASK), NAMED(IFLA_PROMISCUITY), NAMED(IFLA_NUM_TX_QUEUES),
	NAMED(IFLA_NUM_RX_QUEUES), NAMED(IFLA_CARRIER), NAMED(IFLA_PHYS_PORT_ID), NAMED(IFLA_CARRIER_CHANGES),
	NAMED(IFLA_PHYS_SWITCH_ID), NAMED(IFLA_LINK_NETNSID), NAMED(IFLA_PHYS_PORT_NAME), NAMED(IFLA_PROTO_DOWN),
	NAMED(IFLA_GSO_MAX_SEGS), NAMED(IFLA_GSO_MAX_SIZE), NAMED(IFLA_PAD), NAMED(IFLA_XDP), NAMED(IFLA_EVENT),
	NAMED(IFLA_NEW_NETNSID), NAMED(IFLA_IF_NETNSID), NAMED(IFLA_CARRIER_UP_COUNT),
	NAMED(IFLA_CARRIER_DOWN_COUNT), NAMED(IFLA_NEW_IFINDEX), NAMED(IFLA_MIN_MTU), NAMED(IFLA_MAX_MTU),
	NAMED(IFLA_PROP_LIST), NAMED(IFLA_ALT_IFNAME), NAMED(IFLA_PERM_ADDRESS), NAMED(IFLA_PROTO_DOWN_REASON),
	NAMED(IFLA_PARENT_DEV_NAME), NAMED(IFLA_PARENT_DEV_BUS_NAME), NAMED(IFLA_GRO_MAX_SIZE),
	NAMED(IFLA_TSO_MAX_SIZE), NAMED(IFLA_TSO_MAX_SEGS),
};
constexpr type_name known_ifa[] = {
	NAMED(IFA_UNSPEC), NAMED(IFA_ADDRESS), NAMED(IFA_LOCAL), NAMED(IFA_LABEL), NAMED(IFA_BROADCAST),
	NAMED(IFA_ANYCAST), NAMED(IFA_CACHEINFO), NAMED(IFA_MULTICAST), NAMED(IFA_FLAGS), NAMED(IFA_RT_PRIORITY),
	NAMED(IFA_TARGET_NETNSID), NAMED(IFA_PROTO),
};
#undef NAMED

template <size_t N, size_t M>
constexpr std::array<std::string_view, N> name_table(const type_name (&known)[M])
{
	std::array<std::string_view, N> t{};
	for (auto &n : t)
		n = "unknown";
	for (const type_name &k : known)
		if (k.type >= 0 && static_cast<size_t>(k.type) < N)
			t[static_cast<size_t>(k.type)] = k.name;
	return t;
}

constexpr auto ifla_names = name_table<netmon_attr::link_max>(known_ifla);
constexpr auto ifa_names = name_table<netmon_attr::addr_max>(known_ifa);
constexpr std::array<std::string_view, 16> rta_names{
	"RTA_UNSPEC", "RTA_DST",     "RTA_SRC",	   "RTA_IIF",	  "RTA_OIF",	 "RTA_GATEWAY",
	"RTA_PRIORITY", "RTA_PREFSRC", "RTA_METRICS", "RTA_MULTIPATH", "RTA_PROTOINFO", "RTA_FLOW",
	"RTA_CACHEINFO", "unknown",	   "unknown",	  "RTA_TABLE",
};

// Bounds the monitor passes for link, address and route messages; only those
// get attribute names in the debug output.
constexpr int link_type_max = netmon_attr::link_max;
constexpr int addr_type_max = netmon_attr::addr_max;
constexpr int route_type_max = netmon_attr::route_max;

// Types above a bound seen so far, as (bound << 16 | type) + 1; 0 is a free
// slot. Lock-free: the monitor thread and the callers' threads parse too.
std::array<std::atomic<uint32_t>, 64> reported_unknown{};

// True the first time this bound meets this type. Once the table is full
// every further type is reported each time: it is not what kernels send.
bool first_sighting(int type_max, int type)
{
	const uint32_t key = ((static_cast<uint32_t>(type_max) & 0xffffu) << 16 | static_cast<uint32_t>(type)) + 1;
	for (auto &slot : reported_unknown) {
		uint32_t seen = slot.load(std::memory_order_relaxed);
		if (seen == 0 && slot.compare_exchange_strong(seen, key, std::memory_order_relaxed))
			return true;
		if (seen == key)
			return false;
	}
	return true;
}

template <size_t N>
const char *name_of(const std::array<std::string_view, N> &names, int type)
{
	if (type < 0 || static_cast<size_t>(type) >= N)
		return "unknown";
	return names[static_cast<size_t>(type)].data();
}

const char *attribute_name(int type_max, int type)
{
	switch (type_max) {
	case link_type_max:
		return name_of(ifla_names, type);
	case addr_type_max:
		return name_of(ifa_names, type);
	case route_type_max:
		return name_of(rta_names, type);
	default:
		return nullptr;
	}
}

void log_payload(const uint8_t *p, size_t len)
{
	char line[256];
	size_t used = 0;
	for (size_t i = 0; i < len; ++i) {
		const size_t col = i % 16;
		if (col == 0)
			used = static_cast<size_t>(snprintf(line, sizeof line, "%02X: ", static_cast<unsigned>(i)));
		used += static_cast<size_t>(snprintf(line + used, sizeof line - used, "%02X ", p[i]));
		if (col == 7)
			used += static_cast<size_t>(snprintf(line + used, sizeof line - used, " "));
		if (col == 15) {
			NL_LOG(KESTLOG_LEVEL_EDEBUG, "[%d] %s(%d): %s", my_pid, "netlink_parse_rtattr", __LINE__, line);
			used = 0;
		}
	}
	if (used > 0)
		NL_LOG(KESTLOG_LEVEL_EDEBUG, "[%d] %s(%d): %s", my_pid, "netlink_parse_rtattr", __LINE__, line);
}

uint32_t monotonic_ms()
{
	struct timespec ts {};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint32_t>(ts.tv_sec) * 1000u + static_cast<uint32_t>(ts.tv_nsec / 1000000);
}

// Age of a request in ms, wrap-safe.
int32_t age_ms(const netlink_request *r, uint32_t now) { return static_cast<int32_t>(now - r->sent_ms); }

// The kernel queues the answer to a request before sendmsg returns, so an
// answer that has not been read after a second was dropped with an
// overflowing queue: without giving it up the request would count as
// pending for the life of the process, and everything that waits for
// nothing pending (reconfiguration, the resync after the overrun) with it.
void expire_requests()
{
	if (LIST_EMPTY(&requests))
		return;
	const uint32_t now = monotonic_ms();
	bool expired = false;
	netlink_request *r = LIST_FIRST(&requests);
	while (r != nullptr) {
		netlink_request *next = LIST_NEXT(r, entries);
		if (age_ms(r, now) >= NETLINK_ANSWER_TIMEOUT_MS) {
			NL_LOG(KESTLOG_LEVEL_WARNING, "[%d]no answer to message %d, giving it up", my_pid, r->seqno);
			LIST_REMOVE(r, entries);
			free(r);
			expired = true;
		}
		r = next;
	}
	if (expired && overrun_callback != nullptr)
		overrun_callback();
}

// A dump's answer comes in many messages as the reader takes them: each one
// shows that the answer is still coming, so a long dump is not given up.
void note_progress(uint32_t seqno)
{
	if (seqno == 0 || LIST_EMPTY(&requests))
		return;
	netlink_request *r;
	LIST_FOREACH(r, &requests, entries)
	{
		if (static_cast<uint32_t>(r->seqno) == seqno) {
			r->sent_ms = monotonic_ms();
			return;
		}
	}
}

void acknowledge(uint32_t seqno)
{
	netlink_request *r = LIST_FIRST(&requests);
	while (r != nullptr) {
		netlink_request *next = LIST_NEXT(r, entries);
		if (static_cast<uint32_t>(r->seqno) == seqno) {
			LIST_REMOVE(r, entries);
			free(r);
		}
		r = next;
	}
}

void handle_error(struct nlmsghdr *nh)
{
	// A report too short to hold the failed request's header cannot name a
	// request; the kernel never sends one unless asked to cap acks.
	if (nh->nlmsg_len < nlmsg_header_size + sizeof(struct nlmsgerr)) {
		NL_LOG(KESTLOG_LEVEL_WARNING, "[%d]short error message, %u bytes", my_pid, nh->nlmsg_len);
		return;
	}
	struct nlmsgerr err;
	memcpy(&err, NLMSG_DATA(nh), sizeof err);
	acknowledge(err.msg.nlmsg_seq);
	if (err.error == 0)
		return;
	NL_LOG(KESTLOG_LEVEL_WARNING, "Error in message %d (%s): %d %s", static_cast<int>(err.msg.nlmsg_seq),
	       netlink_to_nlmsg_type(err.msg.nlmsg_type), -err.error, strerror(-err.error));
	if (error_callback != nullptr)
		error_callback(nh);
}

void handle_done(struct nlmsghdr *nh)
{
	acknowledge(nh->nlmsg_seq);
}

bool by_type(const callback_entry &a, const callback_entry &b) { return a.type < b.type; }

} // namespace

extern "C" {

int netlink_open_socket(int groups)
{
	my_pid = getpid();
	const int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
	if (s < 0) {
		const int e = errno;
		NL_LOG(KESTLOG_LEVEL_WARNING, "[%d]socket: Error %d: %s\n", my_pid, e, strerror(e));
		return s;
	}
	struct sockaddr_nl local {};
	local.nl_family = AF_NETLINK;
	local.nl_pid = 0;
	local.nl_groups = static_cast<uint32_t>(groups);
	if (bind(s, reinterpret_cast<struct sockaddr *>(&local), sizeof local) < 0) {
		const int e = errno;
		NL_LOG(KESTLOG_LEVEL_WARNING, "[%d]bind: Error %d: %s\n", my_pid, e, strerror(e));
		close(s);
		return -1;
	}
	netlink_set_callback(NLMSG_ERROR, handle_error);
	netlink_set_callback(NLMSG_DONE, handle_done);
	return s;
}

int netlink_set_callback(int type, netlink_callback callback)
{
	if (type == 0)
		return -1;
	auto slot = std::find_if(callbacks.begin(), callbacks.end(),
				 [type](const callback_entry &e) { return e.type == type; });
	if (slot == callbacks.end())
		slot = std::find_if(callbacks.begin(), callbacks.end(),
				    [](const callback_entry &e) { return e.type == 0; });
	if (slot == callbacks.end())
		return -1;
	slot->type = type;
	slot->callback = callback;
	std::sort(callbacks.begin(), callbacks.end(), by_type);
	return 0;
}

int netlink_set_error_callback(netlink_callback callback)
{
	error_callback = callback;
	return 0;
}

int netlink_set_overrun_callback(netlink_overrun_callback callback)
{
	overrun_callback = callback;
	return 0;
}

int netlink_set_nlmsg(struct nlmsghdr *nh, int type, int flags, void *data, int datalen)
{
	nh->nlmsg_flags = static_cast<uint16_t>(flags);
	nh->nlmsg_type = static_cast<uint16_t>(type);
	nh->nlmsg_len = static_cast<uint32_t>(nlmsg_header_size + static_cast<size_t>(datalen));
	nh->nlmsg_pid = static_cast<uint32_t>(my_pid != 0 ? my_pid : getpid());
	if (data != nullptr)
		memcpy(reinterpret_cast<uint8_t *>(nh) + nlmsg_header_size, data, static_cast<size_t>(datalen));
	return static_cast<int>(nh->nlmsg_len);
}

int netlink_add_rtattr_u32(struct rtattr *attr, int type, uint32_t data)
{
	return netlink_add_rtattr_data(attr, type, &data, sizeof data);
}

int netlink_add_rtattr_u16(struct rtattr *attr, int type, uint16_t data)
{
	return netlink_add_rtattr_data(attr, type, &data, sizeof data);
}

int netlink_add_rtattr_u8(struct rtattr *attr, int type, uint8_t data)
{
	return netlink_add_rtattr_data(attr, type, &data, sizeof data);
}

int netlink_add_rtattr_data(struct rtattr *attr, int type, const void *data, int datalen)
{
	attr->rta_type = static_cast<uint16_t>(type);
	attr->rta_len = static_cast<uint16_t>(datalen + static_cast<int>(rtattr_header_size));
	if (data != nullptr)
		memcpy(reinterpret_cast<uint8_t *>(attr) + rtattr_header_size, data, static_cast<size_t>(datalen));
	return static_cast<int>(align4(attr->rta_len));
}

int netlink_send_message(int s, struct nlmsghdr *nh)
{
	nh->nlmsg_pid = 0;
	nh->nlmsg_flags = static_cast<uint16_t>(nh->nlmsg_flags | NLM_F_ACK);
	nh->nlmsg_seq = static_cast<uint32_t>(++sequence);

	struct sockaddr_nl kernel {};
	kernel.nl_family = AF_NETLINK;
	struct iovec iov {};
	iov.iov_base = nh;
	iov.iov_len = nh->nlmsg_len;
	struct msghdr msg {};
	msg.msg_name = &kernel;
	msg.msg_namelen = sizeof kernel;
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	if (sendmsg(s, &msg, 0) < 0) {
		const int e = errno;
		NL_LOG(KESTLOG_LEVEL_WARNING, "[%d]sendmsg: Error %d: %s\n", my_pid, e, strerror(e));
		return -1;
	}
	const int seqno = static_cast<int>(nh->nlmsg_seq);
	auto *r = static_cast<netlink_request *>(malloc(sizeof(netlink_request)));
	if (r != nullptr) {
		r->seqno = seqno;
		r->sent_ms = monotonic_ms();
		LIST_INSERT_HEAD(&requests, r, entries);
	}
	NL_LOG(KESTLOG_LEVEL_EDEBUG, "[%d] %s(%d): nh->nlmsg_type: %d %s", my_pid, __func__, __LINE__,
	       nh->nlmsg_type, netlink_to_nlmsg_type(nh->nlmsg_type));
	return seqno;
}

int netlink_requests_pending(void)
{
	expire_requests();
	return LIST_EMPTY(&requests) ? 0 : 1;
}

int netlink_pending_timeout_ms(void)
{
	if (LIST_EMPTY(&requests))
		return -1;
	const uint32_t now = monotonic_ms();
	int32_t oldest = 0;
	const netlink_request *r;
	LIST_FOREACH(r, &requests, entries)
	{
		const int32_t a = age_ms(r, now);
		if (a > oldest)
			oldest = a;
	}
	return oldest >= NETLINK_ANSWER_TIMEOUT_MS ? 0 : NETLINK_ANSWER_TIMEOUT_MS - oldest;
}

void netlink_dispatch(void *buf, size_t len)
{
	auto *p = static_cast<uint8_t *>(buf);
	size_t remaining = len;
	while (remaining >= nlmsg_header_size) {
		auto *nh = reinterpret_cast<struct nlmsghdr *>(p);
		if (nh->nlmsg_len < nlmsg_header_size || nh->nlmsg_len > remaining)
			break;
		NL_LOG(KESTLOG_LEVEL_EDEBUG, "[%d] %s(%d): nh->nlmsg_type: %d %s", my_pid, "netlink_receive", __LINE__,
		       nh->nlmsg_type, netlink_to_nlmsg_type(nh->nlmsg_type));
		if ((nh->nlmsg_flags & NLM_F_MULTI) != 0)
			note_progress(nh->nlmsg_seq);
		const callback_entry key{nh->nlmsg_type, nullptr};
		auto hit = std::lower_bound(callbacks.begin(), callbacks.end(), key, by_type);
		if (hit != callbacks.end() && hit->type == nh->nlmsg_type && hit->type != 0 && hit->callback != nullptr)
			hit->callback(nh);
		const size_t step = std::min(align4(nh->nlmsg_len), remaining);
		p += step;
		remaining -= step;
	}
}

int netlink_receive(int s)
{
	alignas(struct nlmsghdr) uint8_t buf[receive_buffer_size];
	struct sockaddr_nl sender {};
	struct iovec iov {};
	iov.iov_base = buf;
	iov.iov_len = sizeof buf;
	struct msghdr msg {};
	msg.msg_name = &sender;
	msg.msg_namelen = sizeof sender;
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	const ssize_t n = recvmsg(s, &msg, 0);
	if (n < 0) {
		// The receive queue overflowed and the kernel dropped notifications:
		// whatever was lost cannot be recovered from the stream itself.
		if (errno == ENOBUFS) {
			NL_LOG(KESTLOG_LEVEL_WARNING, "[%d]recvmsg: notifications lost (%s)", my_pid, strerror(ENOBUFS));
			if (overrun_callback != nullptr)
				overrun_callback();
		}
		return 0;
	}
	size_t len = static_cast<size_t>(n);
	if ((msg.msg_flags & MSG_TRUNC) != 0) {
		NL_LOG(KESTLOG_LEVEL_WARNING, "[%d]recvmsg: datagram cut to %zu bytes", my_pid, len);
		if (overrun_callback != nullptr)
			overrun_callback();
	}
	netlink_dispatch(buf, std::min(len, sizeof buf));
	return 0;
}

int netlink_request_dump(int s, int type)
{
	alignas(struct nlmsghdr) uint8_t buf[20] = {};
	auto *nh = reinterpret_cast<struct nlmsghdr *>(buf);
	auto *gen = reinterpret_cast<struct rtgenmsg *>(buf + nlmsg_header_size);
	gen->rtgen_family = AF_UNSPEC;
	netlink_set_nlmsg(nh, type, NLM_F_REQUEST | NLM_F_ACK | NLM_F_ROOT | NLM_F_MATCH, nullptr,
			  sizeof(struct rtgenmsg));
	return netlink_send_message(s, nh);
}

struct rt_data *netlink_parse_rtattr(struct rtattr *attr, int type_max, int attrlen)
{
	if (type_max < 0)
		return nullptr;
	auto *table = static_cast<rt_data *>(calloc(static_cast<size_t>(type_max) + 1, sizeof(rt_data)));
	if (table == nullptr)
		return nullptr;
	auto *p = reinterpret_cast<uint8_t *>(attr);
	size_t remaining = attrlen > 0 ? static_cast<size_t>(attrlen) : 0;
	// Asked once per block: a dump brings hundreds of thousands of attributes.
	const bool edebug = kestlog_level_is_active(&kestlog_level_mem, LCE_NETWORK, KESTLOG_LEVEL_EDEBUG);
	while (remaining >= rtattr_header_size) {
		struct rtattr a;
		memcpy(&a, p, sizeof a);
		if (a.rta_len < rtattr_header_size || a.rta_len > remaining)
			break;
		// The nested and byte-order flags are not part of the type: newer
		// kernels set the nested flag on nests such as IFLA_PROP_LIST.
		const int type = a.rta_type & NLA_TYPE_MASK;
		if (type < type_max) {
			table[type].len = static_cast<uint16_t>(a.rta_len - rtattr_header_size);
			table[type].data = p + rtattr_header_size;
			if (edebug) {
				const char *name = attribute_name(type_max, type);
				if (name != nullptr)
					kestlog_message(LCE_NETWORK, KESTLOG_LEVEL_EDEBUG, 0,
							"[%d] %s(%d): attr->rta_type: %d %s", my_pid, __func__, __LINE__,
							type, name);
				else
					kestlog_message(LCE_NETWORK, KESTLOG_LEVEL_EDEBUG, 0,
							"[%d] %s(%d): attr->rta_type: %d", my_pid, __func__, __LINE__,
							type);
				log_payload(p + rtattr_header_size, table[type].len);
			}
		} else if (first_sighting(type_max, type)) {
			NL_LOG(KESTLOG_LEVEL_WARNING, "[%d]unknown type %d, type_max=%d", my_pid, type, type_max);
		} else {
			NL_LOG(KESTLOG_LEVEL_EDEBUG, "[%d]unknown type %d, type_max=%d", my_pid, type, type_max);
		}
		const size_t step = std::min(align4(a.rta_len), remaining);
		p += step;
		remaining -= step;
	}
	if (remaining > 0)
		NL_LOG(KESTLOG_LEVEL_WARNING, "[%d]%d bytes left after decoding", my_pid, static_cast<int>(remaining));
	return table;
}

const char *netlink_to_nlmsg_type(int type)
{
	switch (type) {
	case NLMSG_ERROR: return "NLMSG_ERROR";
	case NLMSG_DONE: return "NLMSG_DONE";
	case RTM_NEWLINK: return "RTM_NEWLINK";
	case RTM_DELLINK: return "RTM_DELLINK";
	case RTM_GETLINK: return "RTM_GETLINK";
	case RTM_NEWADDR: return "RTM_NEWADDR";
	case RTM_DELADDR: return "RTM_DELADDR";
	case RTM_GETADDR: return "RTM_GETADDR";
	case RTM_NEWROUTE: return "RTM_NEWROUTE";
	case RTM_DELROUTE: return "RTM_DELROUTE";
	case RTM_GETROUTE: return "RTM_GETROUTE";
	default: return "unknown";
	}
}

} // extern "C"
