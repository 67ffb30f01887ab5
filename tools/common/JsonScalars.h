// The JSON mapping's tagged scalars (base64, UTC date text) live with the
// daemon's trace, which writes message bodies in the same mapping without
// the tools' JSON library; this name keeps working for the tools.
#pragma once

#include "trace/JsonScalars.h"
