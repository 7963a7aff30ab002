// A chained hash index beside the cache's lists. The lists keep their order
// (newest first, which the getters hand out); the index only answers "is
// this key listed" in constant time, so absorbing a dump of N routes costs
// O(N) instead of O(N^2). Links live in the entries themselves, so indexing
// never allocates per entry; a failed bucket growth keeps the old table
// (slower, still correct).
#ifndef NETMON_INTRUSIVE_INDEX_H
#define NETMON_INTRUSIVE_INDEX_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace ifmgr_internal {

// Entry must have `Entry* hash_next` and `size_t hash`.
template <typename Entry>
class intrusive_index {
public:
	intrusive_index() = default;
	intrusive_index(const intrusive_index &) = delete;
	intrusive_index &operator=(const intrusive_index &) = delete;
	~intrusive_index() { free(buckets_); }

	void insert(Entry *e, size_t hash) noexcept
	{
		if (size_ + 1 > nbuckets_)
			grow();
		e->hash = hash;
		if (nbuckets_ == 0) {
			e->hash_next = overflow_;
			overflow_ = e;
		} else {
			Entry *&head = buckets_[hash & (nbuckets_ - 1)];
			e->hash_next = head;
			head = e;
		}
		++size_;
	}

	void remove(Entry *e) noexcept
	{
		for (Entry **pp = &chain(e->hash); *pp != nullptr; pp = &(*pp)->hash_next) {
			if (*pp == e) {
				*pp = e->hash_next;
				e->hash_next = nullptr;
				--size_;
				return;
			}
		}
	}

	template <typename Match>
	Entry *find(size_t hash, Match &&match) const noexcept
	{
		for (Entry *e = chain_const(hash); e != nullptr; e = e->hash_next)
			if (e->hash == hash && match(*e))
				return e;
		return nullptr;
	}

	void clear() noexcept
	{
		free(buckets_);
		buckets_ = nullptr;
		nbuckets_ = 0;
		size_ = 0;
		overflow_ = nullptr;
	}

private:
	Entry *&chain(size_t hash) noexcept
	{
		return nbuckets_ == 0 ? overflow_ : buckets_[hash & (nbuckets_ - 1)];
	}
	Entry *chain_const(size_t hash) const noexcept
	{
		return nbuckets_ == 0 ? overflow_ : buckets_[hash & (nbuckets_ - 1)];
	}

	void grow() noexcept
	{
		const size_t n = nbuckets_ == 0 ? 64 : nbuckets_ * 2;
		auto **fresh = static_cast<Entry **>(calloc(n, sizeof(Entry *)));
		if (fresh == nullptr)
			return;
		auto rehash = [&](Entry *e) {
			while (e != nullptr) {
				Entry *next = e->hash_next;
				Entry *&head = fresh[e->hash & (n - 1)];
				e->hash_next = head;
				head = e;
				e = next;
			}
		};
		for (size_t i = 0; i < nbuckets_; ++i)
			rehash(buckets_[i]);
		rehash(overflow_);
		overflow_ = nullptr;
		free(buckets_);
		buckets_ = fresh;
		nbuckets_ = n;
	}

	Entry **buckets_ = nullptr;
	size_t nbuckets_ = 0;	// power of two, or 0 while no table could be had
	size_t size_ = 0;
	Entry *overflow_ = nullptr;	// the one chain used while there is no table
};

// FNV-1a over raw key bytes; keys are small fixed-size structs.
inline uint64_t hash_bytes(const void *p, size_t n, uint64_t h = 1469598103934665603ull) noexcept
{
	const auto *b = static_cast<const uint8_t *>(p);
	for (size_t i = 0; i < n; ++i) {
		h ^= b[i];
		h *= 1099511628211ull;
	}
	return h;
}

// FNV's multiply only carries upwards, so its low bits (the bucket index)
// see little of the high key bytes; a 64-bit finalizer mixes them in.
inline size_t fold_hash(uint64_t h) noexcept
{
	h ^= h >> 33;
	h *= 0xff51afd7ed558ccdull;
	h ^= h >> 33;
	h *= 0xc4ceb9fe1a85ec53ull;
	h ^= h >> 33;
	return static_cast<size_t>(h ^ (h >> 32));
}

} // namespace ifmgr_internal

#endif
