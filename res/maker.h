/* The maker as the windows name it. Read by the resource compiler and by
   C++, so plain string macros only. */
#ifndef FIXTARNEL_RES_MAKER_H
#define FIXTARNEL_RES_MAKER_H

#define MAKER_ADDRESS "http://www.calvenor.com"
#define MAKER_LINE "Copyright (C) Calvenor solutions"

#endif
