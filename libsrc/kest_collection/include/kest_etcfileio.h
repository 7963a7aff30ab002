/*
 * kest_etcfileio: the small settings files under /data/etc.
 *
 * A settings file is a list of lines "key value", the key carrying its
 * trailing colon ("ip-address: 192.168.0.240"). Keys match case-insensitively
 * over the key's length, values are case-sensitive ("yes" is true, "YES" is
 * not); the first matching line wins and unknown lines are ignored. Readers
 * fill a fixed-size record (texts cut to their field, always terminated) and
 * supply defaults for missing keys; writers produce the whole file.
 *
 * Results: 0 on success, -1 for a null argument or a file that cannot be
 * opened, unless a function says otherwise. Nothing here logs except
 * kest_writeFTPPasswd(). No locking: every call opens and closes its own file.
 *
 * Writers never let a value break the line structure: a value is written up
 * to its first line break. The proxy-credentials and FTP password files hold
 * secrets and are created (or reset to) mode 0600.
 */
#ifndef KEST_ETCFILEIO_H
#define KEST_ETCFILEIO_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "kestlog.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KEST_ETH_CONF_FILE "/data/etc/eth.conf"
#define KEST_ETH_CONF_FACTORY_FILE "/data/etc/eth.conf.factory"
#define KEST_SYSLOGD_CONF_FILE "/data/etc/syslogd.conf"
#define KEST_RESOLV_CONF_FILE "/data/etc/resolv.conf"
#define KEST_RESOLV_DHCP_FILE "/data/etc/resolv.dhcp"
#define KEST_RESOLV_SWITCH_LINK "/data/etc/resolv.switch"

/* Network settings (eth.conf). Natural alignment: 236 bytes with one pad
 * byte before httpPort and one at the end; the reader clears the whole
 * record, pads included, so two records compare byte for byte. */
typedef struct kest_Eth_s {
	bool dhcp;			/* "dhcp-client:"   default true */
	char ownIP[16];			/* "ip-address:"    default "192.168.0.240" */
	char netmask[16];		/* "net-mask:"      default "255.255.255.0" */
	char gateway[16];		/* "gateway:"       default "0.0.0.0" */
	char ipv6Addr[51];		/* "ipv6-address:" */
	char ipv6Gateway[47];		/* "ipv6-gateway:" */
	uint16_t httpPort;		/* "http-port:"     default 80 */
	uint16_t httpsPort;		/* "https-port:"    default 443 */
	char apipaIP[16];		/* "apipa-address:" */
	char vlan_int[32];		/* "vlan-int:"  "state id prio", parsed by the daemon */
	char vlan_ext[32];		/* "vlan-ext:" */
	bool useVPN;			/* "vpn:" */
	bool forceHttps;		/* "force-https:" */
	bool forceResolvConf;		/* "force-resolv.conf:" */
} kest_EthParams;

typedef struct kest_Resolv_s {
	char dns1IP[47];
	char dns2IP[47];
} kest_ResolvParams;

typedef struct kest_Svip_s {
	char svipAddr[47];
	char svipMask[47];
} kest_SvipParams;

typedef struct kest_ProxyParams_s {
	bool useProxy;
	char proxyUrl[256];
	uint16_t proxyPort;
} kest_ProxyParams;

typedef struct kest_ProxyAuthParams_s {
	bool useProxyAuth;
	char user[64];
	char passwd[64];
} kest_ProxyAuthParams;

typedef enum {
	KESTDB_NOTIFY_LEVEL_SYSTEM_INFO = 0,
	KESTDB_NOTIFY_LEVEL_MINOR_MALFUNCT = 1,
	KESTDB_NOTIFY_LEVEL_MAJOR_MALFUNCT = 2,
	KESTDB_NOTIFY_LEVEL_SECURITY_WARNING = 3,
	KESTDB_NOTIFY_LEVEL_COUNT = 4
} kestdb_NotifyLevelIndex;

typedef struct kestdb_NotifyLevel_s {
	uint8_t notifyActive;
	uint16_t notifyDelay;
} kestdb_NotifyLevel;

/* Remote logging (syslogd.conf). */
typedef struct remote_logging_s {
	bool active;
	bool srv_active;
	char srv_addr[47];
	uint16_t srv_port;
	bool notify;
	kestdb_NotifyLevel notifyLevels[KESTDB_NOTIFY_LEVEL_COUNT];
} remote_logging_t;

typedef enum mem_type_e {
	MEM_TYPE_UNKNOWN = 0,
	MEM_TYPE_BYTE_BUFFER = 1,
	MEM_TYPE_STRING_BUFFER = 2,
	MEM_TYPE_MALLOC_BUFFER = 3
} mem_type_t;

/* A caller's destination buffer for the generic string readers. */
typedef struct mem_buf_s {
	union {
		uint8_t *buf;
		char *str;
		void *p;
	};
	uint32_t len;		/* size of the buffer in bytes */
	mem_type_t type;	/* not interpreted here */
} mem_buf_t;

/* ---- basic lookup --------------------------------------------------------- */

/* Finds the first line (from the start with doRewind, else from the current
 * position) that begins with key and copies its trimmed rest into value, cut
 * to valueSize - 1 characters. Lines longer than 1023 characters are read as
 * several lines. 0 if found; -1 if not (value untouched) or for null args. */
int kest_readValue(FILE *file, bool doRewind, const char *key, char *value, uint16_t valueSize);

/* ---- network settings ----------------------------------------------------- */

/* Defaults, then the file. -1 (record holds the defaults) when it cannot be
 * opened. */
int kest_readEthParams(const char *fileName, kest_EthParams *params);
/* The file text in a new buffer the caller frees with free(); *p_len is its
 * length. A port of 0 is replaced in params itself by 80 or 443. */
int kest_buildEthParamsBuffer(kest_EthParams *params, char **buff_in, uint32_t *p_len);
/* Writes buff_in (len bytes) or, without it, the text built from params;
 * then, when params is given, points /data/etc/resolv.switch at resolv.conf
 * (forceResolvConf or no DHCP) or resolv.dhcp. */
int kest_writeEthParams(kest_EthParams *params, const char *fileName, const char *buff_in, uint32_t len);

/* ---- name servers (two "nameserver <addr>" lines) ------------------------- */

int kest_readResolvParams(const char *fileName, kest_ResolvParams *params);
int kest_buildResolvParamsBuffer(const kest_ResolvParams *params, char **buff_in, uint32_t *p_len);
int kest_writeResolvParams(const kest_ResolvParams *params, const char *fileName, const char *buff_in,
			   uint32_t len);

/* ---- second network address ---------------------------------------------- */

/* -1 also when a key is missing. */
int kest_readSvipParams(const char *fileName, kest_SvipParams *params);
/* 0, or a negative value when writing failed. */
int kest_writeSvipParams(const char *fileName, const kest_SvipParams *params);

/* ---- HTTP proxy and its credentials -------------------------------------- */

int kest_readProxyParams(const char *fileName, kest_ProxyParams *params);
int kest_writeProxyParams(const kest_ProxyParams *params, const char *fileName);
int kest_readProxyAuthParams(const char *fileName, kest_ProxyAuthParams *params);
/* Mode 0600: the file holds the password. */
int kest_writeProxyAuthParams(const kest_ProxyAuthParams *params, const char *fileName);
/* base64 of "user:passwd" into buffer (empty when it does not fit). */
char *kest_getProxyAuthBase64Basicname(const kest_ProxyAuthParams *params, char *buffer, uint16_t bufferSize);

/* ---- remote logging ------------------------------------------------------- */

int kest_read_LoggingServerParams(const char *fileName, remote_logging_t *rl);
/* Returns the result of closing the file (-1 for null args or no file). */
int kest_write_LoggingServerParams(const char *fileName, const remote_logging_t *rl);
int read_File_LoggingServerParams(FILE *f, remote_logging_t *rl);
/* true when /data/etc/syslogd.conf differs from oLSP (first four keys);
 * nLSP is filled from the file in any case once it could be opened. */
bool kest_check4syslogd_LoggingServerParams(const remote_logging_t *oLSP, remote_logging_t *nLSP);

/* ---- FTP password file ---------------------------------------------------- */

/* One line "user:password:1:1::/data/ftp:/bin/false", mode 0600. A user
 * name or password holding ':' or a line break is refused (-1): it would
 * add fields or entries to the file. Logs in category. */
int kest_writeFTPPasswd(const char *fileName, const char *userName, const char *passWord,
			kestlog_category_t category);

/* ---- generic line readers and writers ------------------------------------ */

/* The trimmed value of the position-th line (from 0, after a rewind) that
 * begins with parseString; lines are read up to 127 characters. */
bool readIpAddr(FILE *ptr, mem_buf_t *dst, const char *parseString, int position);
bool readString(FILE *ptr, mem_buf_t *dst, const char *parseString);
/* From the current position: *value = the rest of the first line beginning
 * with parseString contains '1'. false when there is none. */
bool readBoolean(FILE *ptr, bool *value, const char *parseString);
/* "key value\n"; true when written. */
bool writeBoolean(FILE *ptr, bool value, const char *parseString);
bool writeString(FILE *ptr, const char *value, const char *parseString);

#ifdef __cplusplus
}
#endif

#endif /* KEST_ETCFILEIO_H */
