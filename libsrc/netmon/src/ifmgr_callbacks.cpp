// Change callback registry: who wants to hear about which interface, its
// routes, or the resolver configuration.

#include "ifmgr_callbacks.h"

#include <cstdlib>
#include <cstring>

#include "ifmgr_internal.h"

namespace ifmgr_internal {

// Keeps three lists of callback registrations, for interfaces, routes and the resolver, under one
// recursive lock. Registering resolves the interface name to a binding and puts a new record at
// the head of its list; unregistering unlinks the matching records. A delivery brackets its walk
// with registry_walk_begin() and registry_walk_end(), and while the walking depth is above zero,
// unlinked records are parked in a graveyard instead of being freed. ifmgr_callbacks_init() must
// run before the rest.
callback_registry callbacks;

} // namespace ifmgr_internal

using namespace ifmgr_internal;

namespace {

// Picks the graveyard that fits the record type, returned by reference so that
// remove_registrations() can push onto its head.
template <typename Entry>
Entry *&graveyard_of();
template <>
if_cb_entry *&graveyard_of<if_cb_entry>() { return callbacks.if_graveyard; }
template <>
rt_cb_entry *&graveyard_of<rt_cb_entry>() { return callbacks.rt_graveyard; }
template <>
res_cb_entry *&graveyard_of<res_cb_entry>() { return callbacks.res_graveyard; }

template <typename Head, typename Callback>
int add_registration(Head *head, const char *interface_name, Callback cb, const void *arg, int binding)
{
	using Entry = cb_entry<Callback>;
	// Zeroed memory leaves removed and graveyard clear, and the name empty for resolver
	// registrations.
	auto *e = static_cast<Entry *>(calloc(1, sizeof(Entry)));
	if (e == nullptr)
		return -1;
	if (interface_name != nullptr) {
		// The field holds 15 characters and a terminator, the longest interface name Linux allows;
		// anything longer is cut.
		strncpy(e->name, interface_name, sizeof e->name - 1);
		e->name[sizeof e->name - 1] = '\0';
	}
	e->cb = cb;
	e->index = binding;
	e->arg = arg;
	REGISTRY_LOCK();
	LIST_INSERT_HEAD(head, e, entries);
	return 0;
}

// Only the first character decides the wildcard, so "*" and "*x" both give -2. "eth0" gives its
// kernel index, say 3, or -1 while it does not exist.
int binding_for(const char *interface_name)
{
	if (interface_name[0] == '*')
		return bind_all;
	// Looked up before the registry lock is taken: the cache lock is never
	// taken while the registry lock is held.
	interface_entry *iface = find_if_by_name(interface_name);
	return iface != nullptr ? iface->interface.index : bind_absent;
}

template <typename Head, typename Callback>
void remove_registrations(Head *head, Callback cb, const void *arg)
{
	using Entry = cb_entry<Callback>;
	REGISTRY_LOCK();
	// Each removal restarts from the head, since the record just unlinked may be freed and cannot
	// lead to the next one. The loop ends when a full pass leaves e null.
	for (;;) {
		Entry *e;
		LIST_FOREACH(e, head, entries)
		{
			if (e->cb == cb && e->arg == arg)
				break;
		}
		if (e == nullptr)
			return;
		LIST_REMOVE(e, entries);
		if (callbacks.walking > 0) {
			// A delivery may be standing on this record: keep it readable
			// (its links still lead on into the list) until the walk ends.
			e->removed = 1;
			// Chained through a field of its own, because entries must stay intact for a walk
			// standing on this record.
			e->graveyard = graveyard_of<Entry>();
			graveyard_of<Entry>() = e;
		} else {
			free(e);
		}
	}
}

template <typename Entry>
void bury(Entry *&yard)
{
	while (yard != nullptr) {
		// Read before the free. The reference parameter leaves the yard null at the end, ready for
		// the next walk.
		Entry *next = yard->graveyard;
		free(yard);
		yard = next;
	}
}

} // namespace

namespace ifmgr_internal {

void registry_walk_begin()
{
	++callbacks.walking;
}

void registry_walk_end()
{
	// A delivery nested in another takes the depth from 2 to 1 and frees nothing, as the outer
	// walk may still stand on a parked record; only the step to 0 empties the graveyards.
	if (--callbacks.walking == 0) {
		bury(callbacks.if_graveyard);
		bury(callbacks.rt_graveyard);
		bury(callbacks.res_graveyard);
	}
}

} // namespace ifmgr_internal

extern "C" {

void ifmgr_callbacks_init(void)
{
	init_recursive(&callbacks.lock, __func__, __LINE__);
	LIST_INIT(&callbacks.if_cb);
	LIST_INIT(&callbacks.rt_cb);
	LIST_INIT(&callbacks.res_cb);
}

int ifmgr_register_interface_callback(const char *interface_name, net_interface_callback_t cb, const void *arg)
{
	if (interface_name == nullptr) {
		IFMGR_LOG(KESTLOG_LEVEL_WARNING, "interface name is null");
		return -1;
	}
	if (cb == nullptr) {
		IFMGR_LOG(KESTLOG_LEVEL_WARNING, "callback is null");
		return -1;
	}
	return add_registration(&callbacks.if_cb, interface_name, cb, arg, binding_for(interface_name));
}

int ifmgr_register_route_callback(const char *interface_name, net_route_callback_t cb, const void *arg)
{
	if (interface_name == nullptr) {
		IFMGR_LOG(KESTLOG_LEVEL_WARNING, "interface name is null");
		return -1;
	}
	if (cb == nullptr) {
		IFMGR_LOG(KESTLOG_LEVEL_WARNING, "callback is null");
		return -1;
	}
	return add_registration(&callbacks.rt_cb, interface_name, cb, arg, binding_for(interface_name));
}

int ifmgr_register_resolv_callback(net_resolv_callback_t cb, const void *arg)
{
	if (cb == nullptr) {
		IFMGR_LOG(KESTLOG_LEVEL_WARNING, "callback is null");
		return -1;
	}
	return add_registration(&callbacks.res_cb, nullptr, cb, arg, 0);
}

// The interface name is not compared: the same callback and argument registered for eth0 and eth1
// lose both records. Finding no match is silently accepted.
void ifmgr_unregister_interface_callback(net_interface_callback_t cb, const void *arg)
{
	if (cb == nullptr) {
		IFMGR_LOG(KESTLOG_LEVEL_WARNING, "callback is null");
		return;
	}
	remove_registrations(&callbacks.if_cb, cb, arg);
}

void ifmgr_unregister_route_callback(net_route_callback_t cb, const void *arg)
{
	if (cb == nullptr) {
		IFMGR_LOG(KESTLOG_LEVEL_WARNING, "callback is null");
		return;
	}
	remove_registrations(&callbacks.rt_cb, cb, arg);
}

void ifmgr_unregister_resolv_callback(net_resolv_callback_t cb, const void *arg)
{
	if (cb == nullptr) {
		IFMGR_LOG(KESTLOG_LEVEL_WARNING, "callback is null");
		return;
	}
	remove_registrations(&callbacks.res_cb, cb, arg);
}

} // extern "C"
