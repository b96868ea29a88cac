/* miniaudio's implementation, in a translation unit of its own because it is slow to
   compile. Only decoding is used (see MA_NO_* in CMakeLists.txt); Ogg Vorbis comes from stb_vorbis, whose declarations
   must precede miniaudio and whose implementation follows it. */

#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

#define MINIAUDIO_IMPLEMENTATION
#include "miniaudio.h"

#undef STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>
