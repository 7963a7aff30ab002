/* Host stand-in: the events are complete after <linux/tracepoint.h>;
 * nothing is generated a second time. */
