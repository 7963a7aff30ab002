/*
 * target: device identity of the support library (device type and product
 * table, factory data). One include for programs that want all of it.
 */
#ifndef KEST_TARGET_H
#define KEST_TARGET_H

#include "kest_factorydata.h"
#include "kest_pbxtype.h"

#endif /* KEST_TARGET_H */
