/*
 * The device tree as far as the drivers look at it: the board the test
 * chose (hostk_set_board).
 */
#include <stdio.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/of.h>

#include "hostk_core.h"

static struct {
	char board[128];
	int have_board;
} O;

void hostk_set_board(const char *compatible)
{
	O.have_board = compatible != NULL;
	if (compatible)
		snprintf(O.board, sizeof(O.board), "%s", compatible);
}

int of_machine_is_compatible(const char *compat)
{
	return O.have_board && strcmp(O.board, compat) == 0;
}

void hostk_of_reset(void)
{
	memset(&O, 0, sizeof(O));
}
