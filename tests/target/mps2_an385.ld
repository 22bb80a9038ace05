/* QEMU's mps2-an385 (Cortex-M3) for the target tests: code at 0 as on the LPC1768, and
   32 KB of its SRAM at 0x20000000 standing in for the local SRAM, main stack on top. */
MEMORY
{
  MFlash512 (rx) : ORIGIN = 0x00000000, LENGTH = 512K
  RamLoc32 (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
  RamAHB32 (rwx) : ORIGIN = 0x20100000, LENGTH = 32K
}

INCLUDE lpc17xx_sections.ld
