/*
 * netlink: the process's one routing-netlink socket.
 *
 * Builds requests in caller buffers, sends them so that the kernel must
 * answer every one (NLM_F_ACK), keeps the sequence numbers still unanswered,
 * and hands every received message to the callback registered for its type.
 *
 * Threading: none. The socket, the callback table and the pending list are
 * plain process-wide data; open, register, send and receive on one thread.
 * Callbacks run synchronously inside netlink_receive()/netlink_dispatch().
 *
 * Return codes: 0 / a count / a descriptor on success, negative on failure.
 */
#ifndef NETMON_NETLINK_H
#define NETMON_NETLINK_H

#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Handler of one received message; nh points into the receive buffer and is
 * valid only during the call. */
typedef void (*netlink_callback)(struct nlmsghdr *nh);

/* Called when the kernel reports that notifications were dropped (the receive
 * queue overflowed, or a datagram did not fit the receive buffer). */
typedef void (*netlink_overrun_callback)(void);

/* One parsed attribute: len is rta_len - 4, data points into the message. */
struct rt_data {
	uint16_t len;
	void *data;
};

/* One request still waiting for its acknowledgement or end of dump. */
struct netlink_request {
	int seqno;
	LIST_ENTRY(netlink_request) entries;
	uint32_t sent_ms;	/* monotonic send time, for giving up on lost answers */
};
LIST_HEAD(request_head, netlink_request);

/* Number of message types the dispatch table holds. */
#define NETLINK_CALLBACK_SLOTS 20

/* Opens NETLINK_ROUTE bound to the multicast groups; registers the built-in
 * NLMSG_ERROR and NLMSG_DONE handlers. Returns the descriptor or < 0. */
int netlink_open_socket(int groups);

/* Registers (or replaces) the handler of one message type. 0, or -1 when the
 * table is full. Type 0 cannot be registered (it marks a free slot): -1. */
int netlink_set_callback(int type, netlink_callback callback);

/* Receives kernel error reports (non-zero nlmsgerr.error) after they have
 * been acknowledged and logged. Always 0. */
int netlink_set_error_callback(netlink_callback callback);

/* Lost-notification hook (one per process, null to clear). Always 0. */
int netlink_set_overrun_callback(netlink_overrun_callback callback);

/* Fills the header: len = 16 + datalen, pid = process id; copies datalen
 * bytes of data behind the header when data is not null. Returns nlmsg_len. */
int netlink_set_nlmsg(struct nlmsghdr *nh, int type, int flags, void *data, int datalen);

/* Attribute writers: write one attribute at attr, return the aligned size the
 * caller advances by. */
int netlink_add_rtattr_u32(struct rtattr *attr, int type, uint32_t data);
int netlink_add_rtattr_u16(struct rtattr *attr, int type, uint16_t data);
int netlink_add_rtattr_u8(struct rtattr *attr, int type, uint8_t data);
/* With data null only the header is written (closing a nest whose datalen
 * bytes of content already follow the header). */
int netlink_add_rtattr_data(struct rtattr *attr, int type, const void *data, int datalen);

/* Adds NLM_F_ACK, the next sequence number and port 0, sends, and tracks the
 * request as pending. Returns the sequence number (>= 1), or -1. */
int netlink_send_message(int s, struct nlmsghdr *nh);

/* 1 while at least one sent message is unanswered, else 0. A request whose
 * answer has not come within NETLINK_ANSWER_TIMEOUT_MS (for a dump: since
 * its last message) is given up first
 * (logged): its answer was dropped with an overflowing receive queue, and
 * the overrun callback is called, since notifications went with it. */
int netlink_requests_pending(void);
/* Milliseconds until the oldest unanswered request is given up (0 when it is
 * due), or -1 when nothing is pending: a caller that waits for answers must
 * wake up by then. */
int netlink_pending_timeout_ms(void);
#define NETLINK_ANSWER_TIMEOUT_MS 1000

/* Reads one datagram and dispatches its messages. Always 0. */
int netlink_receive(int s);

/* Dispatches the messages of one received datagram held in buf (len bytes,
 * 4-byte aligned). Pure over the buffer: reads nothing outside it. This is
 * what netlink_receive() runs after recvmsg, and what tests and fuzzers feed. */
void netlink_dispatch(void *buf, size_t len);

/* Sends a dump request (NLM_F_DUMP) for RTM_GETLINK/GETADDR/GETROUTE. */
int netlink_request_dump(int s, int type);

/* Splits attrlen bytes of attributes into a zeroed table of type_max + 1
 * entries indexed by type. Types >= type_max are skipped with a warning.
 * Null only when the table cannot be allocated; the caller free()s it. */
struct rt_data *netlink_parse_rtattr(struct rtattr *attr, int type_max, int attrlen);

/* Name of a message type for logs ("RTM_NEWLINK", ..., "unknown"). */
const char *netlink_to_nlmsg_type(int type);

#ifdef __cplusplus
}
#endif

#endif /* NETMON_NETLINK_H */
