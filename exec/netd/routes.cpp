// The configured-route list: wanted state only, reconciled by
// setup_gateway_config().
#include "routes.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "kestlog.h"
#include "netd_tvr.h"

// Expands to one guarded logging call with the daemon's category and a fixed third argument, so
// call sites pass just a level, a format and its values.
#define NETD_LOG(level, ...) KESTLOG_GUARDED(LCE_SYSLOG_DAEMON, level, 0, __VA_ARGS__)

int route_pending = 0;

namespace {

LIST_HEAD(route_head, net_route_entry) cfg_routes = LIST_HEAD_INITIALIZER(cfg_routes);

[[nodiscard]] bool parse_or_log(const char *text, in_addr *out)
{
	// Null or empty text counts as success and leaves *out as the caller set it. route_get()
	// passes zeroed addresses, so a null gateway becomes 0.0.0.0.
	if (text == nullptr || text[0] == '\0')
		return true;
	if (inet_pton(AF_INET, text, out) == 1)
		return true;
	NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: Invalid address %s", text);
	return false;
}

net_route_entry *route_get(const char *destination, int prefixlen, const char *gateway)
{
	in_addr dst{};
	in_addr via{};
	if (!parse_or_log(destination, &dst) || !parse_or_log(gateway, &via))
		return nullptr;
	// Looking up before allocating keeps repeated calls from adding duplicates. With prefixlen 0
	// the destination plays no part in the match; the gateway is the key.
	if (net_route_entry *e = route_find(&dst, prefixlen, &via))
		return e;
	NETD_LOG(KESTLOG_LEVEL_INFO, "kest_netd: route %s/%d via %s not found, adding",
		 destination != nullptr ? destination : "null", prefixlen, gateway != nullptr ? gateway : "null");
	// calloc leaves metric and oif_index at 0; the caller has to fill them in after route_get()
	// returns.
	auto *e = static_cast<net_route_entry *>(calloc(1, sizeof(net_route_entry)));
	if (e == nullptr) {
		NETD_LOG(KESTLOG_LEVEL_ERROR, "kest_netd: Out of memory");
		return nullptr;
	}
	LIST_INSERT_HEAD(&cfg_routes, e, entries);
	e->route.prefix = prefixlen;
	e->route.type = AF_INET;
	e->route.v4_dst = dst;
	e->route.v4_via = via;
	return e;
}

void remove_entry(net_route_entry *e)
{
	LIST_REMOVE(e, entries);
	free(e);
}

}  // namespace

void routes_init(void)
{
	while (!LIST_EMPTY(&cfg_routes))
		remove_entry(LIST_FIRST(&cfg_routes));
}

net_route_entry *route_find(const void *dst, int prefixlen, const void *via)
{
	net_route_entry *e;
	LIST_FOREACH(e, &cfg_routes, entries)
	{
		if (prefixlen != 0) {
			if (e->route.prefix == prefixlen && memcmp(&e->route.v4_dst, dst, 4) == 0)
				return e;
		} else if (memcmp(&e->route.v4_via, via, 4) == 0) {
			return e;
		}
	}
	return nullptr;
}

net_route_entry *get_first_route(void) { return LIST_FIRST(&cfg_routes); }

// An entry that already exists for this gateway is updated in place, so naming the same gateway
// for a second interface moves the route there instead of adding another.
void add_gateway(const char *gateway, int metric, const if_state *state)
{
	net_route_entry *e = route_get("0.0.0.0", 0, gateway);
	if (e == nullptr)
		return;
	e->route.metric = metric;
	e->route.oif_index = state->index;
}

void drop_gateways(const if_state *state)
{
	net_route_entry *e = LIST_FIRST(&cfg_routes);
	while (e != nullptr) {
		// The successor is read first because remove_entry() frees e.
		net_route_entry *next = LIST_NEXT(e, entries);
		// Matches the index that add_gateway() stored, so state must still hold that index when
		// this is called.
		if (e->route.prefix == 0 && e->route.oif_index == state->index)
			remove_entry(e);
		e = next;
	}
}

void setup_multicast_route(const if_state *state)
{
	net_route_entry *e = route_get("224.0.0.0", 4, nullptr);
	if (e != nullptr)
		e->route.oif_index = state->index;
}

void del_multicast_route(const if_state *state)
{
	in_addr dst{};
	inet_pton(AF_INET, "224.0.0.0", &dst);
	// A null gateway is fine here: with prefixlen 4 route_find() compares the destination and does
	// not read via.
	net_route_entry *e = route_find(&dst, 4, nullptr);
	// If another interface has taken the route over in the meantime, its entry stays.
	if (e != nullptr && e->route.oif_index == state->index)
		remove_entry(e);
}
