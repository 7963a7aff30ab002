/*
 * Counter operations as plain, unlocked reads and writes, enough while everything runs on one
 * thread.
 */
#ifndef HOSTK_LINUX_ATOMIC_H
#define HOSTK_LINUX_ATOMIC_H
typedef struct {
	int counter;
} atomic_t;
#define ATOMIC_INIT(i) { (i) }
#define atomic_read(v) ((v)->counter)
#define atomic_set(v, i) ((v)->counter = (i))
#define atomic_inc(v) ((v)->counter++)
#define atomic_dec(v) ((v)->counter--)
#endif
