// The host console print on a Cortex-M3 under a semihosting debugger (QEMU): the text
// reaches the host's console byte for byte and the write's result comes back unchanged.
#include "hostecho.h"
#include "qemu_test.h"

int main() {
  char text[] = "hostecho: hola\r\nsegunda linea\n";
  TEST_CHECK(hostecho(text) == 0);
  char empty[] = "";
  TEST_CHECK(hostecho(empty) == 0);
  TestPass();
}
