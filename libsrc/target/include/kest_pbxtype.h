/*
 * kest_pbxtype: what device this is.
 *
 * The device type comes from the hardware id the boot loader puts on the
 * kernel command line ("id=<n>" in /proc/cmdline); it is worked out on the
 * first call and kept. A product table indexed by device type gives names,
 * product number, station-type (ETS) id and capabilities; a second table maps
 * station-type ids to device types. The station-type predicates sort
 * telephone station types into families.
 *
 * Short names and host names are plain letters, digits and hyphens: the
 * first seven characters of a short name start the phone's DHCP host name,
 * and the host name is the DHCP vendor class, quoted on a shell command line.
 *
 * Log category LCE_PBXTYPE. Thread-safe; the first call may come from any
 * thread.
 */
#ifndef KEST_PBXTYPE_H
#define KEST_PBXTYPE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
	PBX_TYPE_UNDEFINED = 0,
	/* telephone systems */
	PBX_TYPE_TX_MINI = 1,
	PBX_TYPE_TX_COMPACT = 2,
	PBX_TYPE_TX_COMPACT_PLUS = 3,
	PBX_TYPE_TX_BUSINESS = 4,
	PBX_TYPE_TX_BUSINESS_XL = 5,
	PBX_TYPE_TX_OFFICE = 6,
	PBX_TYPE_TX_OFFICE_PRO = 7,
	PBX_TYPE_TX_VIRTUAL = 8,
	/* VoIP system telephones */
	PBX_TYPE_ORVIK = 9,
	PBX_TYPE_ORVIK_PLUS = 10,
	PBX_TYPE_KITE_10 = 11,
	PBX_TYPE_KITE_20 = 12,
	PBX_TYPE_KITE_30 = 13,
	PBX_TYPE_VELA = 14,		/* hardware id 1 */
	PBX_TYPE_TAMIR = 15,		/* hardware id 3 */
	PBX_TYPE_SARNO = 16,		/* hardware id 2 */
	PBX_TYPE_KITE_40 = 17,
	PBX_TYPE_KITE_50 = 18,
	PBX_TYPE_PELKA = 19,		/* hardware ids 4 and 5; the fallback */
	/* digital system telephones */
	PBX_TYPE_WREN_10 = 20,
	PBX_TYPE_WREN_20 = 21,
	PBX_TYPE_WREN_30 = 22,
	PBX_TYPE_WREN_40 = 23,
	PBX_TYPE_WREN_50 = 24,
	/* analogue and DECT */
	PBX_TYPE_PALLO = 25,
	PBX_TYPE_SOREL = 26,
	PBX_TYPE_BRANT = 27,
	PBX_TYPE_BRANT_REPEATER = 28,
	/* partner devices */
	PBX_TYPE_KEY_MODULE = 29,
	PBX_TYPE_KEY_MODULE_XL = 30,
	PBX_TYPE_DOOR_INTERCOM = 31,
	PBX_TYPE_ISDN_GATEWAY = 32,
	PBX_TYPE_ANALOG_GATEWAY = 33,
	PBX_TYPE_GSM_GATEWAY = 34,
	PBX_TYPE_SIP_GATEWAY = 35,
	PBX_TYPE_CONFERENCE = 36,
	PBX_TYPE_HEADSET_BASE = 37,
	PBX_TYPE_SOFTPHONE = 38,
	PBX_TYPE_MOBILE_CLIENT = 39,
	PBX_TYPE_ATTENDANT = 40,
	PBX_TYPE_VOICEMAIL = 41,
	PBX_TYPE_COUNT = 42
} kest_PbxTypeEnum;

typedef enum {
	SystelProtUndef = 0,
	SystelProtST2 = 1,
	SystelProtST3 = 2,
	SystelProtST4 = 3
} SytelProtVersion;

typedef enum {
	VoipIfcNone = 0,
	VoipIfc1 = 1,
	VoipIfc2 = 2
} VoipIfcType;

#define PBX_FLAG_IS_PBX 0x01u
#define PBX_FLAG_IS_TEL 0x02u
#define PBX_FLAG_VOIP_IFC1 0x04u
#define PBX_FLAG_VOIP_IFC2 0x08u

typedef struct pbx_info_s {
	const char *shortName;	/* first 7 characters: DHCP host-name prefix */
	const char *name;
	const char *hostName;	/* DHCP vendor class */
	uint16_t number;	/* product number */
	uint8_t etsid;		/* station-type id, 0 for none */
	uint32_t flags;		/* PBX_FLAG_* */
	SytelProtVersion proto;
} pbx_info;

extern const pbx_info pbx_infos[PBX_TYPE_COUNT];

/* Device type from the kernel command line's "id=", computed once. An
 * unknown or missing id gives PBX_TYPE_PELKA and an error line. */
int kest_getPbxType(void);

const char *kest_getPbxName(int use_short);
const char *kest_getPbxHostName(void);
uint16_t kest_getPbxNummer(void);
uint8_t kest_GetAnlagenID(void);

/* The same for the device type of a station-type id (0 and unknown ids
 * give the undefined type). */
const char *kest_getEtsIdTxt(int ets_id);
const char *kest_getPbxNameByEtsId(int use_short, int ets_id);
const char *kest_getPbxHostNameByEtsId(int ets_id);
int kest_chkPbxByEtsId(int ets_id);
int kest_chkTelByEtsId(int ets_id);
VoipIfcType kest_getVoipIfcByEtsId(int ets_id);
SytelProtVersion kest_getSystelProtByEtsId(int ets_id);

/* format: scanf patterns separated by single blanks, each "key=<conversion>"
 * ("id=%d console=%s"), one pointer argument per pattern in that order.
 * Every /proc/cmdline token "key=value" is converted with the pattern of its
 * key (at most one conversion per pattern). Returns the number of values
 * converted; 0 when /proc/cmdline cannot be read. */
int kest_parseKrnlCmdline(const char *format, ...) __attribute__((format(scanf, 1, 2)));

/* ---- station types ------------------------------------------------------- */

int st_is_voip_systel(uint8_t sttyp);
int st_chk_typ_tvrel_kite_fam(uint8_t sttyp);
int st_chk_typ_tvrel_wren_fam(uint8_t sttyp);
int st_chk_typ_tvrel_lark_fam(uint8_t sttyp);
int st_chk_typ_tvrel_finch_fam(uint8_t sttyp);
int st_chk_typ_tvrel_kite_wren_fam(uint8_t sttyp);
int st_chk_typ_tvrel_fam(uint8_t sttyp);
int st_chk_typ_pallo(uint8_t sttyp);
int st_chk_typ_sorel(uint8_t sttyp);
int st_chk_typ_DECT_brant(uint8_t sttyp);
int st_chk_typ_DECT_fam(uint8_t sttyp);

#ifdef __cplusplus
}
#endif

#endif /* KEST_PBXTYPE_H */
