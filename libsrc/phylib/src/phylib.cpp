// MII register access over the Ethernet driver's ioctls.

#include "phylib.h"

#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The request the MII ioctls expect in the data area of struct ifreq:
// four 16-bit words (PHY address, register number, value in, value out).
struct mii_request {
	uint16_t phy_id;
	uint16_t reg_num;
	uint16_t val_in;
	uint16_t val_out;
};
static_assert(sizeof(mii_request) <= sizeof(ifreq::ifr_ifru), "MII request must fit in ifreq");

int s = -1;
ifreq ifr;

mii_request *request()
{
	return reinterpret_cast<mii_request *>(&ifr.ifr_ifru);
}

// The driver may not leave the interface name alone in every version, so
// the request is prepared afresh from the stored name for every access.
mii_request *prepare(int addr, int reg)
{
	mii_request *mii = request();
	std::memset(mii, 0, sizeof(*mii));
	mii->phy_id = static_cast<uint16_t>(addr);
	mii->reg_num = static_cast<uint16_t>(reg);
	return mii;
}

// The daemon's standard output is usually a file or a pipe, fully
// buffered, and the daemon never exits normally: without the flush these
// reports would only appear once 4 KiB of them had piled up.
void report(const char *op, int addr, int reg, int err)
{
	std::printf("Error: %s %d:%d: %d %s\n", op, addr, reg, err, std::strerror(err));
	std::fflush(stdout);
}

} // namespace

extern "C" int phylib_init(const char *ifname)
{
	if (s >= 0)
		close(s);
	s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0) {
		int err = errno;
		std::printf("Error: socket %d %s\n", err, std::strerror(err));
		std::fflush(stdout);
		return -1;
	}
	std::memset(&ifr, 0, sizeof(ifr));
	std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname ? ifname : "");
	return 0;
}

extern "C" int phylib_close(void)
{
	if (s >= 0)
		close(s);
	s = -1;
	return 0;
}

extern "C" int phy_read(int addr, int reg)
{
	if (s < 0)
		return -1;
	mii_request *mii = prepare(addr, reg);
	if (ioctl(s, SIOCGMIIREG, &ifr) < 0) {
		report("read", addr, reg, errno);
		return -1;
	}
	return mii->val_out;
}

extern "C" int phy_write(int addr, int reg, int value)
{
	if (s < 0)
		return -1;
	mii_request *mii = prepare(addr, reg);
	mii->val_in = static_cast<uint16_t>(value);
	if (ioctl(s, SIOCSMIIREG, &ifr) < 0) {
		report("write", addr, reg, errno);
		return -1;
	}
	return 0;
}
