// Truth values of the device library's results.
#ifndef TYPE_H
#define TYPE_H

#ifndef TRUE
#define TRUE (1)
#endif

#ifndef FALSE
#define FALSE (0)
#endif

#endif
