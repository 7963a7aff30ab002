// Test support: builds netlink datagrams byte by byte, so tests can feed the
// kernel's formats and what the kernel would never send.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include "netlink.h"

namespace netmon_test {

// Collects one datagram in buf_, which may hold several messages. A message stays open from msg()
// until the next msg(), trailing(), force_len(), done() or dispatch(), and its length is filled in
// at that point. Positions are kept as offsets because growing the vector may move its storage.
class nl_builder {
public:
	// Starts a message; returns *this for chaining.
	nl_builder &msg(uint16_t type, uint16_t flags = 0, uint32_t seq = 0)
	{
		close_msg();
		start_ = buf_.size();
		nlmsghdr h{};
		h.nlmsg_type = type;
		h.nlmsg_flags = flags;
		h.nlmsg_seq = seq;
		put(&h, sizeof h);
		return *this;
	}
	template <typename T>
	nl_builder &body(const T &b)
	{
		put(&b, sizeof b);
		pad();
		return *this;
	}
	nl_builder &attr(uint16_t type, const void *data, size_t len)
	{
		rtattr a{};
		a.rta_type = type;
		// Counts the 4-byte header and the payload but not the padding: a 16-bit value gives 6 and
		// takes up 8 bytes.
		a.rta_len = static_cast<uint16_t>(sizeof a + len);
		put(&a, sizeof a);
		put(data, len);
		pad();
		return *this;
	}
	// The terminating zero is part of the payload: "eth0" has 5 bytes, so rta_len is 9 and the
	// attribute takes up 12 bytes.
	nl_builder &attr_str(uint16_t type, const std::string &s) { return attr(type, s.c_str(), s.size() + 1); }
	nl_builder &attr_u32(uint16_t type, uint32_t v) { return attr(type, &v, sizeof v); }
	nl_builder &attr_u16(uint16_t type, uint16_t v) { return attr(type, &v, sizeof v); }
	nl_builder &attr_in4(uint16_t type, const char *text)
	{
		in_addr a{};
		inet_pton(AF_INET, text, &a);
		return attr(type, &a, sizeof a);
	}
	nl_builder &attr_in6(uint16_t type, const char *text)
	{
		in6_addr a{};
		inet_pton(AF_INET6, text, &a);
		return attr(type, &a, sizeof a);
	}
	nl_builder &nest_begin(uint16_t type)
	{
		// Remembers where the header starts; its rta_len stays 0 until the matching nest_end().
		nests_.push_back(buf_.size());
		rtattr a{};
		a.rta_type = type;
		put(&a, sizeof a);
		return *this;
	}
	nl_builder &nest_end()
	{
		const size_t at = nests_.back();
		nests_.pop_back();
		const uint16_t len = static_cast<uint16_t>(buf_.size() - at);
		// rta_len is the first member of rtattr, so writing at the header's offset sets it. The
		// length covers the header and the padded attributes inside. Nests close innermost first,
		// and each call needs an open one.
		memcpy(&buf_[at], &len, sizeof len);
		return *this;
	}
	// Raw bytes inside the current message (broken attributes).
	nl_builder &raw(const void *data, size_t len)
	{
		// No padding is added: whatever is appended next follows directly, aligned or not.
		put(data, len);
		return *this;
	}
	// Raw bytes behind the last message, outside any nlmsg_len.
	nl_builder &trailing(const void *data, size_t len)
	{
		close_msg();
		put(data, len);
		return *this;
	}
	// Overrides the last message's nlmsg_len once it is complete.
	nl_builder &force_len(uint32_t len)
	{
		// Closing first matters: a later close would otherwise overwrite the forced value.
		// nlmsg_len is the header's first member, so it is written at the message's start. Needs
		// at least one message in the buffer.
		close_msg();
		memcpy(&buf_[last_start_], &len, sizeof len);
		return *this;
	}
	// Gives the builder's own buffer, so a test can change bytes in place; the reference is good
	// only while the builder lives.
	std::vector<uint8_t> &done()
	{
		close_msg();
		return buf_;
	}
	// Dispatches the datagram through the netlink layer.
	void dispatch()
	{
		close_msg();
		// Aligned copy, as recvmsg would give.
		std::vector<uint32_t> aligned((buf_.size() + 3) / 4);
		// The copy is rounded up to whole words, but the real size is passed on: 33 bytes take 9
		// words and are still dispatched as 33.
		memcpy(aligned.data(), buf_.data(), buf_.size());
		netlink_dispatch(aligned.data(), buf_.size());
		buf_.clear();
		start_ = npos;
	}

	// Common messages.
	nl_builder &link(uint16_t type, int index, const std::string &name, unsigned flags,
			 const uint8_t *mac = nullptr, int vlan = -1, uint16_t msg_flags = 0, uint32_t seq = 0)
	{
		ifinfomsg ifi{};
		ifi.ifi_family = AF_UNSPEC;
		ifi.ifi_type = 1;
		ifi.ifi_index = index;
		ifi.ifi_flags = flags;
		msg(type, msg_flags, seq).body(ifi).attr_str(IFLA_IFNAME, name);
		if (mac != nullptr)
			attr(IFLA_ADDRESS, mac, 6);
		// A negative vlan means no link info at all, while 0 is sent as an id. The id sits two
		// levels deep, in IFLA_INFO_DATA inside IFLA_LINKINFO, so the inner nest is closed first.
		if (vlan >= 0) {
			nest_begin(IFLA_LINKINFO).attr_str(IFLA_INFO_KIND, "vlan");
			nest_begin(IFLA_INFO_DATA).attr_u16(IFLA_VLAN_ID, static_cast<uint16_t>(vlan)).nest_end();
			nest_end();
		}
		return *this;
	}
	nl_builder &addr(uint16_t type, int index, int family, const char *text, int prefix, int scope = 0,
			 int flags = 0, const char *label = nullptr)
	{
		ifaddrmsg ifa{};
		ifa.ifa_family = static_cast<uint8_t>(family);
		ifa.ifa_prefixlen = static_cast<uint8_t>(prefix);
		// The header field has 8 bits, so flags above 0xff are lost here.
		ifa.ifa_flags = static_cast<uint8_t>(flags);
		ifa.ifa_scope = static_cast<uint8_t>(scope);
		ifa.ifa_index = static_cast<uint32_t>(index);
		msg(type).body(ifa);
		// As the kernel does it: an IPv4 address of the interface is in IFA_LOCAL, while an IPv6
		// address without a peer comes in IFA_ADDRESS alone.
		if (family == AF_INET)
			attr_in4(IFA_LOCAL, text);
		else
			attr_in6(IFA_ADDRESS, text);
		if (label != nullptr)
			attr_str(IFA_LABEL, label);
		return *this;
	}
	nl_builder &route(uint16_t type, int family, const char *dst, int prefix, const char *gw, int oif,
			  int metric = 0, int table = RT_TABLE_MAIN, int protocol = RTPROT_BOOT)
	{
		rtmsg rtm{};
		rtm.rtm_family = static_cast<uint8_t>(family);
		rtm.rtm_dst_len = static_cast<uint8_t>(prefix);
		rtm.rtm_table = static_cast<uint8_t>(table);
		rtm.rtm_protocol = static_cast<uint8_t>(protocol);
		rtm.rtm_type = RTN_UNICAST;
		msg(type).body(rtm);
		auto ip = [&](uint16_t t, const char *text) {
			if (family == AF_INET)
				attr_in4(t, text);
			else
				attr_in6(t, text);
		};
		// Absent values are left out rather than sent as zero: no destination makes a default
		// route, no gateway a directly connected one. A metric of 0 and a negative oif are left
		// out too.
		if (dst != nullptr)
			ip(RTA_DST, dst);
		if (gw != nullptr)
			ip(RTA_GATEWAY, gw);
		if (metric != 0)
			attr_u32(RTA_PRIORITY, static_cast<uint32_t>(metric));
		if (oif >= 0)
			attr_u32(RTA_OIF, static_cast<uint32_t>(oif));
		return *this;
	}
	nl_builder &done_msg(uint32_t seq)
	{
		int32_t zero = 0;
		return msg(NLMSG_DONE, NLM_F_MULTI, seq).body(zero);
	}
	nl_builder &error_msg(uint32_t seq, int error, uint16_t failed_type)
	{
		nlmsgerr e{};
		// Netlink carries a negative errno here, and 0 is an acknowledgement. The echoed header
		// names the request that the answer belongs to.
		e.error = error;
		e.msg.nlmsg_type = failed_type;
		e.msg.nlmsg_seq = seq;
		e.msg.nlmsg_len = sizeof(nlmsghdr);
		return msg(NLMSG_ERROR, 0, seq).body(e);
	}

private:
	// Marks that no message is open; 0 cannot, being the offset of the first message.
	static constexpr size_t npos = ~size_t{0};
	void put(const void *p, size_t n)
	{
		const auto *b = static_cast<const uint8_t *>(p);
		buf_.insert(buf_.end(), b, b + n);
	}
	void pad()
	{
		// Alignment is counted from the start of the buffer, so it matches the message's own
		// alignment only if the message started on a multiple of 4.
		while (buf_.size() % 4 != 0)
			buf_.push_back(0);
	}
	void close_msg()
	{
		if (start_ == npos)
			return;
		// The length runs to the current end of the buffer and so includes the padding after the
		// last attribute. With no message open, nothing is written, which makes repeated calls
		// harmless.
		const uint32_t len = static_cast<uint32_t>(buf_.size() - start_);
		memcpy(&buf_[start_], &len, sizeof len);
		last_start_ = start_;
		start_ = npos;
	}
	std::vector<uint8_t> buf_;
	std::vector<size_t> nests_;
	size_t start_ = npos;
	size_t last_start_ = 0;
};

} // namespace netmon_test
