/*
 * Host stand-in for the legacy integer GPIO API. Lines are driven from the
 * test side as inputs (hostk_gpio_drive) and recorded as outputs with the
 * virtual time of every change (hostk_gpio_change*).
 */
#ifndef HOSTK_LINUX_GPIO_H
#define HOSTK_LINUX_GPIO_H
#include <linux/types.h>

#define HOSTK_NGPIO 256

static inline bool gpio_is_valid(int gpio)
{
	return gpio >= 0 && gpio < HOSTK_NGPIO;
}
int gpio_request(unsigned int gpio, const char *label);
void gpio_free(unsigned int gpio);
int gpio_direction_input(unsigned int gpio);
int gpio_direction_output(unsigned int gpio, int value);
int gpio_get_value(unsigned int gpio);
void gpio_set_value(unsigned int gpio, int value);
int gpio_to_irq(unsigned int gpio);
/* Recorded (hostk_gpio_debounce_us), not applied to the line. */
int gpio_set_debounce(unsigned int gpio, unsigned int debounce);
#endif
