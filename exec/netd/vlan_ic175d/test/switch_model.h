// A register model of the IP175D switch standing behind phy_read/phy_write:
// tests link it instead of the MII access library. It answers PHY addresses
// 20 to 23 with 32 16-bit registers each, counts every read and write, keeps
// the writes in order, can be told to fail single registers, and emulates
// the one piece of switch behaviour the code waits on: a MAC table read
// keeps the busy flag up for a few reads and then loads the data registers.
#ifndef KEST_TEST_SWITCH_MODEL_H
#define KEST_TEST_SWITCH_MODEL_H

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace switch_model {

constexpr int kFirstPhy = 20;
constexpr int kPhys = 4;
constexpr int kRegs = 32;

struct access {
	int phy;
	int reg;
	int value;
	bool operator==(const access &o) const { return phy == o.phy && reg == o.reg && value == o.value; }
};

struct model {
	bool open = false;
	bool fail_init = false;
	int init_calls = 0;
	std::array<std::array<uint16_t, kRegs>, kPhys> r{};
	std::map<std::pair<int, int>, int> reads, writes;
	std::vector<access> write_log;
	int read_total = 0, write_total = 0, bad_address = 0;
	std::set<std::pair<int, int>> fail_read, fail_write;
	// MAC address table emulation
	int mac_busy_reads = 3;		// busy-flag reads before the data is there
	int mac_busy_left = 0;
	std::map<int, std::array<uint16_t, 5>> mac_table;

	uint16_t &at(int phy, int reg) { return r[phy - kFirstPhy][reg]; }
	void reset_counts()
	{
		reads.clear();
		writes.clear();
		write_log.clear();
		read_total = write_total = bad_address = 0;
	}
	// Bits hi..lo of a register, straight from the model's storage.
	int bits(int phy, int reg, int hi, int lo) { return (at(phy, reg) >> lo) & ((1 << (hi - lo + 1)) - 1); }
};

// The model the linked phy_read/phy_write use; tests reset it freely.
model &sw();
void reset(bool open = true);

} // namespace switch_model

#endif
