#ifndef HOSTK_LINUX_STRING_H
#define HOSTK_LINUX_STRING_H
#include <string.h>
#endif
