// A look at the headset driver's own state, for checks the world cannot
// make from outside (the fuzzer's "no state the driver does not have").
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int hostk_insmod_kest_dhsg(void);
void hostk_rmmod_kest_dhsg(void);

int dhsg_probe_loaded(void);
int dhsg_probe_rx_status(void);
int dhsg_probe_rx_bitcnt(void);
int dhsg_probe_tx_phase(void);
int dhsg_probe_tx_cmd(void);
/* Commands waiting in the transmit queue. */
int dhsg_probe_txq_len(void);
/* Calls the input device's event handler as the input core would, for
 * events the core itself never hands on. */
int dhsg_probe_event(unsigned int type, unsigned int code, int value);

#ifdef __cplusplus
}
#endif
