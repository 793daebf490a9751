// The interpreter object that carries the comm manager.
#pragma once

#include <Rinternals.h>

class xmock;

// Both null until init_kernel. _xm leads compiled code to the interpreter;
// R_xm is its R handle.
extern "C++" xmock* _xm;
extern "C++" SEXP R_xm;
