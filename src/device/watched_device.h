// Interrupt checks and a page count for graphics devices that are not ours.
#pragma once

#include <Rinternals.h>

// R's own devices (the PDF device that records a cell's plots, the PNG and
// PDF devices that render them) look for interrupts only between graphics
// operations, and one operation may draw a million points for many seconds.
// Watching device number `which` (R's numbering, from 2) puts a check for a
// pending interrupt before each of its drawing callbacks and, when `record`
// is an environment, keeps the number of pages it has started in
// `record$pages`. Watching lasts until the device closes; watching a device
// again only replaces `record`.
void watch_device(int which, SEXP record);
