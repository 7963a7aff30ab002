/*
 * phylib: raw MII register access through the Ethernet driver.
 *
 * The phone's built-in switch has no bus of its own towards the CPU: its
 * control registers sit on the MDIO bus of the Ethernet controller and are
 * reached as ordinary MII registers of some PHY addresses. The Linux MII
 * ioctls (SIOCGMIIREG / SIOCSMIIREG) on the controller's interface carry one
 * 16-bit register read or write each.
 *
 * Contract:
 *  - phylib_init() must succeed before anything else; until then (or after
 *    phylib_close()) every access returns -1 without touching anything and
 *    without printing.
 *  - Access failures print one line "Error: read|write <addr>:<reg>: <errno>
 *    <text>" to standard output (the daemon's console) and return -1.
 *  - Not thread-safe: one socket and one request buffer per process. The
 *    daemon calls it from its main thread only.
 */
#ifndef KEST_PHYLIB_H
#define KEST_PHYLIB_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the ioctl socket and remembers ifname (at most 15 characters are
 * kept). 0, or -1 after printing "Error: socket <errno> <text>". */
int phylib_init(const char *ifname);

/* Closes the socket; later accesses return -1 until phylib_init(). Returns 0. */
int phylib_close(void);

/* The 16-bit value of register reg of PHY addr, or -1. */
int phy_read(int addr, int reg);

/* Writes the low 16 bits of value to register reg of PHY addr: 0 or -1. */
int phy_write(int addr, int reg, int value);

#ifdef __cplusplus
}
#endif

#endif /* KEST_PHYLIB_H */
