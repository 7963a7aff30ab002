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

#define GPIOF_DIR_OUT (0 << 0)
#define GPIOF_DIR_IN (1 << 0)
#define GPIOF_INIT_LOW (0 << 1)
#define GPIOF_INIT_HIGH (1 << 1)
#define GPIOF_IN (GPIOF_DIR_IN)
#define GPIOF_OUT_INIT_LOW (GPIOF_DIR_OUT | GPIOF_INIT_LOW)
#define GPIOF_OUT_INIT_HIGH (GPIOF_DIR_OUT | GPIOF_INIT_HIGH)

struct gpio {
	unsigned gpio;
	unsigned long flags;
	const char *label;
};
/* All lines or none: a failure frees the lines already taken. */
int gpio_request_array(const struct gpio *array, size_t num);
void gpio_free_array(const struct gpio *array, size_t num);
/* Recorded (hostk_gpio_debounce_us), not applied to the line. */
int gpio_set_debounce(unsigned int gpio, unsigned int debounce);
#endif
