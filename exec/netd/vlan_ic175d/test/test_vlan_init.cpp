// The MII access is opened on the first setup only, even when that fails.
// Its own executable: the "opened once" state lives for the whole process.

#include "vlan.h"

#include "kest_log_capture.h"
#include "switch_model.h"

#include <gtest/gtest.h>

using switch_model::sw;

TEST(SetupSwitchVlanInit, OpensOnceEvenAfterAFailure)
{
	switch_model::reset(false);
	kest_test::log_reset();
	sw().fail_init = true;
	vlan_config in{1, 10, 0}, ex{1, 20, 3};
	setup_switch_vlan(&in, &ex);
	EXPECT_EQ(sw().init_calls, 1);
	EXPECT_EQ(sw().read_total + sw().write_total, 0);

	// Even once the bus would work, the daemon does not retry the open: the
	// switch stays as it was and the setup only logs.
	sw().fail_init = false;
	setup_switch_vlan(&in, &ex);
	EXPECT_EQ(sw().init_calls, 1);
	EXPECT_EQ(sw().read_total + sw().write_total, 0);
	for (const auto &phy : sw().r)
		for (uint16_t v : phy)
			EXPECT_EQ(v, 0);
	EXPECT_EQ(kest_test::log_starting_with("kest_netd: setup_switch_vlan:").size(), 2u);
}
