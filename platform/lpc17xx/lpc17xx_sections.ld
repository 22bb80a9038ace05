/* Section placement shared by every image built on the start-up code: the vector table
   at the start of flash, then code and constants, then the initial values of the data
   (from _etext); data and zero-initialised data in RamLoc32 with the main stack at its
   top (_vStackTop). The including script gives the MEMORY regions. */
ENTRY(ResetISR)

/* Room kept free for the main stack: main before the scheduler, the handlers after. */
ROVER_MAIN_STACK_SIZE = DEFINED(ROVER_MAIN_STACK_SIZE) ? ROVER_MAIN_STACK_SIZE : 2048;

SECTIONS
{
  .text :
  {
    KEEP(*(.isr_vector))
    /* Tables of the sections the start-up code initialises: one data and one
       zero-initialised region per RAM block; the AHB SRAM's two are empty. */
    . = ALIGN(4);
    __data_section_table = .;
    LONG(LOADADDR(.data));
    LONG(ADDR(.data));
    LONG(SIZEOF(.data));
    LONG(LOADADDR(.data_RAM2));
    LONG(ADDR(.data_RAM2));
    LONG(SIZEOF(.data_RAM2));
    __data_section_table_end = .;
    __bss_section_table = .;
    LONG(ADDR(.bss));
    LONG(SIZEOF(.bss));
    LONG(ADDR(.bss_RAM2));
    LONG(SIZEOF(.bss_RAM2));
    __bss_section_table_end = .;

    *(.text*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    . = ALIGN(4);
    __fini_array_start = .;
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array))
    __fini_array_end = .;
  } > MFlash512

  /* Unwinding tables: nothing throws, but the C library's objects may carry entries. */
  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > MFlash512
  .ARM.exidx : {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > MFlash512

  . = ALIGN(4);
  _etext = .;

  .data_RAM2 : ALIGN(4)
  {
    /* Nothing is placed in the AHB SRAM. */
  } > RamAHB32 AT > MFlash512

  .data : ALIGN(4)
  {
    _data = .;
    *(.data*)
    . = ALIGN(4);
    _edata = .;
  } > RamLoc32 AT > MFlash512

  /* The copy starts at _etext: the initial values must follow the code directly. */
  ASSERT(LOADADDR(.data) == _etext, "initial values of .data do not start at _etext")

  .bss_RAM2 (NOLOAD) : ALIGN(4)
  {
  } > RamAHB32

  .bss (NOLOAD) : ALIGN(4)
  {
    _bss = .;
    *(.bss*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
    PROVIDE(end = .);
  } > RamLoc32

  _vStackTop = ORIGIN(RamLoc32) + LENGTH(RamLoc32);
  _vStackBudgetBase = _vStackTop - ROVER_MAIN_STACK_SIZE;
  ASSERT(_ebss <= _vStackBudgetBase, "local SRAM: data + bss + main stack budget exceed 32 KB")

  /DISCARD/ : { *(.note.GNU-stack) }
}
