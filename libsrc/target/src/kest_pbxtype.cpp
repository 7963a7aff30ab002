// Device type, product table, kernel command line, station types.

#include "kest_pbxtype.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "kestlog.h"

// Answers two kinds of question from one product table: what this device is, and what a given
// station-type id stands for. The first path runs once, from /proc/cmdline through
// kest_parseKrnlCmdline and type_of_hw_id into pbxType, and the kest_getPbx getters then index
// pbx_infos with it. The second turns the id into a row through a reverse map built from the table
// itself; ids without a row land on row 0, so those getters need no error path. The st_ predicates
// at the end work on literal id lists and do not consult the table.
#define PLOG(level, ...) KESTLOG_GUARDED(LCE_PBXTYPE, (level), 0, __VA_ARGS__)

namespace {
// Short aliases for the flags column of the table below; internal linkage keeps such general names
// out of other translation units.
constexpr uint32_t PBX = PBX_FLAG_IS_PBX;
constexpr uint32_t TEL = PBX_FLAG_IS_TEL;
constexpr uint32_t IFC1 = PBX_FLAG_VOIP_IFC1;
constexpr uint32_t IFC2 = PBX_FLAG_VOIP_IFC2;
} // namespace

// Product data. Station-type ids follow the families of the predicates
// below: 1, 2, 4, 250, 251 digital system telephones; 3, 246, 252 to 254 VoIP
// system telephones; 240 analogue, 241 the pallo, 243 the DECT base.
const pbx_info pbx_infos[PBX_TYPE_COUNT] = {
	/*  0 */ {"unknown", "Unknown device", "kest-unknown", 0, 0, 0, SystelProtUndef},
	/*  1 */ {"TXmini", "Tessmar TX mini", "kest-tx-mini", 1010, 100, PBX, SystelProtST3},
	/*  2 */ {"TXcomp", "Tessmar TX compact", "kest-tx-compact", 1020, 101, PBX | IFC1, SystelProtST3},
	/*  3 */ {"TXcompP", "Tessmar TX compact plus", "kest-tx-compact-plus", 1021, 102, PBX | IFC1, SystelProtST4},
	/*  4 */ {"TXbus", "Tessmar TX business", "kest-tx-business", 1030, 103, PBX | IFC1 | IFC2, SystelProtST4},
	/*  5 */ {"TXbusXL", "Tessmar TX business XL", "kest-tx-business-xl", 1031, 104, PBX | IFC1 | IFC2, SystelProtST4},
	/*  6 */ {"TXoff", "Tessmar TX office", "kest-tx-office", 1040, 105, PBX | IFC1 | IFC2, SystelProtST4},
	/*  7 */ {"TXoffP", "Tessmar TX office pro", "kest-tx-office-pro", 1041, 106, PBX | IFC1 | IFC2, SystelProtST4},
	/*  8 */ {"TXvirt", "Tessmar TX virtual", "kest-tx-virtual", 1050, 107, PBX | IFC2, SystelProtST4},
	/*  9 */ {"Orvik", "Tessmar Orvik IP phone", "kest-orvik", 2090, 246, TEL | IFC1, SystelProtST4},
	/* 10 */ {"OrvikP", "Tessmar Orvik plus IP phone", "kest-orvik-plus", 2091, 0, TEL | IFC1, SystelProtST4},
	/* 11 */ {"Kite10", "Tessmar Kite 10 IP", "kest-kite-10", 2110, 0, TEL | IFC1, SystelProtST4},
	/* 12 */ {"Kite20", "Tessmar Kite 20 IP", "kest-kite-20", 2120, 0, TEL | IFC1, SystelProtST4},
	/* 13 */ {"Kite30", "Tessmar Kite 30 IP", "kest-kite-30", 2130, 0, TEL | IFC1, SystelProtST4},
	/* 14 */ {"Vela", "Tessmar Vela IP phone", "kest-vela", 2140, 3, TEL | IFC1, SystelProtST4},
	/* 15 */ {"Tamir", "Tessmar Tamir IP phone", "kest-tamir", 2150, 254, TEL | IFC1, SystelProtST4},
	/* 16 */ {"Sarno", "Tessmar Sarno IP phone", "kest-sarno", 2160, 253, TEL | IFC1, SystelProtST4},
	/* 17 */ {"Kite40", "Tessmar Kite 40 IP", "kest-kite-40", 2170, 0, TEL | IFC1, SystelProtST4},
	/* 18 */ {"Kite50", "Tessmar Kite 50 IP", "kest-kite-50", 2180, 0, TEL | IFC1, SystelProtST4},
	/* 19 */ {"Pelka", "Tessmar Pelka IP phone", "kest-pelka", 2190, 252, TEL | IFC1, SystelProtST4},
	/* 20 */ {"Wren10", "Tessmar Wren 10", "kest-wren-10", 3010, 1, TEL, SystelProtST2},
	/* 21 */ {"Wren20", "Tessmar Wren 20", "kest-wren-20", 3020, 2, TEL, SystelProtST2},
	/* 22 */ {"Wren30", "Tessmar Wren 30", "kest-wren-30", 3030, 4, TEL, SystelProtST3},
	/* 23 */ {"Wren40", "Tessmar Wren 40", "kest-wren-40", 3040, 250, TEL, SystelProtST3},
	/* 24 */ {"Wren50", "Tessmar Wren 50", "kest-wren-50", 3050, 251, TEL, SystelProtST3},
	/* 25 */ {"Pallo", "Tessmar Pallo analogue phone", "kest-pallo", 4010, 241, TEL, SystelProtUndef},
	/* 26 */ {"Sorel", "Tessmar Sorel analogue phone", "kest-sorel", 4020, 240, TEL, SystelProtUndef},
	/* 27 */ {"Brant", "Tessmar Brant DECT base", "kest-brant", 4030, 243, TEL | IFC1, SystelProtST3},
	/* 28 */ {"BrantR", "Tessmar Brant DECT repeater", "kest-brant-repeater", 4031, 0, 0, SystelProtUndef},
	/* 29 */ {"KeyMod", "Tessmar key extension module", "kest-key-module", 5010, 0, 0, SystelProtUndef},
	/* 30 */ {"KeyModX", "Tessmar key extension module XL", "kest-key-module-xl", 5011, 0, 0, SystelProtUndef},
	/* 31 */ {"Door", "Tessmar door intercom", "kest-door", 5020, 0, IFC1, SystelProtUndef},
	/* 32 */ {"GwISDN", "Tessmar ISDN gateway", "kest-gw-isdn", 5030, 0, IFC1, SystelProtUndef},
	/* 33 */ {"GwAna", "Tessmar analogue gateway", "kest-gw-analog", 5031, 0, IFC1, SystelProtUndef},
	/* 34 */ {"GwGSM", "Tessmar GSM gateway", "kest-gw-gsm", 5032, 0, IFC1, SystelProtUndef},
	/* 35 */ {"GwSIP", "Tessmar SIP gateway", "kest-gw-sip", 5033, 0, IFC1 | IFC2, SystelProtUndef},
	/* 36 */ {"Conf", "Tessmar conference phone", "kest-conference", 5040, 0, TEL | IFC1, SystelProtST4},
	/* 37 */ {"HsBase", "Tessmar headset base", "kest-headset-base", 5050, 0, 0, SystelProtUndef},
	/* 38 */ {"Soft", "Tessmar softphone", "kest-softphone", 6010, 0, TEL | IFC2, SystelProtST4},
	/* 39 */ {"Mobile", "Tessmar mobile client", "kest-mobile", 6020, 0, TEL | IFC2, SystelProtST4},
	/* 40 */ {"Attend", "Tessmar attendant console", "kest-attendant", 6030, 0, TEL | IFC1, SystelProtST4},
	/* 41 */ {"VMail", "Tessmar voice mail", "kest-voicemail", 6040, 0, IFC1, SystelProtUndef},
};

namespace {

// Station-type id -> device type, built from the etsid column so the two
// tables cannot disagree.
uint8_t ets_to_type(int ets_id)
{
	// Built on the first call; C++ guarantees that a function-local static is initialised once
	// even with concurrent callers.
	static const std::array<uint8_t, 256> map = [] {
		std::array<uint8_t, 256> m{};
		// Starts at 1 because row 0 is the undefined type, which doubles as the map's "no entry"
		// value.
		for (int t = 1; t < PBX_TYPE_COUNT; ++t) {
			const uint8_t id = pbx_infos[t].etsid;
			// Many rows have etsid 0, meaning none, and must not claim slot 0. Should two rows
			// share an id, the lower device type keeps it.
			if (id != 0 && m[id] == 0)
				m[id] = static_cast<uint8_t>(t);
		}
		return m;
	}();
	// Checked before the index is formed: -1 and 256 would fall outside the 256 entries. 255
	// passes but has no row, so the map yields 0 for it.
	if (ets_id <= 0 || ets_id > 255)
		return PBX_TYPE_UNDEFINED;
	return map[static_cast<size_t>(ets_id)];
}

// The reference is valid for any int, because ets_to_type falls back to row 0.
const pbx_info &row_of_ets(int ets_id) { return pbx_infos[ets_to_type(ets_id)]; }

// Written only by compute_pbx_type under first_call; read it through kest_getPbxType, which makes
// sure that has happened.
int pbxType = PBX_TYPE_UNDEFINED;
pthread_once_t first_call = PTHREAD_ONCE_INIT;

// Each result is a valid index into pbx_infos, and the getters rely on that without a range check.
// Hardware id 0 is a real device, so a missing id has to arrive as another value, here -1, to
// reach the default branch.
int type_of_hw_id(int hw_id)
{
	switch (hw_id) {
	case 0:
		return PBX_TYPE_ORVIK;
	case 1:
		return PBX_TYPE_VELA;
	case 2:
		return PBX_TYPE_SARNO;
	case 3:
		return PBX_TYPE_TAMIR;
	case 4:
	case 5:
		return PBX_TYPE_PELKA;
	default:
		PLOG(KESTLOG_LEVEL_ERROR, "unknown hw_id=%d", hw_id);
		return PBX_TYPE_PELKA;
	}
}

// Converts one "key=value" token with the pattern of its key. Only that one
// pattern is handed to sscanf, so a token can never reach a conversion (and
// pointer) that belongs to another pattern.
int parse_token(const char *token, const char *format, void *const *ptrs, int nptrs)
{
	// The first '=' ends the key, so a value may contain further ones, as in "root=UUID=1". Tokens
	// without one, such as "quiet", count as 0.
	const char *eq = strchr(token, '=');
	if (!eq)
		return 0;
	const size_t keylen = static_cast<size_t>(eq - token);
	const char *pat = format;
	for (int i = 0; i < nptrs && pat && *pat; ++i) {
		const char *end = strchr(pat, ' ');
		const size_t patlen = end ? static_cast<size_t>(end - pat) : strlen(pat);
		// The whole key must match. For token "idx=3" keylen is 3 and "id=" differs from "idx";
		// for "i=3" the prefix matches but pat[1] is 'd', not '='. The length test comes first so
		// that pat[keylen] stays inside this pattern.
		if (patlen > keylen && strncmp(pat, token, keylen) == 0 && pat[keylen] == '=') {
			// sscanf needs a terminated format, and the pattern inside the full string ends at a
			// blank.
			const std::string one(pat, patlen);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
			// Token and pattern both still carry "key=", which sscanf matches literally before it
			// converts. ptrs[i] belongs to this pattern because both are counted in the same
			// order.
			const int n = sscanf(token, one.c_str(), ptrs[i]);
#pragma GCC diagnostic pop
			// For "id=" sscanf runs out of input and returns EOF, which is negative; mapping it to
			// 0 keeps it from lowering the caller's sum.
			return n > 0 ? n : 0;
		}
		pat = end ? end + 1 : nullptr;
	}
	return 0;
}

} // namespace

extern "C" int kest_parseKrnlCmdline(const char *format, ...)
{
	if (!format)
		return 0;
	constexpr int kMaxPatterns = 32;
	void *ptrs[kMaxPatterns];
	// One pattern more than there are blanks. Each counted pattern takes one pointer from the
	// argument list, so the format must not hold double or trailing blanks.
	int nptrs = 1;
	for (const char *c = format; *c; ++c)
		if (*c == ' ')
			++nptrs;
	// Patterns beyond the array size are ignored: neither their pointers are fetched nor their
	// keys looked up.
	if (nptrs > kMaxPatterns)
		nptrs = kMaxPatterns;
	va_list ap;
	va_start(ap, format);
	// Collected up front because tokens come in command-line order, not pattern order, and a
	// va_list cannot be indexed.
	for (int i = 0; i < nptrs; ++i)
		ptrs[i] = va_arg(ap, void *);
	va_end(ap);

	const int fd = open("/proc/cmdline", O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		const int e = errno;
		PLOG(KESTLOG_LEVEL_ERROR, "Error opening file /proc/cmdline: %s", strerror(e));
		return 0;
	}
	char text[1024];
	// One byte is kept for the terminator, so at most 1023 bytes of the command line are searched.
	const ssize_t n = read(fd, text, sizeof text - 1);
	// Taken before close(), which may overwrite errno.
	const int e = errno;
	close(fd);
	if (n < 0) {
		PLOG(KESTLOG_LEVEL_ERROR, "Error reading from file /proc/cmdline: %s", strerror(e));
		return 0;
	}
	text[n] = '\0';
	PLOG(KESTLOG_LEVEL_EDEBUG, "krnl cmdline: %s", text);

	int converted = 0;
	char *save = nullptr;
	// strtok_r skips runs of separators, so no empty token turns up; the newline is in the set
	// because it would otherwise stick to the last value. A key that appears twice is converted
	// twice: the later value stays, and both add to the result.
	for (char *tok = strtok_r(text, " \n\t", &save); tok; tok = strtok_r(nullptr, " \n\t", &save))
		converted += parse_token(tok, format, ptrs, nptrs);
	return converted;
}

namespace {

void compute_pbx_type()
{
	// Stays -1 when no "id=" token converts, which type_of_hw_id reports and maps to its fallback.
	int hw_id = -1;
	kest_parseKrnlCmdline("id=%d", &hw_id);
	pbxType = type_of_hw_id(hw_id);
}

} // namespace

// Concurrent first callers wait for the one that reads the command line.
extern "C" int kest_getPbxType(void)
{
	pthread_once(&first_call, compute_pbx_type);
	return pbxType;
}

extern "C" const char *kest_getPbxName(int use_short)
{
	// The row is static data, so the returned text stays valid for the life of the process and
	// must not be freed.
	const pbx_info &r = pbx_infos[kest_getPbxType()];
	return use_short ? r.shortName : r.name;
}

extern "C" const char *kest_getPbxHostName(void) { return pbx_infos[kest_getPbxType()].hostName; }
extern "C" uint16_t kest_getPbxNummer(void) { return pbx_infos[kest_getPbxType()].number; }
extern "C" uint8_t kest_GetAnlagenID(void) { return pbx_infos[kest_getPbxType()].etsid; }

extern "C" const char *kest_getEtsIdTxt(int ets_id) { return row_of_ets(ets_id).shortName; }
extern "C" const char *kest_getPbxNameByEtsId(int use_short, int ets_id)
{
	const pbx_info &r = row_of_ets(ets_id);
	return use_short ? r.shortName : r.name;
}
extern "C" const char *kest_getPbxHostNameByEtsId(int ets_id) { return row_of_ets(ets_id).hostName; }
extern "C" int kest_chkPbxByEtsId(int ets_id) { return (row_of_ets(ets_id).flags & PBX_FLAG_IS_PBX) ? 1 : 0; }
extern "C" int kest_chkTelByEtsId(int ets_id) { return (row_of_ets(ets_id).flags & PBX_FLAG_IS_TEL) ? 1 : 0; }
extern "C" VoipIfcType kest_getVoipIfcByEtsId(int ets_id)
{
	const uint32_t f = row_of_ets(ets_id).flags;
	// The first interface takes precedence when a row has both flags: id 103 has IFC1 and IFC2 and
	// gives VoipIfc1, while 107 has only IFC2 and gives VoipIfc2.
	if (f & PBX_FLAG_VOIP_IFC1)
		return VoipIfc1;
	if (f & PBX_FLAG_VOIP_IFC2)
		return VoipIfc2;
	return VoipIfcNone;
}
extern "C" SytelProtVersion kest_getSystelProtByEtsId(int ets_id) { return row_of_ets(ets_id).proto; }

// ---- station types ----------------------------------------------------------

extern "C" int st_chk_typ_tvrel_kite_fam(uint8_t sttyp)
{
	// These are the etsid values of the Vela, Orvik, Pelka, Sarno and Tamir rows. The list is
	// separate from the table, so a changed or added id has to be entered in both places.
	return sttyp == 3 || sttyp == 246 || sttyp == 252 || sttyp == 253 || sttyp == 254;
}
extern "C" int st_is_voip_systel(uint8_t sttyp) { return st_chk_typ_tvrel_kite_fam(sttyp); }
extern "C" int st_chk_typ_tvrel_wren_fam(uint8_t sttyp)
{
	// The etsid values of the five Wren rows, kept by hand like the list above.
	return sttyp == 1 || sttyp == 2 || sttyp == 4 || sttyp == 250 || sttyp == 251;
}
// No station type belongs to this family, so the argument is left unnamed.
extern "C" int st_chk_typ_tvrel_lark_fam(uint8_t) { return 0; }
extern "C" int st_chk_typ_tvrel_finch_fam(uint8_t sttyp) { return st_chk_typ_tvrel_wren_fam(sttyp); }
extern "C" int st_chk_typ_tvrel_kite_wren_fam(uint8_t sttyp)
{
	return st_chk_typ_tvrel_kite_fam(sttyp) || st_chk_typ_tvrel_wren_fam(sttyp);
}
extern "C" int st_chk_typ_tvrel_fam(uint8_t sttyp)
{
	// The finch check forwards to the wren one, so this currently accepts the same ten ids as
	// st_chk_typ_tvrel_kite_wren_fam.
	return st_chk_typ_tvrel_finch_fam(sttyp) || st_chk_typ_tvrel_kite_fam(sttyp);
}
extern "C" int st_chk_typ_pallo(uint8_t sttyp) { return sttyp == 241; }
extern "C" int st_chk_typ_sorel(uint8_t sttyp) { return sttyp == 240; }
extern "C" int st_chk_typ_DECT_brant(uint8_t sttyp) { return sttyp == 243; }
extern "C" int st_chk_typ_DECT_fam(uint8_t) { return 0; }
