// What a spinning thread tells the processor: cpu_relax() goes in every busy-wait loop
// (the zone lock, the listener's looks before it sleeps). On x86 it is the pause
// instruction, which saves power and lets a sibling hyper-thread run; on arm64 it is
// yield; elsewhere nothing, and the loop merely spins.
#pragma once

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield" ::: "memory");
#endif
}
