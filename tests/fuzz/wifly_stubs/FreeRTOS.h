// The kernel names the WiFly driver uses, for the fuzz harness (one thread, free mutexes).
#pragma once

#define portMAX_DELAY 0xFFFFFFFFu
