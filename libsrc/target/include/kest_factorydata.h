/*
 * kest_factorydata: what production stored in /arche.
 *
 *   /arche/brandname  brand id digit, one separator, brand name
 *   /arche/sernum     serial number
 *   /arche/macaddr    MAC address text ("02:4B:45:53:54:01")
 *   /arche/bsz.dat    operating-hours counter, decimal
 *
 * Missing files are no error: they give an empty text, the brand "Tessmar",
 * brand id 0 and the serial number "1234567890". Brand name and id are read
 * once per process; the others on every call. Log category LCE_PBXTYPE.
 */
#ifndef KEST_FACTORYDATA_H
#define KEST_FACTORYDATA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum brandname_id_e {
	BRANDNAME_ID_TESSMAR = 0,	/* the maker's own brand, the default */
	BRANDNAME_ID_LUMARO = 1
} brandname_id_t;

/* The brand name (text after the id digit and its separator). */
const char *kest_getBrandName(void);
/* The brand id digit; 0 when missing or not a digit. */
int kest_getBrandName_id(void);

/* At most 32 characters (and serialsize - 1) of the serial number into
 * pserialnumber. 1 when read, 0 when the default "1234567890" was used. */
int kest_getPbxSerialNumber(char *pserialnumber, int serialsize);

/* 1; pt holds the MAC address text (empty when unknown). */
int kest_GetPbxMacAdresseStr(char *pt, int pt_size);
/* 1 with the six address bytes in pt; 0 (bytes zero) when pt_size is below
 * 6 or the stored text is not a MAC address. */
int kest_GetPbxMacAdresseBin(uint8_t *pt, int pt_size);

/* 1 with the operating-hours counter stored; 0 for a null pointer or when
 * the file cannot be read. */
int kest_get_betriebsstundenzaehler(uint32_t *betriebsstundenzaehler);

#ifdef __cplusplus
}
#endif

#endif /* KEST_FACTORYDATA_H */
