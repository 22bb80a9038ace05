/* Memory map of the LPC1768: 512 KB of flash at 0, 32 KB of local SRAM at 0x10000000
   holding all data and the main stack, and the 32 KB AHB SRAM, which holds nothing. */
MEMORY
{
  MFlash512 (rx) : ORIGIN = 0x00000000, LENGTH = 512K
  RamLoc32 (rwx) : ORIGIN = 0x10000000, LENGTH = 32K
  RamAHB32 (rwx) : ORIGIN = 0x2007C000, LENGTH = 32K
}

INCLUDE lpc17xx_sections.ld
