/*
 * Layout of the flash simulation's state file, shared by the FUSE daemon
 * (flashsim) and the test harness.
 *
 * The whole file is mapped MAP_SHARED by the daemon; every request it has
 * answered is therefore in the file the moment the reply leaves, and a
 * process killed between two requests leaves exactly what a power cut at
 * that point would leave on the chips. The harness maps the same file to
 * set up scenarios, inject faults and read the result the way a boot loader
 * would (raw pages, bad-block table, UBI update markers), but only while no
 * request is in flight.
 *
 * Host-only test tooling: native byte order, fixed-width fields.
 */
#ifndef FLASHSIM_STATE_H
#define FLASHSIM_STATE_H

#include <stddef.h>
#include <stdint.h>

namespace flashsim {

constexpr char kMagic[8] = {'F', 'L', 'S', 'I', 'M', '0', '0', '3'};
constexpr int kMaxMtd = 4;
constexpr int kMaxVol = 8;
constexpr int kTraceLen = 512;

/* Per eraseblock. Failure counters: >0 fails that many next times, <0 always. */
struct BlockState {
	uint8_t bad;		/* bad-block table entry */
	uint8_t pad[3];
	uint32_t erase_count;
	int32_t fail_erase;
	int32_t fail_program;	/* any page program in this block */
	int32_t fail_read;	/* any read touching this block */
	int32_t fail_markbad;	/* MEMSETBADBLOCK on this block */
	int32_t read_skip;	/* reads that succeed before fail_read applies */
};

struct MtdState {
	char name[16];		/* node name under /dev/mtd, e.g. "mtd1" */
	uint64_t size;
	uint32_t erasesize;
	uint32_t writesize;
	uint32_t oobsize;
	uint32_t pad;
	uint64_t data_off;	/* file offset of the contents */
	uint64_t page_off;	/* one byte per page: 1 = programmed since its erase */
	uint64_t block_off;	/* BlockState per eraseblock */
};

struct VolState {
	char node[16];		/* device node name, e.g. "ubi0_3" */
	char name[64];		/* UBI volume name as sysfs shows it */
	uint32_t lebs;		/* reserved logical eraseblocks */
	uint32_t pad;
	uint64_t capacity;	/* lebs * leb_size */
	uint64_t data_off;
	uint64_t upd_bytes;	/* announced by the update in progress */
	uint64_t upd_received;
	uint64_t data_bytes;	/* length of the last complete update */
	uint32_t upd_marker;	/* on flash: update begun and not completed */
	uint32_t updating;	/* kernel state: an open descriptor owns an update */
	uint64_t updating_fh;	/* that descriptor */
	uint32_t open_count;	/* kernel state */
	uint32_t update_count;	/* completed updates */
	int32_t fail_write;	/* write failures to inject, like BlockState */
	int32_t pad2;
};

enum TraceKind : uint8_t {
	TRACE_PROGRAM = 1,	/* MTD page write */
	TRACE_ERASE = 2,
	TRACE_MARKBAD = 3,
	TRACE_VOLUP = 4,	/* UBI_IOCVOLUP */
	TRACE_VOLWRITE = 5,
	TRACE_CUT = 6,		/* request refused: requester killed here */
};

struct TraceEntry {
	uint8_t kind;		/* TraceKind */
	uint8_t dev;		/* MTD index, or volume index for UBI kinds */
	int16_t result;		/* 0 or the negative errno the request got */
	uint32_t len;
	uint64_t off;
};

/* Faults the simulation saw: product behaviour real flash would punish. */
struct Faults {
	uint64_t double_program;	/* page programmed twice without an erase */
	uint64_t unaligned_write;	/* not whole pages */
	uint64_t bad_block_write;	/* program into a block marked bad */
	uint64_t bad_block_erase;	/* erase of a block marked bad */
	uint64_t bad_request;		/* out-of-range offsets, unknown ioctls */
};

struct Header {
	char magic[8];
	uint32_t version;
	uint32_t n_mtd;
	uint32_t n_vol;
	uint32_t leb_size;		/* UBI logical eraseblock size */
	uint64_t file_size;
	MtdState mtd[kMaxMtd];
	VolState vol[kMaxVol];

	/* Power cut: the cut_at-th mutating request (0-based, counted in
	 * `mutations`) made by process cut_pid is not carried out; that
	 * process is killed with SIGKILL instead. -1: no cut. */
	int64_t cut_at;
	int32_t cut_pid;
	uint32_t cut_done;
	uint64_t mutations;

	uint32_t ioctl_delay_ms;	/* every MTD ioctl takes this long */
	uint32_t pad0;

	Faults faults;
	char last_fault[160];

	uint32_t trace_len;		/* entries recorded since the last reset */
	uint32_t pad;
	TraceEntry trace[kTraceLen];	/* the first kTraceLen mutations */
};

constexpr uint32_t kVersion = 3;

inline uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

} // namespace flashsim

#endif /* FLASHSIM_STATE_H */
