// Image container and signature check of the firmware updater.
#include "common.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include IMGUPDATER_PBXTYPE_HEADER  // kest_getPbxType()

#include "upd_log.h"

#include "fdio.h"

using imgupdater::read_full;
using imgupdater::unique_fd;

namespace {

constexpr size_t kNameOffset = 32;
constexpr size_t kCrcOffset = 4;
constexpr int kPelkaType = 19;

uint32_t load_be32(const unsigned char *p)
{
	return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

using bio_ptr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;


int verify_signature(upd_sign *sign, const unsigned char *key)
{
	bio_ptr bio(BIO_new_mem_buf(key, KEST_SIGNKEY_LEN), BIO_free);
	if (!bio)
		return IMGUPD_ERR_SIGNATURE;
	pkey_ptr pkey(d2i_PUBKEY_bio(bio.get(), nullptr), EVP_PKEY_free);
	if (!pkey)
		return IMGUPD_ERR_SIGNATURE;
	// EVP_VerifyFinal works on a copy of the digest state, so the same
	// context serves the next key.
	int rc = EVP_VerifyFinal(sign->ectxt, sign->sigbuf, sign->siglen, pkey.get());
	return rc == 1 ? IMGUPD_OK : IMGUPD_ERR_SIGNATURE;
}

} // namespace

int uboot_image_check_header(const unsigned char hdr[IMAGE_HEADER_SIZE])
{
	static const char who[] = "uboot_image_skip_header";
	unsigned char copy[IMAGE_HEADER_SIZE];
	memcpy(copy, hdr, sizeof(copy));
	uint32_t stored = load_be32(copy + kCrcOffset);
	memset(copy + kCrcOffset, 0, 4);
	uint32_t calc = uint32_t(crc32(0L, copy, sizeof(copy)));
	if (calc != stored)
		UPD_LOG(WARNING, "%s: wrong crc, calc=%08X read=%08X\n", who, calc, stored);

	// The name may fill all 32 bytes without a terminating NUL.
	char name[IMAGE_NAME_LEN + 1];
	memcpy(name, hdr + kNameOffset, IMAGE_NAME_LEN);
	name[IMAGE_NAME_LEN] = '\0';
	char *space = strchr(name, ' ');
	if (!space) {
		UPD_LOG(WARNING, "%s: No target information in image, name=%s", who, name);
		return IMGUPD_OK;
	}
	*space = '\0';
	if (strcmp(name, IMAGE_TARGET_NAME) != 0) {
		UPD_LOG(ERROR, "%s: Image for wrong target %s", who, name);
		return IMGUPD_ERR_IMAGE;
	}
	return IMGUPD_OK;
}

int uboot_image_skip_header(int fd)
{
	// A pipe or socket may hand the header over in pieces; only the end
	// of the input or an error makes it unreadable.
	unsigned char hdr[IMAGE_HEADER_SIZE];
	ssize_t n = read_full(fd, hdr, sizeof(hdr));
	if (n != ssize_t(sizeof(hdr))) {
		UPD_LOG(ERROR, "%s: read: %s", __func__, n < 0 ? strerror(errno) : "short read");
		return 1;
	}
	return uboot_image_check_header(hdr);
}

long long uboot_image_read_size(int fd)
{
	unsigned char b[4];
	ssize_t n = read_full(fd, b, sizeof(b));
	if (n != ssize_t(sizeof(b))) {
		UPD_LOG(ERROR, "%s: read: %s", __func__, n < 0 ? strerror(errno) : "short read");
		return -1;
	}
	return (long long)load_be32(b);
}

int image_read_container(int fd, long long sizes[3], unsigned char *sig, int *sig_len)
{
	static const char who[] = "do_update";

	if (uboot_image_skip_header(fd) != 0)
		return IMGUPD_ERR_IMAGE;

	long long size_sign = uboot_image_read_size(fd);
	if (size_sign == 0) {
		UPD_LOG(ERROR, "%s: invalid image: signature part missing", who);
		return IMGUPD_ERR_IMAGE;
	}
	if (size_sign > IMAGE_SIGN_MAX) {
		UPD_LOG(ERROR, "%s: invalid image: signature size (%lld) too big", who, size_sign);
		return IMGUPD_ERR_IMAGE;
	}
	for (int i = 0; i < 3; i++) {
		sizes[i] = uboot_image_read_size(fd);
		if (sizes[i] == 0) {
			// Only zero is refused here: a failed read (-1) shows up when
			// the rest of the table is read, with the value it gave.
			if (i == 0)
				UPD_LOG(ERROR, "%s: invalid image: script part missing", who);
			else if (i == 1)
				UPD_LOG(ERROR, "%s: invalid image: kernel part missing", who);
			else
				UPD_LOG(ERROR, "%s: invalid image: rootfs part missing", who);
			return IMGUPD_ERR_IMAGE;
		}
	}
	for (;;) {
		long long extra = uboot_image_read_size(fd);
		if (extra == 0)
			break;
		if (extra < 0) {
			UPD_LOG(ERROR, "%s: error reading header - %lld", who, extra);
			return IMGUPD_ERR_IMAGE;
		}
	}
	// An entry read short in front of a table that then went on normally
	// must not become a size; the signature buffer is sized by it.
	if (size_sign < 0 || sizes[0] < 0 || sizes[1] < 0 || sizes[2] < 0) {
		UPD_LOG(ERROR, "%s: error reading header - %lld", who, -1LL);
		return IMGUPD_ERR_IMAGE;
	}
	// A pipe may deliver the signature in pieces; only a real error or the
	// end of the input refuses it.
	errno = 0;
	ssize_t n = read_full(fd, sig, size_t(size_sign));
	if (n != ssize_t(size_sign)) {
		UPD_LOG(ERROR, "%s: error reading signature: %s", who,
			n < 0 ? strerror(errno) : "premature end of file");
		return IMGUPD_ERR_IMAGE;
	}
	*sig_len = int(size_sign);
	return IMGUPD_OK;
}

upd_sign *verify_init(const unsigned char *sig, int sig_len)
{
	// Before the first other OpenSSL call, or the library sets itself up
	// with its defaults. The image's trust rests on the built-in keys alone:
	// the OpenSSL configuration of the root file system being replaced (or
	// an OPENSSL_CONF in the environment) must not change how it is checked,
	// and parsing it costs the resident memory of the whole configuration
	// machinery. The process ends right after the check, so the clean-up at
	// exit would only touch pages to free what the exit frees anyway.
	if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) != 1)
		return nullptr;
	auto *sign = static_cast<upd_sign *>(calloc(1, sizeof(upd_sign)));
	if (!sign) {
		UPD_LOG(ERROR, "%s: OOM", __func__);
		return nullptr;
	}
	sign->ectxt = EVP_MD_CTX_new();
	if (!sign->ectxt) {
		UPD_LOG(ERROR, "%s: OOM", __func__);
		free(sign);
		return nullptr;
	}
	if (unsigned(sig_len) > IMAGE_SIGN_MAX) {
		UPD_LOG(ERROR, "%s: Invalid signature length", __func__);
		EVP_MD_CTX_free(sign->ectxt);
		free(sign);
		return nullptr;
	}
	memcpy(sign->sigbuf, sig, size_t(sig_len));
	sign->siglen = unsigned(sig_len);
	if (EVP_DigestInit(sign->ectxt, EVP_sha1()) != 1) {
		EVP_MD_CTX_free(sign->ectxt);
		free(sign);
		return nullptr;
	}
	return sign;
}

int verify_update(upd_sign *sign, const void *buf, size_t buf_len)
{
	return EVP_DigestUpdate(sign->ectxt, buf, buf_len) == 1 ? 0 : 1;
}

int verify_finish(upd_sign *sign)
{
	int type = kest_getPbxType();
	int rc = verify_signature(sign, kest_signkey_DUZIVAZOD);
	if (rc != IMGUPD_OK) {
		if (type != kPelkaType) {
			UPD_LOG(ERROR, "%s: firmware signature check failed", __func__);
		} else {
			UPD_LOG(INFO, "%s: firmware signature check failed with DOVODUD key, checking Norlix production",
				__func__);
			rc = verify_signature(sign, kest_signkey_NORLIX_PRODUCTION);
			if (rc != IMGUPD_OK) {
				UPD_LOG(INFO, "%s: firmware signature check failed with Norlix production key, checking Norlix staging",
					__func__);
				rc = verify_signature(sign, kest_signkey_NORLIX_STAGING);
				if (rc != IMGUPD_OK)
					UPD_LOG(ERROR, "%s: firmware signature check failed", __func__);
			}
		}
	}
	EVP_MD_CTX_free(sign->ectxt);
	sign->ectxt = nullptr;
	if (rc == IMGUPD_OK)
		UPD_LOG(INFO, "%s: firmware signature check ok", __func__);
	return rc;
}
