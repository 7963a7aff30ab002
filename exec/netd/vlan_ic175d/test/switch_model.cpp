/*
 * Holds one in-memory register bank and answers the phylib calls from it. Accesses pass the open
 * check, then the address check, and are then counted before an injected failure applies, so a
 * failed access to a valid address still shows in the counters. PHY 21 register 14 also drives the
 * table-read emulation: a write can start it and later reads advance it.
 */
#include "switch_model.h"

#include "phylib.h"

namespace switch_model {

namespace {
model the_model;

bool in_range(int phy, int reg)
{
	return phy >= kFirstPhy && phy < kFirstPhy + kPhys && reg >= 0 && reg < kRegs;
}

// PHY 21 register 14: bit 15 start, bit 13 busy, bits 12-11 command,
// bits 9-0 index. A started read (command 2) stays busy for mac_busy_reads
// reads of the register, then clears start and busy and loads registers
// 15 to 19 with the addressed entry.
void mac_command_written()
{
	model &m = the_model;
	uint16_t &ctl = m.at(21, 14);
	if ((ctl & 0x8000) && ((ctl >> 11) & 3) == 2) {
		ctl |= 0x2000;
		m.mac_busy_left = m.mac_busy_reads;
	}
}

void mac_status_read()
{
	model &m = the_model;
	uint16_t &ctl = m.at(21, 14);
	// A negative count leaves the busy flag up for good, which emulates a switch that never
	// answers.
	if (!(ctl & 0x2000) || m.mac_busy_left < 0)
		return;
	// With mac_busy_reads at 3, reads one to three still show busy and the fourth delivers the
	// data.
	if (m.mac_busy_left > 0) {
		--m.mac_busy_left;
		return;
	}
	ctl &= static_cast<uint16_t>(~0xA000);
	const int idx = ctl & 0x3FF;
	// An index without a row in mac_table loads five zero words.
	std::array<uint16_t, 5> data{};
	auto it = m.mac_table.find(idx);
	if (it != m.mac_table.end())
		data = it->second;
	for (int i = 0; i < 5; ++i)
		m.at(21, 15 + i) = data[i];
}
} // namespace

model &sw()
{
	return the_model;
}

void reset(bool open)
{
	the_model = model{};
	the_model.open = open;
}

} // namespace switch_model

using switch_model::the_model;

extern "C" int phylib_init(const char *)
{
	++the_model.init_calls;
	the_model.open = !the_model.fail_init;
	return the_model.open ? 0 : -1;
}

extern "C" int phylib_close(void)
{
	the_model.open = false;
	return 0;
}

extern "C" int phy_read(int addr, int reg)
{
	auto &m = the_model;
	if (!m.open)
		return -1;
	if (!switch_model::in_range(addr, reg)) {
		++m.bad_address;
		return -1;
	}
	++m.read_total;
	++m.reads[{addr, reg}];
	if (m.fail_read.count({addr, reg}))
		return -1;
	// Runs before the value is fetched, so the read that completes the command already returns
	// busy cleared.
	if (addr == 21 && reg == 14)
		switch_model::mac_status_read();
	return m.at(addr, reg);
}

extern "C" int phy_write(int addr, int reg, int value)
{
	auto &m = the_model;
	if (!m.open)
		return -1;
	if (!switch_model::in_range(addr, reg) || value < 0 || value > 0xFFFF) {
		++m.bad_address;
		return -1;
	}
	++m.write_total;
	++m.writes[{addr, reg}];
	if (m.fail_write.count({addr, reg}))
		return -1;
	m.write_log.push_back({addr, reg, value});
	m.at(addr, reg) = static_cast<uint16_t>(value);
	if (addr == 21 && reg == 14)
		switch_model::mac_command_written();
	return 0;
}
