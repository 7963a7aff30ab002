// Interface, address and route cache: records lent by reference count,
// lookups, list getters, and the start-up of the whole library.

#include "ifmgr.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <arpa/inet.h>
#include <unistd.h>

#include "ifmgr_internal.h"
#include "ifmgr_netmon.h"
#include "netmon.h"

namespace ifmgr_internal {

// Answers queries about cached interfaces, addresses and routes by handing out pointers to the
// cached records themselves, each with its reference count raised. A getter takes the cache lock,
// finds or counts the matching records, adds the references and fills a null-terminated array; the
// matching put function drops the references and frees that array. One recursive lock,
// interfaces.lock, guards the lists, the hash indexes and the plain integer reference counts
// alike. ifmgr_init() has to run before the getters, since it creates that lock.
int my_pid;
interface_list interfaces;
net_route_list routes;
intrusive_index<interface_entry> interface_by_index;
intrusive_index<net_address_entry> address_by_key;
intrusive_index<net_route_entry> route_by_key;

// Recursion is required, not a convenience: the getters hold the cache lock while calling
// find_if_by_name(), which takes it again, and a callback may unregister itself while its delivery
// holds the registry lock.
void init_recursive(kest_mutex_t *m, const char *who, unsigned line)
{
	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
	kest_mutex_init(m, &attr, who, line);
	pthread_mutexattr_destroy(&attr);
}

size_t interface_hash(int idx)
{
	return fold_hash(hash_bytes(&idx, sizeof idx));
}

// The owner's pointer value is part of the key, so the same address on two interfaces hashes
// separately. Only 4 bytes of addr are read unless the family is AF_INET6, which reads 16.
size_t address_hash(const interface_entry *owner, int family, const void *addr, int prefix)
{
	uint64_t h = hash_bytes(&owner, sizeof owner);
	h = hash_bytes(&family, sizeof family, h);
	h = hash_bytes(addr, address_bytes(family), h);
	return fold_hash(hash_bytes(&prefix, sizeof prefix, h));
}

size_t route_hash(int family, const void *dst, const void *gw, int prefix, int oif)
{
	uint64_t rest = hash_bytes(&family, sizeof family);
	rest = hash_bytes(gw, address_bytes(family), rest);
	rest = hash_bytes(&oif, sizeof oif, rest);
	rest = hash_bytes(&prefix, sizeof prefix, rest);
	if (family != AF_INET) {
		rest = hash_bytes(dst, address_bytes(family), rest);
		return fold_hash(rest);
	}
	// The kernel dumps IPv4 routes in address order: neighbouring
	// destinations land in neighbouring buckets, so absorbing a large dump
	// walks the table (and the entries, allocated in the same order) nearly
	// sequentially instead of missing the cache on every route.
	uint32_t d;
	memcpy(&d, dst, sizeof d);
	return static_cast<size_t>(ntohl(d)) + fold_hash(rest);
}

interface_entry *find_if_by_index(int idx)
{
	CACHE_LOCK();
	return interface_by_index.find(interface_hash(idx),
				       [idx](const interface_entry &e) { return e.interface.index == idx; });
}

// Compares names one by one, as the hash index knows only kernel indexes. The result carries no
// reference, so hold the cache lock around both the call and the use of the pointer.
interface_entry *find_if_by_name(const char *interface_name)
{
	CACHE_LOCK();
	interface_entry *e;
	LIST_FOREACH(e, &interfaces.list, entries)
	{
		if (strcmp(e->interface.name, interface_name) == 0)
			return e;
	}
	return nullptr;
}

// Dropping the last reference frees the record, so the caller must not touch e afterwards. The
// count is a plain int and relies on the cache lock for its consistency.
void put_interface_entry(interface_entry *e, const char *what)
{
	if (--e->refcount <= 0) {
		IFMGR_LOG(KESTLOG_LEVEL_DEBUG, "free var %s (%p)", what, static_cast<void *>(e));
		free(e);
	}
}

void put_address_entry(net_address_entry *e, const char *what)
{
	if (--e->refcount <= 0) {
		IFMGR_LOG(KESTLOG_LEVEL_DEBUG, "free var %s (%p)", what, static_cast<void *>(e));
		free(e);
	}
}

void put_route_entry(net_route_entry *e, const char *what)
{
	if (--e->refcount <= 0) {
		IFMGR_LOG(KESTLOG_LEVEL_DEBUG, "free var %s (%p)", what, static_cast<void *>(e));
		free(e);
	}
}

} // namespace ifmgr_internal

using namespace ifmgr_internal;

namespace {

// Handles are pointers to the public record at the start of each entry.
interface_entry *entry_of(net_interface_t h)
{
	return reinterpret_cast<interface_entry *>(const_cast<net_interface *>(h));
}
net_address_entry *entry_of(net_address_t h)
{
	return reinterpret_cast<net_address_entry *>(const_cast<net_address *>(h));
}
net_route_entry *entry_of(net_route_t h)
{
	return reinterpret_cast<net_route_entry *>(const_cast<net_route *>(h));
}

// Reserves one slot more than count for the terminating null. A count of 0 therefore still yields
// a valid one-slot array, which callers can tell apart from an allocation failure.
template <typename Handle>
Handle *new_array(int count)
{
	return static_cast<Handle *>(malloc((static_cast<size_t>(count) + 1) * sizeof(Handle)));
}

} // namespace

extern "C" {

void ifmgr_init(int use_delayed_callbacks)
{
	// Set first because every IFMGR_LOG line prints it.
	my_pid = getpid();
	// The lock must exist before the next two steps make registrations and updates possible, as
	// both work on the cache.
	init_recursive(&interfaces.lock, __func__, __LINE__);
	ifmgr_callbacks_init();
	ifmgr_netmon_init(use_delayed_callbacks);
}

void ifmgr_start(void)
{
	netmon_start_thread();
}

void ifmgr_poll(void)
{
	netmon_poll(100);
}

net_interface_t ifmgr_get_interface(const char *name, int idx)
{
	CACHE_LOCK();
	// A non-null name wins and idx is then ignored; idx counts only when name is null.
	interface_entry *e = name != nullptr ? find_if_by_name(name) : find_if_by_index(idx);
	if (e == nullptr)
		return nullptr;
	// Raised before the lock is released, so a put on another thread cannot free the record
	// between lookup and return.
	++e->refcount;
	return &e->interface;
}

void ifmgr_put_interface(net_interface_t interface)
{
	if (interface == nullptr) {
		IFMGR_LOG(KESTLOG_LEVEL_WARNING, "interface is null");
		return;
	}
	CACHE_LOCK();
	PUT_INTERFACE(entry_of(interface));
}

int ifmgr_get_interfaces(net_interface_t **result)
{
	CACHE_LOCK();
	const int count = interfaces.count;
	// A null result asks for the number only: nothing is allocated and no reference is taken.
	if (result == nullptr)
		return count;
	auto *array = new_array<net_interface_t>(count);
	if (array == nullptr)
		return -1;
	int n = 0;
	interface_entry *e;
	LIST_FOREACH(e, &interfaces.list, entries)
	{
		// Keeps the writes within the array and leaves the last slot for the null, even if the
		// list were longer than its counter says.
		if (n == count)
			break;
		++e->refcount;
		array[n++] = &e->interface;
	}
	array[n] = nullptr;
	*result = array;
	return n;
}

void ifmgr_put_interfaces(net_interface_t *ifaces)
{
	if (ifaces == nullptr) {
		IFMGR_LOG(KESTLOG_LEVEL_WARNING, "interfaces is null");
		return;
	}
	{
		CACHE_LOCK();
		// The walk ends at the first null, so the array must come back as the getter filled it; an
		// entry overwritten with null would hide the references behind it.
		for (net_interface_t *p = ifaces; *p != nullptr; ++p)
			PUT_INTERFACE(entry_of(*p));
	}
	free(ifaces);
}

// Returns -1 for a null or unknown name as well as for lack of memory, and leaves *result
// unwritten then. Family 0 selects all addresses. With two IPv4 and one IPv6 address, AF_INET
// returns 2 in a three-slot array.
int ifmgr_get_interface_addresses(const char *name, int family, net_address_t **result)
{
	CACHE_LOCK();
	interface_entry *iface = name != nullptr ? find_if_by_name(name) : nullptr;
	if (iface == nullptr)
		return -1;
	auto selected = [family](const net_address_entry *a) { return family == 0 || a->address.type == family; };
	int count = 0;
	net_address_entry *a;
	if (family == 0) {
		count = iface->addresses.count;
	} else {
		LIST_FOREACH(a, &iface->addresses.list, entries)
		{
			if (selected(a))
				++count;
		}
	}
	if (result == nullptr)
		return count;
	auto *array = new_array<net_address_t>(count);
	if (array == nullptr)
		return -1;
	int n = 0;
	// This second pass uses the same filter under the same lock hold as the counting pass, so both
	// see the same addresses.
	LIST_FOREACH(a, &iface->addresses.list, entries)
	{
		if (n < count && selected(a)) {
			++a->refcount;
			array[n++] = &a->address;
		}
	}
	array[n] = nullptr;
	*result = array;
	return n;
}

void ifmgr_put_addresses(net_address_t *addresses)
{
	if (addresses == nullptr) {
		IFMGR_LOG(KESTLOG_LEVEL_WARNING, "addresses is null");
		return;
	}
	{
		CACHE_LOCK();
		for (net_address_t *p = addresses; *p != nullptr; ++p)
			PUT_ADDRESS(entry_of(*p));
	}
	free(addresses);
}

int ifmgr_get_routes(const char *name, int family, net_route_t **result)
{
	CACHE_LOCK();
	int oif = 0;
	if (name != nullptr) {
		interface_entry *iface = find_if_by_name(name);
		if (iface == nullptr)
			return -1;
		oif = iface->interface.index;
	}
	auto selected = [name, family, oif](const net_route_entry *r) {
		// A null name is tested first, so the placeholder oif of 0 is never compared in that case.
		return (name == nullptr || r->route.oif_index == oif) && (family == 0 || r->route.type == family);
	};
	int count = 0;
	net_route_entry *r;
	// Without a filter the maintained counter is enough, which spares a walk over a possibly large
	// route table.
	if (name == nullptr && family == 0) {
		count = routes.count;
	} else {
		LIST_FOREACH(r, &routes.list, entries)
		{
			if (selected(r))
				++count;
		}
	}
	if (result == nullptr)
		return count;
	auto *array = new_array<net_route_t>(count);
	if (array == nullptr)
		return -1;
	int n = 0;
	LIST_FOREACH(r, &routes.list, entries)
	{
		if (n < count && selected(r)) {
			// Only routes that go into the array gain a reference, which matches what
			// ifmgr_put_routes() drops later.
			++r->refcount;
			array[n++] = &r->route;
		}
	}
	array[n] = nullptr;
	*result = array;
	return n;
}

void ifmgr_put_routes(net_route_t *route)
{
	if (route == nullptr) {
		IFMGR_LOG(KESTLOG_LEVEL_WARNING, "routes is null");
		return;
	}
	{
		CACHE_LOCK();
		for (net_route_t *p = route; *p != nullptr; ++p)
			PUT_ROUTE(entry_of(*p));
	}
	// Freed after the inner scope has released the cache lock, because the array belongs to the
	// caller alone.
	free(route);
}

} // extern "C"
