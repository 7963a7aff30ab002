// Records, lists and locks shared by the cache units (ifmgr, ifmgr_netmon,
// ifmgr_callbacks). Not installed: users see only the public records.
#ifndef NETMON_IFMGR_INTERNAL_H
#define NETMON_IFMGR_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/queue.h>

#include "ifmgr.h"
#include "ifmgr_callbacks.h"
#include "intrusive_index.h"
#include "kest_mutex.h"
#include "kestlog.h"

#define IFMGR_LOG(level, fmt, ...)                                                                 \
	KESTLOG_GUARDED(LCE_NETWORK, level, 0, "[%d] %s (%d):" fmt, ifmgr_internal::my_pid, __func__, \
			__LINE__, ##__VA_ARGS__)

namespace ifmgr_internal {

struct interface_entry;

// Each entry starts with its public record, so the entry pointer is the handle.
struct net_address_entry {
	net_address address;
	LIST_ENTRY(net_address_entry) entries;
	int refcount;
	// beside the list: the key index, its owner, and the resync mark
	net_address_entry *hash_next;
	size_t hash;
	interface_entry *owner;
	uint32_t seen;
};
LIST_HEAD(net_address_head, net_address_entry);

struct net_address_list {
	net_address_head list;
	int count;
};

struct interface_entry {
	net_interface interface;
	LIST_ENTRY(interface_entry) entries;
	net_address_list addresses;
	int refcount;
	interface_entry *hash_next;
	size_t hash;
	uint32_t seen;
	int swept;	// resync: bit 0 lost addresses, bit 1 lost routes
};
LIST_HEAD(interface_head, interface_entry);

struct net_route_entry {
	net_route route;
	LIST_ENTRY(net_route_entry) entries;
	int refcount;
	net_route_entry *hash_next;
	size_t hash;
	uint32_t seen;
};
LIST_HEAD(net_route_head, net_route_entry);

struct interface_list {
	kest_mutex_t lock;
	interface_head list;
	int count;
};

struct net_route_list {
	net_route_head list;
	int count;
};

// Registrations (ifmgr_callbacks). `removed` and `graveyard` let a callback
// unregister records while a delivery walks the same list: unlinked records
// are freed once the outermost delivery has finished.
template <typename Callback>
struct cb_entry {
	LIST_ENTRY(cb_entry) entries;
	char name[16];
	int index;	// -2 all interfaces, the bound index, -1 while absent; 0 for resolver
	Callback cb;
	const void *arg;
	int removed;
	cb_entry *graveyard;
};
using if_cb_entry = cb_entry<net_interface_callback_t>;
using rt_cb_entry = cb_entry<net_route_callback_t>;
using res_cb_entry = cb_entry<net_resolv_callback_t>;
LIST_HEAD(if_cb_head, cb_entry<net_interface_callback_t>);
LIST_HEAD(rt_cb_head, cb_entry<net_route_callback_t>);
LIST_HEAD(res_cb_head, cb_entry<net_resolv_callback_t>);

struct callback_registry {
	kest_mutex_t lock;
	if_cb_head if_cb;
	rt_cb_head rt_cb;
	res_cb_head res_cb;
	int walking;	// depth of deliveries in progress (under lock)
	if_cb_entry *if_graveyard;
	rt_cb_entry *rt_graveyard;
	res_cb_entry *res_graveyard;
};

constexpr int bind_all = -2;
constexpr int bind_absent = -1;

extern int my_pid;
extern interface_list interfaces;
extern net_route_list routes;
extern callback_registry callbacks;

// Indexes beside the lists (guarded by interfaces.lock).
extern intrusive_index<interface_entry> interface_by_index;
extern intrusive_index<net_address_entry> address_by_key;
extern intrusive_index<net_route_entry> route_by_key;

void init_recursive(kest_mutex_t *m, const char *who, unsigned line);

// Scoped hold of a kest_mutex_t, naming the call site for the lock manager.
class scoped_lock {
public:
	scoped_lock(kest_mutex_t &m, const char *fn, unsigned line) noexcept : m_(m), fn_(fn), line_(line)
	{
		kest_mutex_lock(&m_, fn_, line_);
	}
	~scoped_lock() { kest_mutex_unlock(&m_, fn_, line_); }
	scoped_lock(const scoped_lock &) = delete;
	scoped_lock &operator=(const scoped_lock &) = delete;

private:
	kest_mutex_t &m_;
	const char *fn_;
	unsigned line_;
};
#define IFMGR_CONCAT2(a, b) a##b
#define IFMGR_CONCAT(a, b) IFMGR_CONCAT2(a, b)
#define CACHE_LOCK() ifmgr_internal::scoped_lock IFMGR_CONCAT(cache_hold_, __LINE__)(ifmgr_internal::interfaces.lock, __func__, __LINE__)
#define REGISTRY_LOCK() ifmgr_internal::scoped_lock IFMGR_CONCAT(registry_hold_, __LINE__)(ifmgr_internal::callbacks.lock, __func__, __LINE__)

// Deliveries bracket their walk of a registration list (registry lock held)
// so that records unregistered meanwhile are freed only afterwards.
void registry_walk_begin();
void registry_walk_end();

// Lookups: newest match, no reference taken.
interface_entry *find_if_by_index(int idx);
interface_entry *find_if_by_name(const char *interface_name);

// Reference drops (cache lock held); `what` names the dropped expression.
void put_interface_entry(interface_entry *e, const char *what);
void put_address_entry(net_address_entry *e, const char *what);
void put_route_entry(net_route_entry *e, const char *what);
#define PUT_INTERFACE(e) ifmgr_internal::put_interface_entry((e), #e)
#define PUT_ADDRESS(e) ifmgr_internal::put_address_entry((e), #e)
#define PUT_ROUTE(e) ifmgr_internal::put_route_entry((e), #e)

inline size_t address_bytes(int family) { return family == AF_INET6 ? 16 : 4; }

size_t interface_hash(int idx);
size_t address_hash(const interface_entry *owner, int family, const void *addr, int prefix);
size_t route_hash(int family, const void *dst, const void *gw, int prefix, int oif);

} // namespace ifmgr_internal

#endif
