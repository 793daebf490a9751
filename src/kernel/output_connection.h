// The two connections R's sinks point at: list(out =, err =), text mode,
// open for writing. What they take goes to the active output path (or, with
// none, straight to descriptors 1 and 2).
#pragma once

#include <Rinternals.h>

SEXP new_output_connections();
