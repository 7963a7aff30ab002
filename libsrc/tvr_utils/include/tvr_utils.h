/* tvr_utils: clocks, shell commands and storage detection in one include. */
#ifndef TVR_UTILS_H
#define TVR_UTILS_H

#include "kest_storage.h"
#include "kest_systemcall.h"
#include "kest_systemtime.h"

#endif /* TVR_UTILS_H */
