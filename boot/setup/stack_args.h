// The assembly routines read their arguments from the stack; the 16-bit
// build passes C arguments in registers unless a declaration says otherwise.
#pragma once

#if defined(__i386__)
#define SETUP_STACK_ARGS __attribute__((regparm(0)))
#else
#define SETUP_STACK_ARGS
#endif
