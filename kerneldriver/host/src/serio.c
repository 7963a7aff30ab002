/*
 * The serio bus: ports the test creates, drivers that bind to them by id,
 * bytes delivered one interrupt per byte, and what the driver writes handed
 * to the port's peer (an emulated device).
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/kernel.h>
#include <linux/serio.h>

#include "hostk_core.h"

/* Models a bus on which ports and drivers may arrive in either order: adding one tries to bind it
   against the list of the other. A port carries two separate links: hostk_bound names the driver
   whose connect was accepted, while drv is set by serio_open and cleared by serio_close, and
   received bytes flow only while drv is set. Connect and disconnect run in process context, the
   receive callback in hard interrupt context. Writes go straight to the port's peer, if it has
   one. */
static struct {
	struct serio *ports;
	struct serio_driver *drivers;
	struct hostk_injector fail_serio_open, fail_serio_register;
} SE;

static int serio_id_matches(const struct serio_device_id *e, const struct serio *port)
{
	return (e->type == SERIO_ANY || e->type == port->id.type) &&
	       (e->proto == SERIO_ANY || e->proto == port->id.proto) &&
	       (e->extra == SERIO_ANY || e->extra == port->id.extra) &&
	       (e->id == SERIO_ANY || e->id == port->id.id);
}

static int serio_drv_matches(const struct serio_driver *drv, const struct serio *port)
{
	const struct serio_device_id *e;

	/* An entry with all four fields zero ends the table, and a driver without a table matches
	   nothing. */
	for (e = drv->id_table; e && (e->type || e->extra || e->id || e->proto); e++)
		if (serio_id_matches(e, port))
			return 1;
	return 0;
}

static void serio_try_bind(struct serio *port, struct serio_driver *drv)
{
	struct hostk_ctx_save cs;
	int err;

	if (port->hostk_bound || !serio_drv_matches(drv, port))
		return;
	/* Set before connect runs, so the port already counts as taken during the callback; a failure
	   clears it again, leaving the port free for another driver. */
	port->hostk_bound = drv;
	cs = hostk_ctx_enter(CTX_PROCESS, 0);
	err = drv->connect(port, drv);
	hostk_ctx_leave(cs, 0, "serio connect");
	if (err) {
		port->hostk_bound = NULL;
		if (port->drv)
			hostk_report_violation("failed connect left the serio port open");
	}
}

static void serio_unbind(struct serio *port)
{
	struct serio_driver *drv = port->hostk_bound;
	struct hostk_ctx_save cs;

	if (!drv)
		return;
	cs = hostk_ctx_enter(CTX_PROCESS, 0);
	if (drv->disconnect)
		drv->disconnect(port);
	hostk_ctx_leave(cs, 0, "serio disconnect");
	/* Disconnect is expected to call serio_close. A port left open is reported, then closed anyway
	   so that no more bytes reach the old driver. */
	if (port->drv)
		hostk_report_violation("disconnect left the serio port open");
	port->hostk_bound = NULL;
	port->drv = NULL;
}

static int hostk_serio_write(struct serio *serio, unsigned char byte)
{
	/* hostk_in_rx is set only while hostk_serio_rx is inside the driver's interrupt callback, so
	   this catches a driver that writes from there. */
	if (serio->hostk_in_rx)
		hostk_report_violation("serio_write from the receive callback of %s", serio->phys);
	if (serio->hostk_peer)
		serio->hostk_peer(serio->hostk_peer_ctx, byte);
	return 0;
}

struct serio *hostk_serio_add(uint8_t type, uint8_t proto, const char *phys, const char *name)
{
	struct serio *port = calloc(1, sizeof(*port));
	struct serio_driver *drv;

	if (!port)
		abort();
	port->id.type = type;
	port->id.proto = proto;
	snprintf(port->phys, sizeof(port->phys), "%s", phys ? phys : "");
	snprintf(port->name, sizeof(port->name), "%s", name ? name : "");
	port->write = hostk_serio_write;
	port->hostk_next = SE.ports;
	SE.ports = port;
	/* Drivers are added at the list head, so the one registered last is tried first; a failed
	   connect moves on to the next match. */
	for (drv = SE.drivers; drv && !port->hostk_bound; drv = drv->hostk_next)
		serio_try_bind(port, drv);
	return port;
}

void hostk_serio_remove(struct serio *port)
{
	struct serio **pp;

	/* Unbinding comes first because disconnect still needs a valid port. */
	serio_unbind(port);
	hostk_input_parent_removed(&port->dev);
	for (pp = &SE.ports; *pp; pp = &(*pp)->hostk_next) {
		if (*pp == port) {
			*pp = port->hostk_next;
			break;
		}
	}
	/* Actions tied to this port must be gone before its memory is. */
	hostk_cancel_actions(port);
	free(port);
	hostk_run_work();
}

int hostk_serio_is_bound(const struct serio *port)
{
	return port->hostk_bound != NULL;
}

void hostk_serio_set_peer(struct serio *port, hostk_serio_sink sink, void *ctx)
{
	port->hostk_peer = sink;
	port->hostk_peer_ctx = ctx;
}

void hostk_serio_rx(struct serio *port, const uint8_t *bytes, size_t n)
{
	struct hostk_ctx_save cs;
	size_t i;

	for (i = 0; i < n; i++) {
		/* Read again for each byte, since the callback may close the port. If it does so on the
		   first of three bytes, the other two are dropped. */
		struct serio_driver *drv = port->drv;

		if (!drv || !drv->interrupt)
			continue;
		cs = hostk_ctx_enter(CTX_HARDIRQ, 1);
		port->hostk_in_rx = 1;
		drv->interrupt(port, bytes[i], 0);
		port->hostk_in_rx = 0;
		hostk_ctx_leave(cs, 1, "serio interrupt");
	}
	hostk_run_work_outside_loop();
}

void hostk_fail_serio_open(int skip, int count)
{
	hostk_inject_set(&SE.fail_serio_open, skip, count);
}

void hostk_fail_serio_register(int skip, int count)
{
	hostk_inject_set(&SE.fail_serio_register, skip, count);
}

int __serio_register_driver(struct serio_driver *drv, struct module *owner, const char *mod_name)
{
	struct serio *port;

	hostk_check_may_sleep("serio_register_driver()");
	/* An injected failure returns before the driver is linked, so nothing has to be undone. */
	if (hostk_inject(&SE.fail_serio_register))
		return -ENOMEM;
	drv->driver.mod_name = mod_name;
	drv->hostk_next = SE.drivers;
	SE.drivers = drv;
	/* A failed connect does not fail the registration, and one driver may bind several ports. */
	for (port = SE.ports; port; port = port->hostk_next)
		serio_try_bind(port, drv);
	return 0;
}

void serio_unregister_driver(struct serio_driver *drv)
{
	struct serio_driver **pp;
	struct serio *port;

	hostk_check_may_sleep("serio_unregister_driver()");
	/* Ports are released before the driver leaves the list, and stay unbound until another driver
	   registers. */
	for (port = SE.ports; port; port = port->hostk_next)
		if (port->hostk_bound == drv)
			serio_unbind(port);
	for (pp = &SE.drivers; *pp; pp = &(*pp)->hostk_next) {
		if (*pp == drv) {
			*pp = drv->hostk_next;
			break;
		}
	}
}

int serio_open(struct serio *serio, struct serio_driver *drv)
{
	if (hostk_inject(&SE.fail_serio_open))
		return -EIO;
	serio->drv = drv;
	return 0;
}

void serio_close(struct serio *serio)
{
	serio->drv = NULL;
}

void hostk_serio_reset(void)
{
	struct serio *p, *pn;

	/* Frees the ports without calling disconnect; the next pointer is saved because the port is
	   gone after free. */
	for (p = SE.ports; p; p = pn) {
		pn = p->hostk_next;
		free(p);
	}
	memset(&SE, 0, sizeof(SE));
}
