/*
 * Declares the clock rate query; struct clk stays opaque here.
 */
#ifndef HOSTK_LINUX_CLK_H
#define HOSTK_LINUX_CLK_H
struct clk;
unsigned long clk_get_rate(struct clk *clk);
#endif
