// Monitor: decodes link, address and route messages into plain values for the
// cache, sequences the start-up dumps, resyncs after lost notifications, and
// runs in the caller's loop, on a thread of its own or as one blocking call.

#include "netmon.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestlog.h"
#include "attr_types.h"
#include "netlink.h"

#define NETMON_LOG(level, ...) KESTLOG_GUARDED(LCE_NETWORK, level, 0, __VA_ARGS__)

namespace {

// Attribute bounds of the three message kinds and the two link-info nests.
constexpr int link_attr_max = netmon_attr::link_max;
constexpr int addr_attr_max = netmon_attr::addr_max;
constexpr int route_attr_max = netmon_attr::route_max;
constexpr int linkinfo_attr_max = netmon_attr::linkinfo_max;
constexpr int vlan_attr_max = netmon_attr::vlan_max;

// Real VLAN ids fit in 12 bits, so 65535 cannot collide with one and can stand for "not a VLAN".
constexpr int vlan_id_none = 65535;

// The kernel charges queued notifications against this; a burst of a few
// thousand changes must fit while the reader is busy elsewhere. The kernel
// caps it at net.core.rmem_max unless we may force it.
constexpr int receive_queue_bytes = 4 * 1024 * 1024;

// Room for one event with the longest file name (255 bytes) and its terminating zero; read() on an
// inotify descriptor fails if the next event does not fit.
constexpr size_t inotify_buffer_size = sizeof(struct inotify_event) + 255 + 1;

// Handed to the monitor thread by pointer, so the instance must outlive the thread; fd_info below
// has static storage for that reason.
struct fd_info_s {
	int netlink_fd;
	int inotify_fd;
};

// A null callback is allowed: the handlers test for it and drop the message or event instead of
// reporting it.
link_status_callback link_status_change;
addr_status_callback addr_status_change;
route_status_callback route_status_change;
resolv_change_callback resolv_status_change;
resync_status_callback resync_status_change;

int started;
fd_info_s fd_info{-1, -1};
// Owns the text that resolv_dirname and resolv_filename point into, so both change together in
// split_resolv_path().
char *resolv_path_copy;
const char *resolv_dirname;
const char *resolv_filename;
const char *resolv_path_setting = "/data/etc/resolv.conf";
char *resolv_path_owned;
// Watch on the resolver file itself, separate from the one on its directory; -1 while the file is
// not being watched.
int file_watch = -1;
char *inotify_buffer;
int poll_rounds;

// Dump sequencing. The start-up flags only move forward; the resync state
// machine runs after them whenever notifications were lost.
bool addr_requested;
bool rt_requested;
// Names the dump whose answers are being received; resync_step() moves on once that dump has
// finished.
enum class resync_phase { idle, links, addresses, routes };
resync_phase resync = resync_phase::idle;
// Set when everything must be read again, whereas route_resync_wanted asks for the routes alone.
// Both are requests: they may be raised in the middle of a resync and are served when the state
// machine is idle again.
bool resync_wanted;
bool route_resync_wanted;
bool resync_routes_only;	// the running resync re-reads the routes alone
// Sticky across the dumps of one resync: an interruption while reading links still spoils the
// result that is judged after the routes.
bool dump_interrupted;
netmon_stats stats;

struct free_deleter {
	void operator()(void *p) const noexcept { free(p); }
};
using attr_table = std::unique_ptr<rt_data, free_deleter>;

template <typename T>
bool read_body(const struct nlmsghdr *nh, T &body)
{
	// The length in the header counts the header too: for the 16-byte ifinfomsg the message must
	// be at least 16 + 16 = 32 bytes long.
	if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(T)))
		return false;
	memcpy(&body, NLMSG_DATA(nh), sizeof(T));
	return true;
}

// Attributes start behind the aligned body. For a 52-byte route message, 16 bytes of header and 12
// of rtmsg leave 24 bytes of attributes. A message that ends early gives a negative length, which
// is passed on as 0. The caller owns the table, indexed by attribute type, and must check it for
// null.
attr_table parse_behind(struct nlmsghdr *nh, size_t body_size, int type_max)
{
	auto *attrs = reinterpret_cast<struct rtattr *>(static_cast<uint8_t *>(NLMSG_DATA(nh)) + NLMSG_ALIGN(body_size));
	const int len = static_cast<int>(nh->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(NLMSG_ALIGN(body_size)));
	return attr_table(netlink_parse_rtattr(attrs, type_max, len > 0 ? len : 0));
}

// Text attributes are copied with a bound so that a payload without its
// terminating zero never makes a reader run past the datagram.
template <size_t N>
const char *bounded_text(const rt_data &a, char (&out)[N])
{
	if (a.data == nullptr)
		return nullptr;
	// With a 16-byte buffer at most 15 bytes are copied, which leaves room for the zero. An absent
	// attribute gives null and an empty one gives "", so callers can tell them apart.
	const size_t n = a.len < N - 1 ? a.len : N - 1;
	memcpy(out, a.data, n);
	out[n] = '\0';
	return out;
}

size_t address_size(int family)
{
	// Size 0 marks a family without a known address size; address_attr() then reports the address
	// as absent.
	return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

// An address attribute shorter than its family's size counts as absent.
template <typename T>
T *address_attr(const rt_data &a, int family)
{
	const size_t need = address_size(family);
	if (a.data == nullptr || need == 0 || a.len < need)
		return nullptr;
	// Points at the attribute's own payload, not at a copy, so the result is good only as long as
	// the message being handled.
	return static_cast<T *>(a.data);
}

// On failure out keeps its old value, so a caller can preset a default, as handle_route() does
// with metric 0.
bool read_u32(const rt_data &a, uint32_t &out)
{
	if (a.data == nullptr || a.len < sizeof out)
		return false;
	memcpy(&out, a.data, sizeof out);
	return true;
}

void note_dump_flags(const struct nlmsghdr *nh)
{
	// The kernel marks dump messages when the table changed while it was
	// being walked; such a dump may have skipped entries.
	if ((nh->nlmsg_flags & NLM_F_DUMP_INTR) != 0)
		dump_interrupted = true;
}

// Works through two nests: the link info gives the kind and a data block, and the data block gives
// the id. The numbering inside the data block depends on the kind, so the kind has to be checked
// before that block is parsed. Whatever is missing or too short on the way yields vlan_id_none.
int vlan_id_of(const rt_data &linkinfo)
{
	if (linkinfo.data == nullptr)
		return vlan_id_none;
	attr_table info(netlink_parse_rtattr(static_cast<struct rtattr *>(linkinfo.data), linkinfo_attr_max, linkinfo.len));
	if (!info)
		return vlan_id_none;
	const rt_data &kind = info.get()[IFLA_INFO_KIND];
	// Accepts "vlan" with or without a terminating zero. A longer name such as "vlanx" fails on
	// its fifth byte, which is read only when the length says it exists.
	const bool is_vlan = kind.data != nullptr && kind.len >= 4 && memcmp(kind.data, "vlan", 4) == 0 &&
			     (kind.len == 4 || static_cast<const char *>(kind.data)[4] == '\0');
	const rt_data &data = info.get()[IFLA_INFO_DATA];
	if (!is_vlan || data.data == nullptr)
		return vlan_id_none;
	attr_table vlan(netlink_parse_rtattr(static_cast<struct rtattr *>(data.data), vlan_attr_max, data.len));
	if (!vlan)
		return vlan_id_none;
	const rt_data &id = vlan.get()[IFLA_VLAN_ID];
	if (id.data == nullptr || id.len < sizeof(uint16_t))
		return vlan_id_none;
	uint16_t v;
	memcpy(&v, id.data, sizeof v);
	return v;
}

// Dump answers carry NLM_F_MULTI; notifications do not.
bool is_notification(const struct nlmsghdr *nh) { return (nh->nlmsg_flags & NLM_F_MULTI) == 0; }

// The kernel flushed routes without telling: re-read them (see netmon.h).
void routes_may_be_flushed() { route_resync_wanted = true; }

void handle_link(struct nlmsghdr *nh)
{
	// Done before the callback test so that an interrupted dump is noticed even when nobody wants
	// links.
	note_dump_flags(nh);
	if (link_status_change == nullptr)
		return;
	struct ifinfomsg ifi;
	if (!read_body(nh, ifi)) {
		NETMON_LOG(KESTLOG_LEVEL_WARNING, "[%d] %s (%d):short link message, %u bytes", getpid(), __func__,
			   __LINE__, nh->nlmsg_len);
		return;
	}
	// Dump answers are left out because a dump that lists an interface as down reports its state,
	// not a change, and must not cause another route dump.
	if (is_notification(nh) && (nh->nlmsg_type == RTM_DELLINK || (ifi.ifi_flags & IFF_UP) == 0))
		routes_may_be_flushed();
	attr_table tb = parse_behind(nh, sizeof ifi, link_attr_max);
	if (!tb)
		return;
	const rt_data *t = tb.get();
	char name[IFNAMSIZ];
	char alias[256];
	const char *name_p = bounded_text(t[IFLA_IFNAME], name);
	const char *alias_p = bounded_text(t[IFLA_IFALIAS], alias);
	// Interfaces with a hardware address shorter than 6 bytes, or with none, are reported with a
	// null pointer.
	auto *hw = t[IFLA_ADDRESS].len >= 6 ? static_cast<uint8_t *>(t[IFLA_ADDRESS].data) : nullptr;
	// The name and alias live in this stack frame, so a callback that wants to keep them must copy
	// them. A missing name is passed as "", a missing alias as null.
	link_status_change(nh->nlmsg_type == RTM_NEWLINK ? 1 : 0, ifi.ifi_index, name_p != nullptr ? name_p : "",
			   alias_p, ifi.ifi_type, hw, (ifi.ifi_flags & IFF_RUNNING) != 0 ? 1 : 0,
			   vlan_id_of(t[IFLA_LINKINFO]), (ifi.ifi_flags & IFF_MULTICAST) != 0 ? 1 : 0);
}

void handle_addr(struct nlmsghdr *nh)
{
	note_dump_flags(nh);
	if (addr_status_change == nullptr)
		return;
	struct ifaddrmsg ifa;
	if (!read_body(nh, ifa)) {
		NETMON_LOG(KESTLOG_LEVEL_WARNING, "[%d] %s (%d):short address message, %u bytes", getpid(), __func__,
			   __LINE__, nh->nlmsg_len);
		return;
	}
	// Unlike link changes, address changes matter here only when an IPv4 address is removed.
	if (is_notification(nh) && nh->nlmsg_type == RTM_DELADDR && ifa.ifa_family == AF_INET)
		routes_may_be_flushed();
	attr_table tb = parse_behind(nh, sizeof ifa, addr_attr_max);
	if (!tb) {
		NETMON_LOG(KESTLOG_LEVEL_ERROR, "Out of memory.\n");
		return;
	}
	const rt_data *t = tb.get();
	// On point-to-point links IFA_ADDRESS is the peer and IFA_LOCAL the interface's own address,
	// so IFA_LOCAL is preferred. IPv6 addresses usually carry IFA_ADDRESS alone, hence the
	// fallback.
	auto *address = address_attr<unsigned char>(t[IFA_LOCAL], ifa.ifa_family);
	if (address == nullptr)
		address = address_attr<unsigned char>(t[IFA_ADDRESS], ifa.ifa_family);
	char label[IFNAMSIZ];
	addr_status_change(nh->nlmsg_type == RTM_NEWADDR ? 1 : 0, static_cast<int>(ifa.ifa_index), ifa.ifa_family,
			   ifa.ifa_scope, ifa.ifa_flags, address, ifa.ifa_prefixlen,
			   const_cast<char *>(bounded_text(t[IFA_LABEL], label)));
}

void handle_route(struct nlmsghdr *nh)
{
	note_dump_flags(nh);
	if (route_status_change == nullptr)
		return;
	struct rtmsg rtm;
	if (!read_body(nh, rtm)) {
		NETMON_LOG(KESTLOG_LEVEL_WARNING, "[%d] %s (%d):short route message, %u bytes", getpid(), __func__,
			   __LINE__, nh->nlmsg_len);
		return;
	}
	attr_table tb = parse_behind(nh, sizeof rtm, route_attr_max);
	if (!tb)
		return;
	const rt_data *t = tb.get();
	uint32_t metric = 0;
	uint32_t oif = 0;
	read_u32(t[RTA_PRIORITY], metric);
	// Index -1 tells the callback that the route names no single output interface, as with
	// multipath routes.
	const int oif_index = read_u32(t[RTA_OIF], oif) ? static_cast<int>(oif) : -1;
	// A default route arrives with a null destination and prefix length 0; a route without a
	// gateway has a null gateway.
	route_status_change(nh->nlmsg_type == RTM_NEWROUTE ? 1 : 0, rtm.rtm_family, rtm.rtm_table,
			    address_attr<char>(t[RTA_GATEWAY], rtm.rtm_family),
			    address_attr<char>(t[RTA_DST], rtm.rtm_family), rtm.rtm_dst_len,
			    static_cast<int>(metric), oif_index, rtm.rtm_protocol);
}

// The overrun callback takes no arguments, so the descriptor reaches handle_overrun() through this
// variable.
int reading_fd = -1;	// the socket netmon_read_netlink() is reading

// The queue was too small for what arrived: give it the generous size again
// (whoever shrank it) so that the resync's own dumps and the next burst fit.
void restore_receive_queue(int fd)
{
	// A queue set to 1 MiB reads back as 2 MiB, which is below the 4 MiB limit, and is enlarged.
	// One set to 2 MiB reads back as 4 MiB and is left alone.
	int size = 0;
	socklen_t len = sizeof size;
	// The kernel reports twice what was set (its bookkeeping overhead).
	if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0 || size >= receive_queue_bytes)
		return;
	const int wanted = receive_queue_bytes;
	// Exceeding the system limit needs CAP_NET_ADMIN; without it the plain option sets as much as
	// the limit allows.
	if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) < 0)
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
}

// Records the loss but sends nothing, because it runs while a datagram is being received and a
// dump may still be in progress. An overrun during a resync leaves resync_wanted set, so another
// full one follows directly after it.
void handle_overrun()
{
	++stats.overruns;
	resync_wanted = true;
	restore_receive_queue(reading_fd);
}

// Must be called with no request pending; otherwise an older request would make a failed send look
// successful.
bool send_dump(int fd, int type)
{
	netmon_request_dump(fd, type);
	// netmon_request_dump has no result; a failed send leaves nothing pending.
	return netlink_requests_pending() != 0;
}

// Called when no request is pending, so being in a phase other than idle means that phase's dump
// has ended. Sending the next dump ends the call; "continue" goes back to idle at once, so that a
// waiting resync starts without needing another datagram. A BEGIN callback is closed by a COMMIT
// or an ABANDON before the next BEGIN.
void resync_step(int fd)
{
	for (;;) {
		int next_dump = 0;
		switch (resync) {
		case resync_phase::idle:
			// A full resync takes precedence, as it reads the routes anyway.
			if (!resync_wanted && route_resync_wanted) {
				NETMON_LOG(KESTLOG_LEVEL_DEBUG, "[%d] %s (%d):routes may have been flushed, re-reading them",
					   getpid(), __func__, __LINE__);
				dump_interrupted = false;
				resync_routes_only = true;
				if (resync_status_change != nullptr)
					resync_status_change(NETMON_RESYNC_ROUTES_BEGIN);
				resync = resync_phase::routes;
				// Cleared before the dump is sent, so that a flush reported while it runs sets the
				// flag again and leads to one more pass.
				route_resync_wanted = false;
				next_dump = RTM_GETROUTE;
				break;
			}
			if (!resync_wanted)
				return;
			resync_routes_only = false;
			NETMON_LOG(KESTLOG_LEVEL_WARNING,
				   "[%d] %s (%d):notifications were lost, re-reading links, addresses and routes",
				   getpid(), __func__, __LINE__);
			// Cleared at the start, not at the end, so that an overrun during this resync is not
			// forgotten.
			resync_wanted = false;
			dump_interrupted = false;
			++stats.resyncs_started;
			if (resync_status_change != nullptr)
				resync_status_change(NETMON_RESYNC_BEGIN);
			resync = resync_phase::links;
			next_dump = RTM_GETLINK;
			break;
		case resync_phase::links:
			resync = resync_phase::addresses;
			next_dump = RTM_GETADDR;
			break;
		case resync_phase::addresses:
			resync = resync_phase::routes;
			// This route dump covers every flush reported so far; one
			// reported while it runs asks for one more.
			route_resync_wanted = false;
			next_dump = RTM_GETROUTE;
			break;
		case resync_phase::routes:
			resync = resync_phase::idle;
			if (resync_routes_only) {
				resync_routes_only = false;
				// The answer may lack live routes, so it is not committed. The request is raised
				// again and the loop starts a new route dump straight away.
				if (dump_interrupted) {
					route_resync_wanted = true;
					if (resync_status_change != nullptr)
						resync_status_change(NETMON_RESYNC_ABANDON);
					continue;
				}
				++stats.route_resyncs;
				if (resync_status_change != nullptr)
					resync_status_change(NETMON_RESYNC_ROUTES_COMMIT);
				continue;
			}
			// Sweeping after a dump that skipped entries would remove live
			// ones; read everything again instead.
			if (dump_interrupted) {
				++stats.resyncs_abandoned;
				resync_wanted = true;
				if (resync_status_change != nullptr)
					resync_status_change(NETMON_RESYNC_ABANDON);
				continue;
			}
			++stats.resyncs_done;
			if (resync_status_change != nullptr)
				resync_status_change(NETMON_RESYNC_COMMIT);
			continue;
		}
		if (send_dump(fd, next_dump))
			return;
		// Not sent (logged by the layer): give this resync up and start a
		// new one after the next datagram rather than spinning here.
		resync = resync_phase::idle;
		// Starting the resync cleared its request, so the matching flag is raised again; otherwise
		// the retry would be lost.
		if (resync_routes_only)
			route_resync_wanted = true;
		else
			resync_wanted = true;
		resync_routes_only = false;
		++stats.resyncs_abandoned;
		if (resync_status_change != nullptr)
			resync_status_change(NETMON_RESYNC_ABANDON);
		return;
	}
}

// Cuts the copy in two at the last slash: "/data/etc/resolv.conf" becomes "/data/etc" and
// "resolv.conf". A path without a slash is refused, since there would be no directory to watch.
bool split_resolv_path()
{
	free(resolv_path_copy);
	resolv_path_copy = strdup(resolv_path_setting);
	if (resolv_path_copy == nullptr)
		return false;
	char *slash = strrchr(resolv_path_copy, '/');
	if (slash == nullptr) {
		NETMON_LOG(KESTLOG_LEVEL_ERROR, "%s: no dir separator in %s", "init_inotify", resolv_path_setting);
		return false;
	}
	*slash = '\0';
	resolv_dirname = resolv_path_copy;
	resolv_filename = slash + 1;
	return true;
}

int init_inotify()
{
	if (!split_resolv_path())
		return -1;
	const int fd = inotify_init();
	if (fd < 0) {
		const int e = errno;
		NETMON_LOG(KESTLOG_LEVEL_ERROR, "%s: inotify_init: %s(%d)", __func__, strerror(e), e);
		return -1;
	}
	// The directory watch notices the file being created or deleted, which a watch on the file
	// cannot do, as that one is tied to the existing inode.
	if (inotify_add_watch(fd, resolv_dirname, IN_CREATE | IN_DELETE) < 0) {
		const int e = errno;
		NETMON_LOG(KESTLOG_LEVEL_ERROR, "%s: inotify_add_watch: %s(%d)", __func__, strerror(e), e);
		close(fd);
		return -1;
	}
	file_watch = inotify_add_watch(fd, resolv_path_setting, IN_MODIFY);
	// Not fatal: the file may not exist yet, and read_inotify() adds the watch when the directory
	// reports its creation.
	if (file_watch < 0) {
		const int e = errno;
		NETMON_LOG(KESTLOG_LEVEL_WARNING, "%s: inotify_add_watch: %s(%d)", __func__, strerror(e), e);
	}
	// read_inotify() reads until EAGAIN; on a blocking descriptor it would hang there and stall
	// the monitor loop.
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	NETMON_LOG(KESTLOG_LEVEL_DEBUG, "%s: Init done", __func__);
	return fd;
}

void read_inotify(int fd)
{
	if (inotify_buffer == nullptr) {
		inotify_buffer = static_cast<char *>(malloc(inotify_buffer_size));
		if (inotify_buffer == nullptr) {
			const int e = errno;
			NETMON_LOG(KESTLOG_LEVEL_WARNING, "%s: error in malloc %s(%d)", __func__, strerror(e), e);
			fputs("Out of memory.\n", stderr);
			return;
		}
	}
	for (;;) {
		memset(inotify_buffer, 0, inotify_buffer_size);
		const ssize_t n = read(fd, inotify_buffer, inotify_buffer_size);
		if (n < 0) {
			const int e = errno;
			if (e == EAGAIN || e == EWOULDBLOCK)
				return;
			NETMON_LOG(KESTLOG_LEVEL_WARNING, "%s: error in read %s(%d)", __func__, strerror(e), e);
			if (e == EINTR)
				continue;
			return;	// retried on the next readiness rather than spinning
		}
		size_t off = 0;
		// One read can return several events. Each is a header plus ev.len bytes of padded name,
		// so with 16-byte headers and ev.len 16 the next one starts 32 bytes further on.
		while (off + sizeof(struct inotify_event) <= static_cast<size_t>(n)) {
			struct inotify_event ev;
			memcpy(&ev, inotify_buffer + off, sizeof ev);
			const char *name = ev.len > 0 ? inotify_buffer + off + sizeof ev : "";
			NETMON_LOG(KESTLOG_LEVEL_DEBUG, "%s: name: %s mask:%s%s%s", __func__, name,
				   (ev.mask & IN_CREATE) ? " IN_CREATE" : "", (ev.mask & IN_DELETE) ? " IN_DELETE" : "",
				   (ev.mask & IN_MODIFY) ? " IN_MODIFY" : "");
			// The name comes from the directory watch. The old file watch belongs to the former
			// inode, so it is dropped on creation and deletion alike, and a new one is set only
			// for a newly created file.
			if (ev.len > 0 && strcmp(name, resolv_filename) == 0) {
				if (file_watch >= 0) {
					inotify_rm_watch(fd, file_watch);
					file_watch = -1;
				}
				if ((ev.mask & IN_CREATE) && !(ev.mask & IN_ISDIR)) {
					file_watch = inotify_add_watch(fd, resolv_path_setting, IN_MODIFY);
					if (file_watch < 0) {
						const int e = errno;
						NETMON_LOG(KESTLOG_LEVEL_WARNING, "%s: inotify_add_watch: %s(%d)",
							   __func__, strerror(e), e);
					}
				}
			}
			// Events without a name include those from the file's own watch, such as a
			// modification or the notice that the watch was removed. Comparing the whole mask with
			// IN_CREATE leaves out a directory called resolv.switch, whose event also has IN_ISDIR
			// set.
			if (name[0] == '\0' || (strcmp(name, "resolv.switch") == 0 && ev.mask == IN_CREATE)) {
				NETMON_LOG(KESTLOG_LEVEL_DEBUG, "resolv_status_change=%p",
					   reinterpret_cast<void *>(resolv_status_change));
				if (resolv_status_change != nullptr)
					resolv_status_change();
			}
			off += sizeof ev + ev.len;
		}
	}
}

} // namespace

extern "C" {

// Opens nothing; it stores the callbacks and registers the handlers. Call it before the thread
// starts, because the thread reads these pointers without a lock. New and deleted objects share a
// handler, which tells them apart by message type.
int netmon_init(link_status_callback link_cb, addr_status_callback addr_cb, route_status_callback route_cb,
		resolv_change_callback resolv_cb)
{
	link_status_change = link_cb;
	addr_status_change = addr_cb;
	route_status_change = route_cb;
	resolv_status_change = resolv_cb;
	netlink_set_callback(RTM_NEWADDR, handle_addr);
	netlink_set_callback(RTM_DELADDR, handle_addr);
	netlink_set_callback(RTM_NEWLINK, handle_link);
	netlink_set_callback(RTM_DELLINK, handle_link);
	netlink_set_callback(RTM_NEWROUTE, handle_route);
	netlink_set_callback(RTM_DELROUTE, handle_route);
	netlink_set_overrun_callback(handle_overrun);
	return 0;
}

int netmon_set_resync_callback(resync_status_callback cb)
{
	resync_status_change = cb;
	return 0;
}

// Returns a non-blocking socket that the caller owns, or -1. Joining the groups before a dump is
// requested means that changes made during the dump arrive as notifications.
int netmon_init_netlink(void)
{
	const int fd = netlink_open_socket(NETMON_GROUPS);
	if (fd < 0) {
		const int e = errno;
		NETMON_LOG(KESTLOG_LEVEL_ERROR, "Could not open socket: %s(%d)", strerror(e), e);
		return -1;
	}
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	const int size = receive_queue_bytes;
	if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
	// Lost notifications must be reported (ENOBUFS), never hidden.
	netlink_set_overrun_callback(handle_overrun);
	NETMON_LOG(KESTLOG_LEVEL_DEBUG, "%s: Init done", __func__);
	return fd;
}

// Requests the links alone; addresses and routes follow from netmon_advance(), so the caller must
// keep reading for the state to become complete.
void netmon_request_state(int fd)
{
	netmon_request_dump(fd, RTM_GETLINK);
}

void netmon_request_dump(int fd, int type)
{
	NETMON_LOG(KESTLOG_LEVEL_EDEBUG, "%s %s", __func__, netlink_to_nlmsg_type(type));
	netlink_request_dump(fd, type);
}

// Takes at most one step per call, and none while a request is pending, since a netlink socket
// runs one dump at a time. The first call after the link dump asks for addresses, the next idle
// one for routes, and later ones drive the resync.
void netmon_advance(int fd)
{
	if (!addr_requested && netlink_requests_pending() == 0) {
		netmon_request_dump(fd, RTM_GETADDR);
		addr_requested = true;
	} else if (!rt_requested && netlink_requests_pending() == 0) {
		netmon_request_dump(fd, RTM_GETROUTE);
		rt_requested = true;
	} else if (rt_requested && netlink_requests_pending() == 0) {
		// An interrupted start-up dump is as good as lost notifications.
		if (dump_interrupted && resync == resync_phase::idle) {
			dump_interrupted = false;
			resync_wanted = true;
		}
		resync_step(fd);
	}
}

void netmon_read_netlink(int fd)
{
	// Set before receiving, because handle_overrun() is called from within netlink_receive().
	reading_fd = fd;
	netlink_receive(fd);
	netmon_advance(fd);
}

// Copies first, so a failed allocation keeps the old path. Call it before netmon_start_thread(),
// which splits the path into the directory and file name to watch. The path must not be null.
int netmon_set_resolv_path(const char *path)
{
	char *copy = strdup(path);
	if (copy == nullptr)
		return -1;
	free(resolv_path_owned);
	resolv_path_owned = copy;
	resolv_path_setting = resolv_path_owned;
	return 0;
}

void *netmon_main(void *args)
{
	auto *fds = static_cast<fd_info_s *>(args);
	prctl(PR_SET_NAME, "NETMON_MAIN", 0, 0, 0);
	netmon_request_state(fds->netlink_fd);
	NETMON_LOG(KESTLOG_LEVEL_DEBUG, "[%d] %s: entering monitoring loop", getpid(), __func__);
	for (;;) {
		struct pollfd pfd[2] = {{fds->netlink_fd, POLLIN, 0}, {fds->inotify_fd, POLLIN, 0}};
		if (poll(pfd, 2, -1) < 0) {
			const int e = errno;
			NETMON_LOG(KESTLOG_LEVEL_WARNING, "%s: Error in poll %s(%d)", __func__, strerror(e), e);
			continue;
		}
		// Tests for more than POLLIN: a lost notification can show up as POLLERR, and reading the
		// socket is what fetches and clears that error.
		if (pfd[0].revents != 0)
			netmon_read_netlink(fds->netlink_fd);
		if (pfd[1].revents != 0)
			read_inotify(fds->inotify_fd);
	}
	return nullptr;
}

// Returns 0 on success or if the thread already runs, -1 if a descriptor could not be set up, and
// otherwise the error number from pthread_create().
int netmon_start_thread(void)
{
	if (started)
		return 0;
	fd_info.netlink_fd = netmon_init_netlink();
	fd_info.inotify_fd = init_inotify();
	if (fd_info.netlink_fd < 0 || fd_info.inotify_fd == -1) {
		NETMON_LOG(KESTLOG_LEVEL_ERROR, "%s: error initializing", __func__);
		return -1;
	}
	pthread_t thread;
	const int rc = pthread_create(&thread, nullptr, netmon_main, &fd_info);
	if (rc != 0) {
		NETMON_LOG(KESTLOG_LEVEL_ERROR, "%s: error in pthread_create: %s(%d)", __func__, strerror(rc), rc);
		return rc;
	}
	started = 1;
	const int drc = pthread_detach(thread);
	if (drc != 0)
		NETMON_LOG(KESTLOG_LEVEL_WARNING, "%s: error in pthread_detach: %s(%d)", __func__, strerror(drc), drc);
	// The caller is held for a second. The resolver callback then runs once on the caller's
	// thread, because inotify reports changes and not the initial state; later calls come from the
	// monitor thread.
	sleep(1);
	if (resolv_status_change != nullptr)
		resolv_status_change();
	return 0;
}

// The timeout, in milliseconds, limits the silence between messages and not the whole call: with
// 1000 it returns after the first quiet second. The resolver file is not watched here, and nothing
// happens while the monitor thread runs.
void netmon_poll(int timeout)
{
	if (started)
		return;
	const int fd = netmon_init_netlink();
	if (fd < 0)
		return;
	// Between two calls nobody listened: whatever changed meanwhile is lost
	// to the cache, so later rounds reconcile as after an overrun.
	if (poll_rounds++ > 0)
		resync_wanted = true;
	// In the first call the start-up flags lead from links to addresses and routes. In later calls
	// those flags are already set, so the end of this link dump leads into the full resync
	// requested above.
	netmon_request_state(fd);
	for (;;) {
		struct pollfd pfd = {fd, POLLIN, 0};
		if (poll(&pfd, 1, timeout) <= 0)
			break;
		netmon_read_netlink(fd);
	}
	close(fd);
}

void netmon_get_stats(struct netmon_stats *out)
{
	*out = stats;
}

} // extern "C"
