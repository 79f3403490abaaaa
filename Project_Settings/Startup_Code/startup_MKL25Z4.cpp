/*
 * Start-up of kestrel on the MKL25Z4: the vector table, the flash configuration
 * field and the reset handler that brings up the C/C++ run time and calls main.
 */
#include <stdint.h>

#include "MKL25Z4.h"

namespace {

using Handler = void (*)();

/* One word of the vector table: the initial stack pointer, a handler or 0. */
union Vector {
    const void *stack_top;
    Handler handler;
    uintptr_t reserved;
};

constexpr unsigned kVectorCount = 48u;     // 16 core exceptions + 32 peripheral interrupts
constexpr uint8_t kFsecUnsecured = 0xFEu;  // SEC = 0b10; any other value locks out the debugger

}  // namespace

/* Defined by the linker script (Project_Settings/Linker_Files/MKL25Z4.ld). */
extern "C" {
extern const char __StackTop[];
extern uint32_t __ramfunc_start[], __ramfunc_end[], __ramfunc_load[];
extern uint32_t _sdata[], _edata[], _sidata[];
extern uint32_t _sbss[], _ebss[];
extern Handler __preinit_array_start[], __preinit_array_end[];
extern Handler __init_array_start[], __init_array_end[];

[[noreturn]] void Reset_Handler(void);
void Default_Handler(void);

/* The firmware installs no handler of its own; these are here to be overridden. */
void NMI_Handler(void) __attribute__((weak, alias("Default_Handler")));
void HardFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SVC_Handler(void) __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SysTick_Handler(void) __attribute__((weak, alias("Default_Handler")));
}

/* The program's main, reached under its symbol name: C++ does not let code call ::main. */
int kestrel_main() __asm__("main");

/*
 * Word 0 is loaded into SP and word 1 into PC by the core at reset. Reserved
 * slots hold 0. constinit: the table must be laid down by the linker, never
 * by code that runs after reset.
 */
extern "C" __attribute__((
    used, section(".isr_vector"))) constinit const Vector kestrel_vector_table[kVectorCount] = {
    {.stack_top = __StackTop},
    {.handler = Reset_Handler},
    {.handler = NMI_Handler},
    {.handler = HardFault_Handler},
    {.reserved = 0u},
    {.reserved = 0u},
    {.reserved = 0u},
    {.reserved = 0u},
    {.reserved = 0u},
    {.reserved = 0u},
    {.reserved = 0u},
    {.handler = SVC_Handler},
    {.reserved = 0u},
    {.reserved = 0u},
    {.handler = PendSV_Handler},
    {.handler = SysTick_Handler},
    /* IRQ 0-31: the firmware enables no interrupt source. */
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
    {.handler = Default_Handler},
};

/*
 * Flash configuration field, 0x400-0x40F: backdoor key (8), FPROT0-3 (4), FSEC,
 * FOPT, 2 reserved. All 0xFF (no key, nothing protected, default options)
 * except FSEC = 0xFE, which leaves the chip unsecured. The post-link check
 * (cmake/check_image.cmake) verifies the bytes in the finished image as well.
 */
extern "C" __attribute__((used, section(".flash_config"))) constexpr uint8_t kestrel_flash_config[16] = {
    0xFFu,          0xFFu, 0xFFu, 0xFFu, 0xFFu, 0xFFu, 0xFFu, 0xFFu,  // backdoor comparison key
    0xFFu,          0xFFu, 0xFFu, 0xFFu,                              // FPROT3..FPROT0
    kFsecUnsecured,                                                   // FSEC
    0xFFu,                                                            // FOPT
    0xFFu,          0xFFu,                                            // reserved
};
static_assert(kestrel_flash_config[12] == 0xFEu, "FSEC must leave the chip unsecured");

namespace {

void copy_words(uint32_t *dst, const uint32_t *src, const uint32_t *dst_end) {
    const uintptr_t n = (reinterpret_cast<uintptr_t>(dst_end) - reinterpret_cast<uintptr_t>(dst)) / 4u;
    for (uintptr_t i = 0; i < n; ++i) dst[i] = src[i];
}

void zero_words(uint32_t *dst, const uint32_t *dst_end) {
    const uintptr_t n = (reinterpret_cast<uintptr_t>(dst_end) - reinterpret_cast<uintptr_t>(dst)) / 4u;
    for (uintptr_t i = 0; i < n; ++i) dst[i] = 0u;
}

void run_array(Handler *first, Handler *last) {
    const uintptr_t n =
        (reinterpret_cast<uintptr_t>(last) - reinterpret_cast<uintptr_t>(first)) / sizeof(Handler);
    for (uintptr_t i = 0; i < n; ++i) first[i]();
}

}  // namespace

/*
 * SP already holds word 0 of the table. SystemInit runs first, before any
 * initialised data exists: it switches the watchdog off (it would bite after
 * about 1 s) and the clock to 48 MHz, so the copy loops below already run fast.
 */
extern "C" void Reset_Handler(void) {
    __disable_irq();
    SystemInit();
    __enable_irq();

    copy_words(__ramfunc_start, __ramfunc_load, __ramfunc_end);
    copy_words(_sdata, _sidata, _edata);
    zero_words(_sbss, _ebss);

    run_array(__preinit_array_start, __preinit_array_end);
    run_array(__init_array_start, __init_array_end);

    (void)kestrel_main();

    /* main never returns; if it does, stay here rather than run off into flash. */
    for (;;) {
        __asm volatile("" ::: "memory");
    }
}

/* Every exception and interrupt without a handler of its own ends here, for good. */
extern "C" void Default_Handler(void) {
    for (;;) {
        __asm volatile("" ::: "memory");
    }
}
