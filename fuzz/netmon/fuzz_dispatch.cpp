// Whole datagrams through the netlink layer's dispatch into the monitor's
// decoders and the cache, with callbacks that read the cache back. Each
// input starts from the same small cache and leaves it empty again.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ifmgr.h"
#include "ifmgr_callbacks.h"
#include "kestlog.h"
#include "netlink.h"
#include "netmon.h"
#include "support/nl_builder.h"

using netmon_test::nl_builder;

// Every log line is formatted (so bad arguments would show) and dropped.
extern "C" void __wrap_kestlog_message(kestlog_category_t, kestlog_level_t, uint8_t, const char *format, ...)
	KESTLOG_PRINTF(4, 5);
extern "C" void __wrap_kestlog_message(kestlog_category_t, kestlog_level_t, uint8_t, const char *format, ...)
{
	char buf[KESTLOG_MESSAGE_BUF_SIZE];
	va_list ap;
	va_start(ap, format);
	vsnprintf(buf, sizeof buf, format, ap);
	va_end(ap);
}

namespace {

kestlog_level_mem_data_t levels;

void read_back(const void *, net_interface_t i, change_type_t)
{
	net_address_t *as = nullptr;
	if (ifmgr_get_interface_addresses(i->name, 0, &as) >= 0)
		ifmgr_put_addresses(as);
	net_interface_t again = ifmgr_get_interface(nullptr, i->index);
	if (again != nullptr)
		ifmgr_put_interface(again);
}

void read_routes(const void *, net_interface_t i)
{
	net_route_t *rs = nullptr;
	if (ifmgr_get_routes(i->name, 0, &rs) >= 0)
		ifmgr_put_routes(rs);
}

void base_state()
{
	const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
	nl_builder b;
	b.link(RTM_NEWLINK, 1, "lo", IFF_UP | IFF_RUNNING);
	b.link(RTM_NEWLINK, 2, "eth0", IFF_UP | IFF_RUNNING | IFF_MULTICAST, mac);
	b.link(RTM_NEWLINK, 3, "eth.phone", IFF_UP, nullptr, 20);
	b.addr(RTM_NEWADDR, 2, AF_INET, "192.168.1.10", 24);
	b.addr(RTM_NEWADDR, 2, AF_INET6, "fe80::1", 64, 253);
	b.route(RTM_NEWROUTE, AF_INET, "192.168.1.0", 24, nullptr, 2);
	b.route(RTM_NEWROUTE, AF_INET, nullptr, 0, "192.168.1.1", 2, 100);
	b.route(RTM_NEWROUTE, AF_INET, "10.0.0.0", 8, "192.168.1.254", 2);
	b.route(RTM_NEWROUTE, AF_INET6, nullptr, 0, "fe80::ff", 3);
	b.dispatch();
}

void empty_cache()
{
	net_route_t *rs = nullptr;
	if (ifmgr_get_routes(nullptr, 0, &rs) > 0) {
		nl_builder b;
		for (net_route_t *r = rs; *r != nullptr; ++r) {
			char dst[64], gw[64];
			inet_ntop((*r)->type, &(*r)->v6_dst, dst, sizeof dst);
			inet_ntop((*r)->type, &(*r)->v6_via, gw, sizeof gw);
			b.route(RTM_DELROUTE, (*r)->type, dst, (*r)->prefix, gw, (*r)->oif_index);
		}
		ifmgr_put_routes(rs);
		b.dispatch();
	} else if (rs != nullptr) {
		ifmgr_put_routes(rs);
	}
	net_interface_t *is = nullptr;
	if (ifmgr_get_interfaces(&is) > 0) {
		std::vector<std::pair<int, std::string>> gone;
		for (net_interface_t *i = is; *i != nullptr; ++i)
			gone.emplace_back((*i)->index, (*i)->name);
		ifmgr_put_interfaces(is);
		nl_builder b;
		for (const auto &g : gone)
			b.link(RTM_DELLINK, g.first, g.second, 0);
		b.dispatch();
	} else if (is != nullptr) {
		ifmgr_put_interfaces(is);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	kestlog_level_mem_init_private(&kestlog_level_mem, &levels);
	kestlog_level_set_all(&kestlog_level_mem, KESTLOG_LEVEL_ERROR);
	ifmgr_init(0);
	ifmgr_register_interface_callback("*", read_back, nullptr);
	ifmgr_register_interface_callback("eth0", read_back, nullptr);
	ifmgr_register_route_callback("*", read_routes, nullptr);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 65536)
		return 0;
	// Extended debug (every formatting path, hex dumps included) for a
	// quarter of the inputs, chosen by the input itself so runs replay.
	const kestlog_level_t level = size % 4 == 0 ? KESTLOG_LEVEL_EDEBUG : KESTLOG_LEVEL_WARNING;
	if (kestlog_level_get_raw(&kestlog_level_mem, LCE_NETWORK) != level)
		kestlog_level_set(&kestlog_level_mem, LCE_NETWORK, level);
	base_state();
	// An exactly sized, aligned copy: ASan reports any read past the datagram.
	void *copy = aligned_alloc(4, (size + 3) & ~size_t{3});
	if (copy == nullptr)
		return 0;
	if (size > 0)
		memcpy(copy, data, size);
	netlink_dispatch(copy, size);
	netlink_dispatch(copy, size);	// the same again: the "nothing changed" paths
	free(copy);
	empty_cache();
	return 0;
}
