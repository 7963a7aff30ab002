/*
 * GoogleTest fixture for updater code that runs against the flash
 * simulation in this process: sandbox entered, a fresh World per test,
 * the updater's log categories at debug level into the capture file, and
 * a check after every test that the code under test did nothing real
 * flash would punish (double programs, partial pages, bad-block use).
 *
 * Include after the updater headers; needs kestlog.
 */
#ifndef FLASHSIM_FLASH_FIXTURE_H
#define FLASHSIM_FLASH_FIXTURE_H

#include <string>

#include <gtest/gtest.h>

#include "flashsim_harness.h"
#include "kestlog.h"

namespace flashsim {

inline void use_private_log_levels()
{
	static kestlog_level_mem_data_t levels;
	levels.layout_id = KESTLOG_LEVEL_MEM_LAYOUT_ID;
	levels.category_layout_id = kestlog_category_layout_id;
	for (int &l : levels.map)
		l = KESTLOG_LEVEL_NONE;
	levels.map[LCE_OTHER] = KESTLOG_LEVEL_ERROR;
	levels.map[LCE_UPDATER] = KESTLOG_LEVEL_DEBUG;
	levels.map[LCE_CD_INIT] = KESTLOG_LEVEL_DEBUG;
	kestlog_level_mem_init_private(&kestlog_level_mem, &levels);
}

inline void set_log_level(kestlog_category_t cat, kestlog_level_t level)
{
	kestlog_level_mem.ptr->map[cat] = level;
}

class FlashTest : public ::testing::Test {
protected:
	/* The layout of the test; override to change it. */
	virtual Config layout() { return Config::phone(4, 4); }

	void SetUp() override
	{
		std::string why;
		if (built_program("flashsim").empty())
			GTEST_SKIP() << "flash simulation not built for this target";
		if (!enter_sandbox(&why))
			GTEST_SKIP() << "no namespaces here: " << why;
		use_private_log_levels();
		ASSERT_TRUE(world.start(layout(), &why)) << why;
		mark = World::log_mark();
	}

	void TearDown() override
	{
		if (world.fault_count() != 0 && !expect_faults)
			ADD_FAILURE() << "flash faults:\n" << world.trace_text();
	}

	/* Log lines since the start of the test (or the last call). */
	std::string log()
	{
		std::string s = World::log_since(mark);
		return s;
	}
	void clear_log() { mark = World::log_mark(); }

	World world;
	off_t mark = 0;
	bool expect_faults = false;
};

} // namespace flashsim

#endif /* FLASHSIM_FLASH_FIXTURE_H */
