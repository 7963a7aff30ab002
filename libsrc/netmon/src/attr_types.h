// Attribute type bounds of the messages the monitor decodes.
//
// Each bound is one past the highest type the kernel headers of this build
// define, so every attribute a kernel of that age or older sends has its
// slot in the table. The kernel only ever adds types (a 6.x kernel sends
// link attributes up to the sixties, and IFLA_VLAN_PROTOCOL inside every
// VLAN's link information); a type above the bound comes from a kernel
// newer than the build and is reported once per type, not per message.
#pragma once

#include <linux/if_addr.h>
#include <linux/if_link.h>

namespace netmon_attr {

constexpr int link_max = __IFLA_MAX;
constexpr int addr_max = __IFA_MAX;
// Above every route attribute type any kernel has defined so far.
constexpr int route_max = 79;
constexpr int linkinfo_max = __IFLA_INFO_MAX;
constexpr int vlan_max = __IFLA_VLAN_MAX;

static_assert(link_max > IFLA_IFALIAS && addr_max > IFA_MULTICAST && linkinfo_max > IFLA_INFO_DATA &&
		      vlan_max > IFLA_VLAN_ID,
	      "the decoders read these attributes");
// The debug output tells the bounds apart by value.
static_assert(link_max != addr_max && link_max != route_max && addr_max != route_max, "bounds must differ");

} // namespace netmon_attr
