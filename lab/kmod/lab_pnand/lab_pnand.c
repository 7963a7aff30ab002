// SPDX-License-Identifier: GPL-2.0
/*
 * lab_pnand: a NAND flash for the lab whose cells outlive the VM.
 *
 * nandsim keeps its pages in guest memory (or, with cache_file, in a file it
 * never updates on erase), so nothing of it survives killing the VM in the
 * middle of an update. Here the cells are the memory of QEMU's ivshmem-plain
 * device, which QEMU maps MAP_SHARED from a host file: every page program
 * and every erase is in that file the moment the instruction that made it
 * has run, and a VM killed at any point leaves exactly what a power cut
 * there would leave on the chip (up to the atomicity of one copy loop).
 *
 * Geometry as on the boards: 2 KiB pages, 512-byte sub-pages (so UBI's two
 * headers share a page and a logical block is 129024 bytes), 128 KiB
 * eraseblocks. Programming only clears bits, as on NAND. The shared memory
 * holds the data of all blocks, then one byte per block: 0xFF good, anything
 * else bad (the host marks factory bad blocks there before the first boot).
 * Partitions: boot loader (32 blocks), boot marker (4 blocks), UBI (rest).
 */
#include <linux/io.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>
#include <linux/pci.h>
#include <linux/string.h>

#define PN_PAGE		2048
#define PN_SUBPAGE	512
#define PN_BLOCK	(128 * 1024)

static unsigned int blocks = 256;
module_param(blocks, uint, 0444);
MODULE_PARM_DESC(blocks, "eraseblocks of the flash (default 256: 32 MiB)");

struct pnand {
	struct mtd_info mtd;
	u8 *cells;
	u8 *bbt;
};

static struct mtd_partition pn_parts[] = {
	{ .name = "bootloader", .offset = 0, .size = 32 * PN_BLOCK },
	{ .name = "bootmarker", .offset = MTDPART_OFS_APPEND, .size = 4 * PN_BLOCK },
	{ .name = "ubi", .offset = MTDPART_OFS_APPEND, .size = MTDPART_SIZ_FULL },
};

static struct pnand *to_pn(struct mtd_info *mtd)
{
	return container_of(mtd, struct pnand, mtd);
}

static int pn_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u_char *buf)
{
	memcpy(buf, to_pn(mtd)->cells + from, len);
	*retlen = len;
	return 0;
}

static int pn_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u_char *buf)
{
	u8 *cell = to_pn(mtd)->cells + to;
	size_t i;

	/* The chip programs whole sub-pages; anything else is a caller's bug. */
	if ((to % PN_SUBPAGE) || (len % PN_SUBPAGE))
		return -EINVAL;
	for (i = 0; i < len; i++)
		cell[i] &= buf[i];
	*retlen = len;
	return 0;
}

static int pn_erase(struct mtd_info *mtd, struct erase_info *instr)
{
	struct pnand *pn = to_pn(mtd);
	u64 addr;

	for (addr = instr->addr; addr < instr->addr + instr->len; addr += PN_BLOCK) {
		if (pn->bbt[div_u64(addr, PN_BLOCK)] != 0xFF) {
			instr->fail_addr = addr;
			return -EIO;
		}
		memset(pn->cells + addr, 0xFF, PN_BLOCK);
	}
	return 0;
}

static int pn_block_isbad(struct mtd_info *mtd, loff_t ofs)
{
	return to_pn(mtd)->bbt[div_u64(ofs, PN_BLOCK)] != 0xFF;
}

static int pn_block_markbad(struct mtd_info *mtd, loff_t ofs)
{
	to_pn(mtd)->bbt[div_u64(ofs, PN_BLOCK)] = 0;
	return 0;
}

static int pn_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	u64 need = (u64)blocks * PN_BLOCK + blocks;
	struct pnand *pn;
	int err;

	pn = devm_kzalloc(&pdev->dev, sizeof(*pn), GFP_KERNEL);
	if (!pn)
		return -ENOMEM;
	err = pcim_enable_device(pdev);
	if (err)
		return err;
	err = pcim_iomap_regions(pdev, BIT(2), "lab_pnand");
	if (err)
		return err;
	if (pci_resource_len(pdev, 2) < need) {
		dev_err(&pdev->dev, "shared memory of %llu bytes, %llu needed\n",
			(u64)pci_resource_len(pdev, 2), need);
		return -ENOSPC;
	}
	/* Ordinary cached memory: the BAR is RAM of the host file. */
	pn->cells = devm_memremap(&pdev->dev, pci_resource_start(pdev, 2), need, MEMREMAP_WB);
	if (IS_ERR(pn->cells))
		return PTR_ERR(pn->cells);
	pn->bbt = pn->cells + (u64)blocks * PN_BLOCK;

	pn->mtd.name = "lab_pnand";
	pn->mtd.owner = THIS_MODULE;
	pn->mtd.dev.parent = &pdev->dev;
	pn->mtd.type = MTD_NANDFLASH;
	pn->mtd.flags = MTD_CAP_NANDFLASH;
	pn->mtd.size = (u64)blocks * PN_BLOCK;
	pn->mtd.erasesize = PN_BLOCK;
	pn->mtd.writesize = PN_PAGE;
	pn->mtd.writebufsize = PN_PAGE;
	pn->mtd.subpage_sft = 2;	/* 2048 >> 2 = 512 */
	pn->mtd.oobsize = 64;
	pn->mtd._read = pn_read;
	pn->mtd._write = pn_write;
	pn->mtd._erase = pn_erase;
	pn->mtd._block_isbad = pn_block_isbad;
	pn->mtd._block_markbad = pn_block_markbad;
	pci_set_drvdata(pdev, pn);
	return mtd_device_register(&pn->mtd, pn_parts, ARRAY_SIZE(pn_parts));
}

static void pn_remove(struct pci_dev *pdev)
{
	struct pnand *pn = pci_get_drvdata(pdev);

	WARN_ON(mtd_device_unregister(&pn->mtd));
}

static const struct pci_device_id pn_ids[] = {
	{ PCI_DEVICE(0x1af4, 0x1110) },	/* ivshmem */
	{ }
};
MODULE_DEVICE_TABLE(pci, pn_ids);

static struct pci_driver pn_driver = {
	.name = "lab_pnand",
	.id_table = pn_ids,
	.probe = pn_probe,
	.remove = pn_remove,
};
module_pci_driver(pn_driver);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Lab NAND flash kept in a host file (ivshmem)");
