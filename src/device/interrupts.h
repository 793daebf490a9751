// Where a graphics device callback stops for R's interrupt.
//
// How it leaves depends on the frames between the callback and R. The SVG
// device's callbacks run their bodies under a C++ boundary (BEGIN_RCPP): a
// jump from there would skip the destructors of those frames, so the
// interrupt is thrown and the boundary raises it once they are gone. The
// watched device's forwarders are called by the graphics engine with no
// catch above them, where an exception could only end the process; their
// frames hold nothing to destroy, so R's own jump is the safe way out.
#pragma once

#include <Rcpp.h>
#include <R_ext/GraphicsDevice.h>

namespace device {

// R has an interrupt to deliver now (pending, and not held back).
inline bool interrupt_due() { return R_interrupts_pending && !R_interrupts_suspended; }

// Under a C++ boundary.
inline void throw_at_interrupt() {
    if (interrupt_due()) throw Rcpp::internal::InterruptedException();
}

// In frames with nothing to destroy and no catch above them.
inline void jump_at_interrupt() {
    if (interrupt_due()) R_CheckUserInterrupt();
}

}  // namespace device
