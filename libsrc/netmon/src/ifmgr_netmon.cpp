// Cache updates from kernel events: the monitor's four status callbacks
// change the cache under its lock, decide whether anything relevant changed,
// and report to the registrations, at once or through the timer service.

#include "ifmgr_netmon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <unistd.h>

#include "ifmgr_internal.h"
#include "netmon.h"

// The program supplies the timer service; a program that never asks for
// delayed callbacks need not link one.
#pragma weak voip_timer_init
#pragma weak voip_timer_add_timer
#pragma weak voip_timer_remove_timer

using namespace ifmgr_internal;

namespace {

constexpr long delivery_delay = 200;
constexpr int main_table = 254;
constexpr int proto_static = 4;
constexpr int proto_kernel_max = 2;
constexpr int scope_link = 253;
constexpr int ifa_f_tentative = 0x40;
constexpr int ifa_f_deprecated = 0x20;

int use_delays;

// Resync: entries touched by an add message carry the generation current at
// that time; a committed resync drops those the fresh dumps did not touch.
// Routes have a generation of their own: after a silent flush they are
// re-read alone.
uint32_t generation = 1;
uint32_t route_generation = 1;

enum class kind { link = 0, addr = 1, route = 2, resolv = 3 };
constexpr int kinds = 4;

struct delayed_delivery {
	kind what;
	interface_entry *entry;	// holds one reference; null for the resolver
	unsigned ticket;
};

struct timer_slot {
	voip_timer_entry_t *timer;
	delayed_delivery *pending;
	unsigned ticket;
};
timer_slot timer_slots[kinds];
kest_mutex_t timer_lock;

bool have_timer_service()
{
	return &voip_timer_add_timer != nullptr && &voip_timer_remove_timer != nullptr;
}

const char *family_text(int family) { return family == AF_INET ? "IPv4" : "IPv6"; }

// --- deliveries ---------------------------------------------------------

void deliver_interface(interface_entry *e, change_type_t change)
{
	REGISTRY_LOCK();
	registry_walk_begin();
	for (if_cb_entry *r = LIST_FIRST(&callbacks.if_cb); r != nullptr; r = LIST_NEXT(r, entries)) {
		if (!r->removed && (r->index == e->interface.index || r->index == bind_all))
			r->cb(r->arg, &e->interface, change);
	}
	registry_walk_end();
}

void deliver_route(interface_entry *e)
{
	REGISTRY_LOCK();
	registry_walk_begin();
	for (rt_cb_entry *r = LIST_FIRST(&callbacks.rt_cb); r != nullptr; r = LIST_NEXT(r, entries)) {
		if (!r->removed && (r->index == e->interface.index || r->index == bind_all))
			r->cb(r->arg, &e->interface);
	}
	registry_walk_end();
}

void deliver_resolv()
{
	REGISTRY_LOCK();
	registry_walk_begin();
	for (res_cb_entry *r = LIST_FIRST(&callbacks.res_cb); r != nullptr; r = LIST_NEXT(r, entries)) {
		if (!r->removed && (r->index == 0 || r->index == bind_all))
			r->cb(r->arg);
	}
	registry_walk_end();
}

void deliver_now(kind what, interface_entry *e)
{
	switch (what) {
	case kind::link: deliver_interface(e, CHANGE_OPERATION); break;
	case kind::addr: deliver_interface(e, CHANGE_ADDRESS); break;
	case kind::route: deliver_route(e); break;
	case kind::resolv: deliver_resolv(); break;
	}
}

void finish_delayed(delayed_delivery *d)
{
	if (d->entry != nullptr) {
		CACHE_LOCK();
		PUT_INTERFACE(d->entry);
	}
	free(d);
}

// Runs on the timer service's thread (or inside voip_timer_add_timer).
void fire_delayed(void *arg)
{
	auto *d = static_cast<delayed_delivery *>(arg);
	{
		scoped_lock hold(timer_lock, __func__, __LINE__);
		timer_slot &slot = timer_slots[static_cast<int>(d->what)];
		if (slot.pending == d) {
			slot.pending = nullptr;
			slot.timer = nullptr;
		}
	}
	deliver_now(d->what, d->entry);
	finish_delayed(d);
}

void delayed_link_callback(void *arg) { fire_delayed(arg); }
void delayed_addr_callback(void *arg) { fire_delayed(arg); }
void delayed_rt_callback(void *arg) { fire_delayed(arg); }
void delayed_resolv_callback(void *arg) { fire_delayed(arg); }

constexpr void (*delivery_functions[kinds])(void *) = {
	delayed_link_callback, delayed_addr_callback, delayed_rt_callback, delayed_resolv_callback,
};

// One pending delivery per kind: a newer change replaces it, so a burst
// collapses into one delivery after its last event.
void do_add_timer(kind what, interface_entry *e)
{
	auto *d = static_cast<delayed_delivery *>(malloc(sizeof(delayed_delivery)));
	if (d == nullptr) {
		deliver_now(what, e);
		return;
	}
	d->what = what;
	d->entry = e;
	if (e != nullptr) {
		CACHE_LOCK();
		++e->refcount;	// kept until the delivery ran or was cancelled
	}
	timer_slot &slot = timer_slots[static_cast<int>(what)];
	delayed_delivery *old = nullptr;
	voip_timer_entry_t *old_timer = nullptr;
	unsigned ticket;
	{
		scoped_lock hold(timer_lock, __func__, __LINE__);
		old = slot.pending;
		old_timer = slot.timer;
		ticket = ++slot.ticket;
		d->ticket = ticket;
		slot.pending = d;
		slot.timer = nullptr;
	}
	if (old != nullptr) {
		// 0: the old call will not happen, so its reference is ours to drop.
		// Otherwise it is running or ran and cleans up after itself.
		if (voip_timer_remove_timer(old_timer) == 0)
			finish_delayed(old);
	} else {
		voip_timer_remove_timer(old_timer);
	}
	voip_timer_entry_t *timer = voip_timer_add_timer(delivery_delay, delivery_functions[static_cast<int>(what)], d);
	bool failed = false;
	{
		scoped_lock hold(timer_lock, __func__, __LINE__);
		if (slot.pending == d && slot.ticket == ticket) {
			if (timer != nullptr) {
				slot.timer = timer;
			} else {
				// Neither scheduled nor called: deliver it ourselves.
				slot.pending = nullptr;
				failed = true;
			}
		}
	}
	if (failed) {
		deliver_now(what, e);
		finish_delayed(d);
	}
}

void deliver(kind what, interface_entry *e, bool may_delay)
{
	if (may_delay && use_delays && have_timer_service())
		do_add_timer(what, e);
	else
		deliver_now(what, e);
}

// --- registrations follow their interface by name -----------------------

template <typename Head>
void rebind(Head *head, const char *name, int idx)
{
	REGISTRY_LOCK();
	for (auto *r = LIST_FIRST(head); r != nullptr; r = LIST_NEXT(r, entries)) {
		if (r->index != idx && r->index != bind_all && strcmp(r->name, name) == 0)
			r->index = idx;
	}
}

// --- records ------------------------------------------------------------

void unlink_address(interface_entry *iface, net_address_entry *a)
{
	address_by_key.remove(a);
	LIST_REMOVE(a, entries);
	--iface->addresses.count;
}

void unlink_route(net_route_entry *r)
{
	route_by_key.remove(r);
	LIST_REMOVE(r, entries);
	--routes.count;
}

// Cache lock held. Unlinks the interface; addresses still listed are
// released with it (the kernel normally removes them first, but a lost
// notification must not leave them indexed under a dead record).
void unlink_interface(interface_entry *e)
{
	interface_by_index.remove(e);
	LIST_REMOVE(e, entries);
	--interfaces.count;
	while (net_address_entry *a = LIST_FIRST(&e->addresses.list)) {
		unlink_address(e, a);
		PUT_ADDRESS(a);
	}
}

// --- update functions ---------------------------------------------------

void format_mac(interface_entry *e, const uint8_t *hw)
{
	if (hw == nullptr)
		return;
	snprintf(e->interface.macaddr, sizeof e->interface.macaddr, "%02X:%02X:%02X:%02X:%02X:%02X", hw[0], hw[1],
		 hw[2], hw[3], hw[4], hw[5]);
}

// Delivers a link removal and drops the cache's reference; the entry is
// already unlinked and rebinding done.
void finish_link_removal(interface_entry *entry, const char *name)
{
	int old_idx;
	{
		CACHE_LOCK();
		old_idx = entry->interface.index;
		entry->interface.index = -1;
		entry->interface.link = -1;
	}
	{
		REGISTRY_LOCK();
		registry_walk_begin();
		for (if_cb_entry *r = LIST_FIRST(&callbacks.if_cb); r != nullptr; r = LIST_NEXT(r, entries)) {
			if (r->removed)
				continue;
			const bool was_bound = r->index == old_idx ||
					       (r->index == bind_absent && strcmp(r->name, name) == 0);
			if (r->index == bind_all || was_bound) {
				if (r->index == old_idx)
					r->index = bind_absent;
				r->cb(r->arg, &entry->interface, CHANGE_OPERATION);
			}
		}
		registry_walk_end();
	}
	CACHE_LOCK();
	PUT_INTERFACE(entry);
}

void link_callback(int addRemove, int idx, const char *name, const char * /*alias*/, int type, uint8_t *hwaddress,
		   int linkState, int vlan_id, int multicast)
{
	IFMGR_LOG(KESTLOG_LEVEL_DEBUG, "add=%d idx=%d name=%s", addRemove, idx, name);
	interface_entry *entry;
	bool removed = false;
	{
		CACHE_LOCK();
		entry = find_if_by_index(idx);
		if (entry != nullptr && addRemove) {
			format_mac(entry, hwaddress);
			entry->seen = generation;
		} else if (entry == nullptr && addRemove) {
			entry = static_cast<interface_entry *>(calloc(1, sizeof(interface_entry)));
			if (entry == nullptr)
				return;
			strncpy(entry->interface.name, name, sizeof entry->interface.name - 1);
			entry->refcount = 1;
			entry->interface.index = idx;
			entry->interface.multicast = multicast;
			entry->interface.type = type;
			entry->interface.vlan_id = vlan_id;
			entry->interface.link = -1;
			LIST_INIT(&entry->addresses.list);
			entry->addresses.count = 0;
			entry->seen = generation;
			LIST_INSERT_HEAD(&interfaces.list, entry, entries);
			interface_by_index.insert(entry, interface_hash(idx));
			++interfaces.count;
			format_mac(entry, hwaddress);
			IFMGR_LOG(KESTLOG_LEVEL_DEBUG, "new interface name=%s [%s], count is now %d", entry->interface.name,
				  entry->interface.macaddr, interfaces.count);
		} else if (entry != nullptr) {
			unlink_interface(entry);
			idx = -1;
			linkState = -1;
			removed = true;
		} else {
			return;
		}
	}
	rebind(&callbacks.if_cb, name, idx);
	rebind(&callbacks.rt_cb, name, idx);
	if (removed) {
		{
			CACHE_LOCK();
			entry->interface.link = -1;
		}
		finish_link_removal(entry, name);
		return;
	}
	{
		CACHE_LOCK();
		if (linkState == entry->interface.link)
			return;
		entry->interface.link = linkState;
	}
	deliver(kind::link, entry, true);
}

void addr_callback(int addRemove, int idx, int family, int scope, int flags, unsigned char *address, int prefixlen,
		   char *label)
{
	char text[INET6_ADDRSTRLEN] = "";
	if (address != nullptr && (family == AF_INET || family == AF_INET6))
		inet_ntop(family, address, text, sizeof text);
	IFMGR_LOG(KESTLOG_LEVEL_DEBUG, "add=%d idx=%d family=%s addr=%s/%d", addRemove, idx, family_text(family), text,
		  prefixlen);
	if ((family != AF_INET && family != AF_INET6) || address == nullptr)
		return;
	const size_t n = address_bytes(family);
	uint8_t key[16] = {};
	memcpy(key, address, n);
	char new_label[16] = "";
	if (label != nullptr)
		strncpy(new_label, label, sizeof new_label - 1);

	interface_entry *iface;
	{
		CACHE_LOCK();
		iface = find_if_by_index(idx);
		if (iface == nullptr)
			return;
		const size_t h = address_hash(iface, family, key, prefixlen);
		net_address_entry *a = address_by_key.find(h, [&](const net_address_entry &e) {
			return e.owner == iface && e.address.type == family && e.address.prefix == prefixlen &&
			       memcmp(&e.address.v6_addr, key, n) == 0;
		});
		if (addRemove) {
			const int link_local = scope >= scope_link ? 1 : 0;
			const int tentative = (flags & ifa_f_tentative) ? 1 : 0;
			const int deprecated = (flags & ifa_f_deprecated) ? 1 : 0;
			const int unique_local = (family == AF_INET6 && (key[0] & 0xFE) == 0xFC) ? 1 : 0;
			if (a == nullptr) {
				a = static_cast<net_address_entry *>(calloc(1, sizeof(net_address_entry)));
				if (a == nullptr)
					return;
				a->refcount = 1;
				a->owner = iface;
				LIST_INSERT_HEAD(&iface->addresses.list, a, entries);
				++iface->addresses.count;
				IFMGR_LOG(KESTLOG_LEVEL_DEBUG, "new address for interface %s, count is now %d",
					  iface->interface.name, iface->addresses.count);
			} else if (a->address.type == family && a->address.link_local == link_local &&
				   a->address.tentative == tentative && a->address.deprecated == deprecated &&
				   a->address.unique_local == unique_local && strcmp(a->address.label, new_label) == 0) {
				a->seen = generation;
				IFMGR_LOG(KESTLOG_LEVEL_DEBUG, "no relevant changes");
				return;
			} else {
				address_by_key.remove(a);
			}
			a->address.type = family;
			a->address.link_local = link_local;
			a->address.tentative = tentative;
			a->address.deprecated = deprecated;
			a->address.unique_local = unique_local;
			memcpy(a->address.label, new_label, sizeof new_label);
			memcpy(&a->address.v6_addr, key, sizeof key);
			a->address.prefix = prefixlen;
			a->seen = generation;
			address_by_key.insert(a, h);
		} else if (a != nullptr) {
			net_address_entry *addr = a;
			unlink_address(iface, addr);
			PUT_ADDRESS(addr);
		} else {
			IFMGR_LOG(KESTLOG_LEVEL_WARNING, "addr family=%s addr=%s/%d not found", family_text(family), text,
				  prefixlen);
		}
	}
	deliver(kind::addr, iface, addRemove != 0);
}

void route_callback(int addRemove, int family, int table, char *gateway_in, char *destination_in, int prefixlen,
		    int metric, int oif, int protocol)
{
	const size_t n = address_bytes(family);
	uint8_t dst[16] = {};
	uint8_t gw[16] = {};
	if (family == AF_INET || family == AF_INET6) {
		if (destination_in != nullptr)
			memcpy(dst, destination_in, n);
		if (gateway_in != nullptr)
			memcpy(gw, gateway_in, n);
	}
	if (kestlog_level_is_active(&kestlog_level_mem, LCE_NETWORK, KESTLOG_LEVEL_DEBUG)) {
		char dst_text[INET6_ADDRSTRLEN] = "";
		char gw_text[INET6_ADDRSTRLEN] = "";
		if (family == AF_INET || family == AF_INET6) {
			inet_ntop(family, dst, dst_text, sizeof dst_text);
			inet_ntop(family, gw, gw_text, sizeof gw_text);
		}
		IFMGR_LOG(KESTLOG_LEVEL_DEBUG, "add=%d idx=%d family=%s dest=%s/%d via=%s proto=%d table=%d metric=%d",
			  addRemove, oif, family_text(family), dst_text, prefixlen, gw_text, protocol, table, metric);
	}
	if ((family != AF_INET && family != AF_INET6) || table != main_table)
		return;

	interface_entry *iface;
	{
		CACHE_LOCK();
		iface = find_if_by_index(oif);
		// A removal still applies when its interface is gone already (the
		// kernel may report the link first): otherwise the route would stay
		// cached for good. Only additions need a known interface.
		if (iface == nullptr && addRemove)
			return;
		// IPv6 keeps one route per link for the same prefix (fe80::/64 on
		// every link): there the output interface is part of the identity,
		// or removing one link's route would drop the other's too. IPv4 has
		// one route per prefix and metric, and a moved route keeps its entry.
		const int key_oif = family == AF_INET6 ? oif : 0;
		const size_t h = route_hash(family, dst, gw, prefixlen, key_oif);
		net_route_entry *r = route_by_key.find(h, [&](const net_route_entry &e) {
			return e.route.type == family && e.route.prefix == prefixlen &&
			       memcmp(&e.route.v6_dst, dst, n) == 0 && memcmp(&e.route.v6_via, gw, n) == 0 &&
			       (family != AF_INET6 || e.route.oif_index == oif);
		});
		if (addRemove) {
			if (r == nullptr) {
				r = static_cast<net_route_entry *>(calloc(1, sizeof(net_route_entry)));
				if (r == nullptr)
					return;
				r->refcount = 1;
				r->route.type = family;
				memcpy(&r->route.v6_dst, dst, sizeof dst);
				memcpy(&r->route.v6_via, gw, sizeof gw);
				r->route.prefix = prefixlen;
				LIST_INSERT_HEAD(&routes.list, r, entries);
				route_by_key.insert(r, h);
				++routes.count;
				IFMGR_LOG(KESTLOG_LEVEL_DEBUG, "new route over interface %s, count is now %d",
					  iface->interface.name, routes.count);
			}
			r->route.oif_index = oif;
			r->route.metric = metric;
			r->route.static_route = protocol == proto_static ? 1 : 0;
			r->route.kernel_route = protocol <= proto_kernel_max ? 1 : 0;
			r->seen = route_generation;
		} else if (r != nullptr) {
			// Only what the kernel reports goes: it keeps a route whose
			// gateway no other route reaches any more (and flushes routes
			// silently in other cases, which the monitor's route re-read
			// covers), so the cache must not infer removals of its own.
			net_route_entry *route = r;
			unlink_route(route);
			PUT_ROUTE(route);
		} else {
			char dst_text[INET6_ADDRSTRLEN] = "";
			char gw_text[INET6_ADDRSTRLEN] = "";
			inet_ntop(family, dst, dst_text, sizeof dst_text);
			inet_ntop(family, gw, gw_text, sizeof gw_text);
			IFMGR_LOG(KESTLOG_LEVEL_WARNING, "route family=%s dest=%s/%d via=%s not found", family_text(family),
				  dst_text, prefixlen, gw_text);
		}
	}
	if (iface != nullptr)
		deliver(kind::route, iface, addRemove != 0);
}

void resolv_callback()
{
	deliver(kind::resolv, nullptr, true);
}

// --- resync -------------------------------------------------------------

constexpr int swept_addresses = 1;
constexpr int swept_routes = 2;

// Drops what the fresh dumps no longer showed, with the callbacks the
// corresponding removals would have given: routes first, then addresses,
// then links, the order in which the kernel reports a teardown. After a
// route re-read alone only routes are swept.
void resync_commit(bool routes_only)
{
	interface_entry **touched = nullptr;
	int ntouched = 0;
	int stale_routes = 0;
	int stale_addresses = 0;
	{
		CACHE_LOCK();
		net_route_entry *r = LIST_FIRST(&routes.list);
		while (r != nullptr) {
			net_route_entry *next = LIST_NEXT(r, entries);
			if (r->seen != route_generation) {
				if (interface_entry *iface = find_if_by_index(r->route.oif_index))
					iface->swept |= swept_routes;
				net_route_entry *route = r;
				unlink_route(route);
				PUT_ROUTE(route);
				++stale_routes;
			}
			r = next;
		}
		interface_entry *e;
		LIST_FOREACH(e, &interfaces.list, entries)
		{
			if (routes_only)
				break;
			net_address_entry *a = LIST_FIRST(&e->addresses.list);
			while (a != nullptr) {
				net_address_entry *next = LIST_NEXT(a, entries);
				if (a->seen != generation) {
					net_address_entry *addr = a;
					unlink_address(e, addr);
					PUT_ADDRESS(addr);
					e->swept |= swept_addresses;
					++stale_addresses;
				}
				a = next;
			}
		}
		// References keep the flagged interfaces while their deliveries run
		// without the cache lock.
		touched = static_cast<interface_entry **>(
			malloc((static_cast<size_t>(interfaces.count) + 1) * sizeof(interface_entry *)));
		LIST_FOREACH(e, &interfaces.list, entries)
		{
			if (e->swept != 0 && touched != nullptr) {
				++e->refcount;
				touched[ntouched++] = e;
			} else {
				e->swept = 0;
			}
		}
	}
	if (stale_routes > 0 || stale_addresses > 0)
		IFMGR_LOG(KESTLOG_LEVEL_INFO, "resync dropped %d routes and %d addresses", stale_routes,
			  stale_addresses);
	for (int i = 0; i < ntouched; ++i) {
		interface_entry *e = touched[i];
		if (e->swept & swept_addresses)
			deliver_interface(e, CHANGE_ADDRESS);
		if (e->swept & swept_routes)
			deliver_route(e);
	}
	{
		CACHE_LOCK();
		for (int i = 0; i < ntouched; ++i) {
			touched[i]->swept = 0;
			PUT_INTERFACE(touched[i]);
		}
	}
	free(touched);
	while (!routes_only) {
		interface_entry *stale = nullptr;
		char name[sizeof stale->interface.name];
		{
			CACHE_LOCK();
			interface_entry *e;
			LIST_FOREACH(e, &interfaces.list, entries)
			{
				if (e->seen != generation) {
					stale = e;
					break;
				}
			}
			if (stale == nullptr)
				break;
			memcpy(name, stale->interface.name, sizeof name);
			unlink_interface(stale);
			stale->interface.link = -1;
		}
		rebind(&callbacks.if_cb, name, -1);
		rebind(&callbacks.rt_cb, name, -1);
		finish_link_removal(stale, name);
	}
}

void resync_callback(int phase)
{
	switch (phase) {
	case NETMON_RESYNC_BEGIN: {
		CACHE_LOCK();
		++generation;
		++route_generation;
		break;
	}
	case NETMON_RESYNC_ROUTES_BEGIN: {
		CACHE_LOCK();
		++route_generation;
		break;
	}
	case NETMON_RESYNC_COMMIT:
		resync_commit(false);
		break;
	case NETMON_RESYNC_ROUTES_COMMIT:
		resync_commit(true);
		break;
	default:
		break;
	}
}

} // namespace

extern "C" void ifmgr_netmon_init(int delay_callbacks)
{
	use_delays = delay_callbacks;
	init_recursive(&timer_lock, __func__, __LINE__);
	if (use_delays) {
		if (&voip_timer_init != nullptr)
			voip_timer_init();
		else
			IFMGR_LOG(KESTLOG_LEVEL_WARNING, "no timer service linked, callbacks run at once");
	}
	{
		CACHE_LOCK();
		LIST_INIT(&routes.list);
		routes.count = 0;
		LIST_INIT(&interfaces.list);
		interfaces.count = 0;
		interface_by_index.clear();
		address_by_key.clear();
		route_by_key.clear();
	}
	netmon_init(link_callback, addr_callback, route_callback, resolv_callback);
	netmon_set_resync_callback(resync_callback);
}
